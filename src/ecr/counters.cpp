#include "ecr/counters.h"

#include "base/event_log.h"
#include "base/settings_record.h"
#include "base/settings_store.h"

#include <atomic>
#include <limits>
#include <string>

namespace pellix {

namespace {

constexpr std::uint16_t LinesUsedUp = 0; // LineNo after 65535 was handed out

// The counter value last reported as exhausted; NoneReported after a number
// was handed out. Each exhausted value is reported once.
constexpr std::int64_t NoneReported = std::numeric_limits<std::int64_t>::min();
std::atomic<std::int64_t> ReportedExhausted{NoneReported};

// Hands out NextDocNo and advances it, in one atomic step, so that neither a
// number nor an operator's new value set at the same time is lost. Returns 0
// (and advances nothing) when no number is left.
std::uint32_t TakeDocNo() {
    std::int32_t v = Settings.NextDocNo.load();
    for (;;) {
        if (v < 1) {
            if (ReportedExhausted.exchange(v) != v)
                WriteLog("No document number left (next document number " + std::to_string(v) +
                         "): documents get number 0 until a new one is set");
            return 0;
        }
        const std::int32_t next = v == std::numeric_limits<std::int32_t>::max() ? 0 : v + 1;
        if (Settings.NextDocNo.compare_exchange_weak(v, next)) {
            ReportedExhausted.store(NoneReported);
            return static_cast<std::uint32_t>(v);
        }
    }
}

TEcrState& State(int ecrNo) { return Settings.EcrState[static_cast<std::size_t>(ecrNo)]; }

} // namespace

std::uint32_t CurrentDocNo(int ecrNo) {
    TEcrState& s = State(ecrNo);
    if (s.DocNo.load() == 0) {
        s.DocNo.store(TakeDocNo());
        // Saved at once: after a crash the next start must not hand the
        // same number to another ECR's document.
        if (s.DocNo.load() != 0)
            SaveSettings();
    }
    return s.DocNo.load();
}

std::uint32_t CloseDocument(int ecrNo) {
    TEcrState& s = State(ecrNo);
    const std::uint32_t closed = CurrentDocNo(ecrNo);
    s.DocNo.store(TakeDocNo());
    s.LineNo.store(1);
    SaveSettings();
    return closed;
}

std::uint16_t NextLineNo(int ecrNo) {
    TEcrState& s = State(ecrNo);
    std::uint16_t line = s.LineNo.load();
    if (line == LinesUsedUp) {
        const std::uint32_t closed = CloseDocument(ecrNo);
        WriteLog("Line numbers of document " + std::to_string(closed) + " of ECR " + std::to_string(ecrNo) +
                 " used up: document closed");
        line = 1;
    }
    s.LineNo.store(line == std::numeric_limits<std::uint16_t>::max() ? LinesUsedUp
                                                                     : static_cast<std::uint16_t>(line + 1));
    return line;
}

std::uint16_t PeekLineNo(int ecrNo) {
    const std::uint16_t line = State(ecrNo).LineNo.load();
    return line == LinesUsedUp ? 1 : line;
}

} // namespace pellix

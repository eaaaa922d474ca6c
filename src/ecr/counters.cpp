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

// Numbers were taken that the settings file does not cover yet.
std::atomic<bool> SaveDue{false};
std::atomic<std::uint64_t> Saves{0};

// After a line number was handed out and LineNo moved past it: when LineNo
// passed the file's mark, the mark moves LineReserve beyond LineNo.
void CoverLine(TEcrState& s) {
    const std::uint16_t next = s.LineNo.load();
    const std::uint16_t mark = s.LineMark.load();
    if (LaterLineNo(mark, next) == mark)
        return;
    const unsigned reserved = static_cast<unsigned>(next) + LineReserve;
    s.LineMark.store(reserved > std::numeric_limits<std::uint16_t>::max() ? LinesUsedUp
                                                                          : static_cast<std::uint16_t>(reserved));
    SaveDue.store(true);
}

} // namespace

std::uint32_t CurrentDocNo(int ecrNo) {
    TEcrState& s = State(ecrNo);
    if (s.DocNo.load() == 0) {
        s.DocNo.store(TakeDocNo());
        // Due at once: after a crash the next start must not hand the same
        // number to another ECR's document.
        if (s.DocNo.load() != 0)
            SaveDue.store(true);
    }
    return s.DocNo.load();
}

std::uint32_t CloseDocument(int ecrNo) {
    TEcrState& s = State(ecrNo);
    const std::uint32_t closed = CurrentDocNo(ecrNo);
    s.DocNo.store(TakeDocNo());
    s.LineNo.store(1);
    s.LineMark.store(1 + LineReserve);
    SaveDue.store(true);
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
    CoverLine(s);
    return line;
}

std::uint16_t PeekLineNo(int ecrNo) {
    const std::uint16_t line = State(ecrNo).LineNo.load();
    return line == LinesUsedUp ? 1 : line;
}

bool SaveTakenNumbers() {
    if (!SaveDue.exchange(false))
        return false;
    SaveSettings();
    Saves.fetch_add(1);
    return true;
}

void ReleaseReservedLines() {
    for (int e = 1; e <= MaxEcrNo; ++e)
        State(e).LineMark.store(State(e).LineNo.load());
}

std::uint64_t NumberSaves() { return Saves.load(); }

} // namespace pellix

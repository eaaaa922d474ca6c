#include "ecr/counters.h"

#include "base/event_log.h"
#include "base/settings_record.h"
#include "base/settings_store.h"
#include "line/repeat_log.h"
#include "line/ticks.h"

#include <array>
#include <atomic>
#include <limits>
#include <mutex>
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

namespace {

// What the file holds since the last save that worked (poll thread; the
// lock only orders it with a stop on another thread).
struct TDurable {
    bool Known = false;
    std::int32_t NextDocNo = 0; // as written: numbers below it may be out
    std::array<std::uint32_t, MaxEcrNo + 1> DocNo{};
    std::array<std::uint16_t, MaxEcrNo + 1> LineMark{};
};
std::mutex DurableLock;
TDurable Durable;

std::atomic<bool> Failing{false};
std::uint32_t FailedAt = 0;
std::uint64_t FailedSaves = 0;
TRepeatLog FailureLog;

unsigned LineOrder(std::uint16_t v) { return v == 0 ? 0x10000u : static_cast<unsigned>(v); }

// The document numbers one message can take lie below the file's next
// document number (0 or less there: after a crash none is handed out).
bool DocsCovered(const TDurable& d) {
    const std::int64_t next = Settings.NextDocNo.load();
    if (next < 1 || d.NextDocNo < 1)
        return true;
    return std::min<std::int64_t>(next + MostDocsPerMessage, MaxDocNo + 1) <= d.NextDocNo;
}

// The next line number of the ECR's document lies below the file's mark,
// when the file holds that document as the ECR's (a document it does not
// hold is below the file's next document number: no start gives it again).
bool LineCovered(const TDurable& d, int ecrNo) {
    const TEcrState& s = State(ecrNo);
    const std::uint32_t doc = s.DocNo.load();
    const std::uint16_t line = s.LineNo.load();
    if (doc == 0 || line == LinesUsedUp || d.DocNo[static_cast<std::size_t>(ecrNo)] != doc)
        return true;
    return LineOrder(line) < LineOrder(d.LineMark[static_cast<std::size_t>(ecrNo)]);
}

bool SaveNumbers() {
    TDurable written;
    written.Known = true;
    written.NextDocNo = StoredNextDocNo(Settings);
    for (int e = 1; e <= MaxEcrNo; ++e) {
        written.DocNo[static_cast<std::size_t>(e)] = State(e).DocNo.load();
        written.LineMark[static_cast<std::size_t>(e)] = StoredLineNo(State(e));
    }
    if (SaveSettings(true)) {
        {
            std::lock_guard<std::mutex> lk(DurableLock);
            Durable = written;
        }
        if (Failing.exchange(false)) {
            FailureLog.Flush();
            WriteLog("Settings saved again after " + std::to_string(FailedSaves) +
                     " failed saves: numbers are handed out again and the line goes on");
            FailedSaves = 0;
        }
        return true;
    }
    SaveDue.store(true); // still due: the next try saves what is in memory
    Failing.store(true);
    FailedAt = TickCount();
    ++FailedSaves;
    FailureLog.Write("Settings not saved (" + SettingsSaveFault() +
                     "): no document or line number is handed out and the line waits until the settings can be "
                     "saved");
    return false;
}

} // namespace

bool NumbersCovered(int ecrNo) {
    TDurable d;
    {
        std::lock_guard<std::mutex> lk(DurableLock);
        d = Durable;
    }
    const bool docs = d.Known && DocsCovered(d);
    const bool line = d.Known && LineCovered(d, ecrNo);
    if (docs && line && !Failing.load())
        return true;
    if (Failing.load() && TicksElapsed(FailedAt, TickCount()) < static_cast<std::uint32_t>(SaveRetryMs))
        return false;
    if (!docs) {
        const std::int64_t next = Settings.NextDocNo.load();
        if (next >= 1)
            Settings.DocMark.store(next + DocReserve > MaxDocNo ? -1 : static_cast<std::int32_t>(next + DocReserve));
    }
    if (!line) {
        TEcrState& s = State(ecrNo);
        const unsigned reserved = LineOrder(s.LineNo.load()) + LineReserve;
        s.LineMark.store(reserved > std::numeric_limits<std::uint16_t>::max() ? LinesUsedUp
                                                                              : static_cast<std::uint16_t>(reserved));
    }
    SaveDue.store(false);
    return SaveNumbers();
}

bool NumberSavesFailing() { return Failing.load(); }

bool SaveTakenNumbers() {
    if (!SaveDue.exchange(false))
        return false;
    SaveNumbers();
    Saves.fetch_add(1);
    return true;
}

void ReleaseReservedLines() {
    for (int e = 1; e <= MaxEcrNo; ++e)
        State(e).LineMark.store(State(e).LineNo.load());
    Settings.DocMark.store(0);
    {
        std::lock_guard<std::mutex> lk(DurableLock);
        Durable = TDurable{};
    }
    // The next start tries afresh.
    FailureLog.Flush();
    Failing.store(false);
    FailedSaves = 0;
}

std::uint64_t NumberSaves() { return Saves.load(); }

} // namespace pellix

#include "ecr/counters.h"

#include "base/event_log.h"
#include "base/settings_record.h"
#include "line/repeat_log.h"
#include "line/ticks.h"
#include "service/server_state.h"
#include "service/system_texts.h"

#include <array>
#include <atomic>
#include <limits>
#include <mutex>
#include <string>

namespace pellix {

namespace {

constexpr std::uint16_t LinesUsedUp = 0; // LineNo after 65535 was handed out

// Hands out NextDocNo and advances it, in one atomic step, so that neither a
// number nor an operator's new value set at the same time is lost. Returns 0
// (and advances nothing) when no number is left.
std::uint32_t TakeDocNo(TServerState& state) {
    TNumberBook& book = state.Numbers;
    std::int32_t v = state.Settings.NextDocNo.load();
    for (;;) {
        if (v < 1) {
            if (book.ReportedExhausted.exchange(v) != v)
                WriteLog(SystemText<TText::DocNumbersExhausted>(v));
            return 0;
        }
        const std::int32_t next = v == std::numeric_limits<std::int32_t>::max() ? 0 : v + 1;
        if (state.Settings.NextDocNo.compare_exchange_weak(v, next)) {
            book.ReportedExhausted.store(TNumberBook::NoneReported);
            return static_cast<std::uint32_t>(v);
        }
    }
}

TEcrState& State(TServerState& state, int ecrNo) { return state.Settings.EcrState[static_cast<std::size_t>(ecrNo)]; }

// After a line number was handed out and LineNo moved past it: when LineNo
// passed the file's mark, the mark moves LineReserve beyond LineNo.
void CoverLine(TServerState& state, TEcrState& s) {
    const std::uint16_t next = s.LineNo.load();
    const std::uint16_t mark = s.LineMark.load();
    if (LaterLineNo(mark, next) == mark)
        return;
    const unsigned reserved = static_cast<unsigned>(next) + LineReserve;
    s.LineMark.store(reserved > std::numeric_limits<std::uint16_t>::max() ? LinesUsedUp
                                                                          : static_cast<std::uint16_t>(reserved));
    state.Numbers.SaveDue.store(true);
}

} // namespace

std::uint32_t CurrentDocNo(TServerState& state, int ecrNo) {
    TEcrState& s = State(state, ecrNo);
    if (s.DocNo.load() == 0) {
        s.DocNo.store(TakeDocNo(state));
        // Due at once: after a crash the next start must not hand the same
        // number to another ECR's document.
        if (s.DocNo.load() != 0)
            state.Numbers.SaveDue.store(true);
    }
    return s.DocNo.load();
}

std::uint32_t CloseDocument(TServerState& state, int ecrNo) {
    TEcrState& s = State(state, ecrNo);
    const std::uint32_t closed = CurrentDocNo(state, ecrNo);
    s.DocNo.store(TakeDocNo(state));
    s.LineNo.store(1);
    s.LineMark.store(1 + LineReserve);
    state.Numbers.SaveDue.store(true);
    return closed;
}

std::uint16_t NextLineNo(TServerState& state, int ecrNo) {
    TEcrState& s = State(state, ecrNo);
    std::uint16_t line = s.LineNo.load();
    if (line == LinesUsedUp) {
        const std::uint32_t closed = CloseDocument(state, ecrNo);
        WriteLog(SystemText<TText::LineNumbersUsedUp>(closed, ecrNo));
        line = 1;
    }
    s.LineNo.store(line == std::numeric_limits<std::uint16_t>::max() ? LinesUsedUp
                                                                     : static_cast<std::uint16_t>(line + 1));
    CoverLine(state, s);
    return line;
}

std::uint16_t PeekLineNo(TServerState& state, int ecrNo) {
    const std::uint16_t line = State(state, ecrNo).LineNo.load();
    return line == LinesUsedUp ? 1 : line;
}

namespace {

using TDurable = TNumberBook::TDurable;

unsigned LineOrder(std::uint16_t v) { return v == 0 ? 0x10000u : static_cast<unsigned>(v); }

// The document numbers one message can take lie below the file's next
// document number (0 or less there: after a crash none is handed out).
bool DocsCovered(const TServerState& state, const TDurable& d) {
    const std::int64_t next = state.Settings.NextDocNo.load();
    if (next < 1 || d.NextDocNo < 1)
        return true;
    return std::min<std::int64_t>(next + MostDocsPerMessage, MaxDocNo + 1) <= d.NextDocNo;
}

// The next line number of the ECR's document lies below the file's mark,
// when the file holds that document as the ECR's (a document it does not
// hold is below the file's next document number: no start gives it again).
bool LineCovered(TServerState& state, const TDurable& d, int ecrNo) {
    const TEcrState& s = State(state, ecrNo);
    const std::uint32_t doc = s.DocNo.load();
    const std::uint16_t line = s.LineNo.load();
    if (doc == 0 || line == LinesUsedUp || d.DocNo[static_cast<std::size_t>(ecrNo)] != doc)
        return true;
    return LineOrder(line) < LineOrder(d.LineMark[static_cast<std::size_t>(ecrNo)]);
}

bool SaveNumbers(TServerState& state) {
    TNumberBook& book = state.Numbers;
    TDurable written;
    written.Known = true;
    written.NextDocNo = StoredNextDocNo(state.Settings);
    for (int e = 1; e <= MaxEcrNo; ++e) {
        written.DocNo[static_cast<std::size_t>(e)] = State(state, e).DocNo.load();
        written.LineMark[static_cast<std::size_t>(e)] = StoredLineNo(State(state, e));
    }
    if (state.SaveSettings(true)) {
        {
            std::lock_guard<std::mutex> lk(book.DurableLock);
            book.Durable = written;
        }
        if (book.Failing.exchange(false)) {
            book.FailureLog.Flush();
            WriteLog(SystemText<TText::NumberSavesWorkAgain>(book.FailedSaves));
            book.FailedSaves = 0;
        }
        return true;
    }
    state.Numbers.SaveDue.store(true); // still due: the next try saves what is in memory
    book.Failing.store(true);
    book.FailedAt = TickCount();
    ++book.FailedSaves;
    book.FailureLog.Write(SystemText<TText::NumberSaveFailed>(state.SaveFault()));
    return false;
}

} // namespace

bool NumbersCovered(TServerState& state, int ecrNo) {
    TNumberBook& book = state.Numbers;
    TDurable d;
    {
        std::lock_guard<std::mutex> lk(book.DurableLock);
        d = book.Durable;
    }
    const bool docs = d.Known && DocsCovered(state, d);
    const bool line = d.Known && LineCovered(state, d, ecrNo);
    if (docs && line && !book.Failing.load())
        return true;
    if (book.Failing.load() && TicksElapsed(book.FailedAt, TickCount()) < static_cast<std::uint32_t>(SaveRetryMs))
        return false;
    if (!docs) {
        const std::int64_t next = state.Settings.NextDocNo.load();
        if (next >= 1)
            state.Settings.DocMark.store(next + DocReserve > MaxDocNo ? -1
                                                                      : static_cast<std::int32_t>(next + DocReserve));
    }
    if (!line) {
        TEcrState& s = State(state, ecrNo);
        const unsigned reserved = LineOrder(s.LineNo.load()) + LineReserve;
        s.LineMark.store(reserved > std::numeric_limits<std::uint16_t>::max() ? LinesUsedUp
                                                                              : static_cast<std::uint16_t>(reserved));
    }
    state.Numbers.SaveDue.store(false);
    return SaveNumbers(state);
}

bool NumberSavesFailing(const TServerState& state) { return state.Numbers.Failing.load(); }

bool SaveTakenNumbers(TServerState& state) {
    if (!state.Numbers.SaveDue.exchange(false))
        return false;
    SaveNumbers(state);
    state.Numbers.Saves.fetch_add(1);
    return true;
}

void ReleaseReservedLines(TServerState& state) {
    TNumberBook& book = state.Numbers;
    for (int e = 1; e <= MaxEcrNo; ++e)
        State(state, e).LineMark.store(State(state, e).LineNo.load());
    state.Settings.DocMark.store(0);
    {
        std::lock_guard<std::mutex> lk(book.DurableLock);
        book.Durable = TDurable{};
    }
    // The next start tries afresh.
    book.FailureLog.Flush();
    book.Failing.store(false);
    book.FailedSaves = 0;
}

std::uint64_t NumberSaves(const TServerState& state) { return state.Numbers.Saves.load(); }

} // namespace pellix

// Document and line numbers of one server state (TServerState). Document
// numbers come from its Settings.NextDocNo,
// shared by all ECRs and handed out by one atomic fetch-and-increment; line
// numbers are kept per ECR in Settings.EcrState and restart at 1 with each
// document. Called from the poll thread only (ECR 1..99).
//
// Ends of the ranges (no number is ever handed out twice, nothing throws):
// - Document numbers are 1..2147483647. Handing out the largest one leaves
//   NextDocNo at 0; while NextDocNo is below 1 no number is left: a document
//   that would be opened is not (the ECR stays without one, DocNo 0) and 0 is
//   returned in its place, and one log line (per counter value) tells the
//   operator, until a new value is set (Offset dialog); the next document
//   opened then takes it.
// - Line numbers are 1..65535. Handing out 65535 leaves LineNo at 0, meaning
//   "the lines of this document are used up"; the next NextLineNo then closes
//   the document (as CloseDocument does, with a log line), so that line 1 goes
//   to a new document. PeekLineNo shows 1 in that state.
//
// Durability: a number must be in the settings file before a client or the
// ECR learns of it, and a save must not happen under the table lock. So the
// counters only take numbers (under the table lock) and remember whether the
// file no longer covers them; the caller then saves with SaveTakenNumbers
// (outside the lock) before it passes any of the numbers on. Line numbers are
// reserved ahead, LineReserve at a time (TEcrState::LineMark, written in the
// file as the ECR's line number): a save is due only when a document is
// opened or closed or a line passes the mark. After a crash numbering goes on
// from the mark, which may leave a gap but never repeats a (document, line)
// pair.
//
// Failing saves: a number is never handed out beyond what the file durably
// holds. Before the poll thread selects an ECR, NumbersCovered checks that
// whatever one message of that ECR can take (up to MostDocsPerMessage
// document numbers and one line number of its current document) lies below
// the file's marks; document numbers are reserved ahead too, DocReserve at
// a time (TServerSettings::DocMark). When they do not, or while saves fail,
// it saves first; when that fails, the ECR is not selected: its message
// stays in the ECR, which sends it when polled again, and the line waits
// (the poll thread tries again a second later). The failure is logged
// once, then at most once a minute with a count; a save that works again
// is logged and the line goes on.
#pragma once

#include <cstdint>

namespace pellix {

class TServerState;

// The ECR's current document number; a document is opened (a number taken
// from NextDocNo) when it has none. 0 when none could be opened (see above).
std::uint32_t CurrentDocNo(TServerState& state, int ecrNo);
// Closes the current document (opening one first if there was none), opens
// the next and resets the line number. Returns the closed number.
std::uint32_t CloseDocument(TServerState& state, int ecrNo);
// Takes the next line number of the current document.
std::uint16_t NextLineNo(TServerState& state, int ecrNo);
// The number the next NextLineNo would give, without taking it.
std::uint16_t PeekLineNo(TServerState& state, int ecrNo);

// Line numbers reserved per save.
constexpr std::uint16_t LineReserve = 100;
// Document numbers reserved per save, and the most one message can take
// (a line past 65535 closes the document, a document end closes the next,
// and a document may have to be opened first).
constexpr std::int32_t DocReserve = 10;
constexpr std::int32_t MostDocsPerMessage = 3;
// How long the line waits after a failed save before the next try, in ms.
constexpr int SaveRetryMs = 1000;

// Whether the numbers ECR ecrNo's next message can take are covered by the
// marks last saved, and no save is failing. When not, saves the settings
// (with the marks moved ahead) unless a save failed less than SaveRetryMs
// ago; returns whether the ECR may be selected now. Poll thread, no lock
// held.
bool NumbersCovered(TServerState& state, int ecrNo);
// true while the last save of numbers failed.
bool NumberSavesFailing(const TServerState& state);

// Saves the settings (TServerState::SaveSettings) when numbers were taken that the file
// does not cover yet; returns whether it saved. The poll thread calls it
// after taking numbers and before passing them on, without the table lock.
bool SaveTakenNumbers(TServerState& state);
// Gives back the numbers reserved ahead (each LineMark := LineNo, no
// DocMark), so that the next save leaves no gap, and forgets what the file
// was known to hold; for a clean stop, after the poll thread ended.
void ReleaseReservedLines(TServerState& state);
// Saves taken since the program started (SaveTakenNumbers that saved).
std::uint64_t NumberSaves(const TServerState& state);

} // namespace pellix

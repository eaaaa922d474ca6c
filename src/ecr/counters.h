// Document and line numbers. Document numbers come from Settings.NextDocNo,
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
#pragma once

#include <cstdint>

namespace pellix {

// The ECR's current document number; a document is opened (a number taken
// from NextDocNo) when it has none. 0 when none could be opened (see above).
std::uint32_t CurrentDocNo(int ecrNo);
// Closes the current document (opening one first if there was none), opens
// the next and resets the line number. Returns the closed number.
std::uint32_t CloseDocument(int ecrNo);
// Takes the next line number of the current document.
std::uint16_t NextLineNo(int ecrNo);
// The number the next NextLineNo would give, without taking it.
std::uint16_t PeekLineNo(int ecrNo);

// Line numbers reserved per save.
constexpr std::uint16_t LineReserve = 100;

// Saves the settings (SaveSettings) when numbers were taken that the file
// does not cover yet; returns whether it saved. The poll thread calls it
// after taking numbers and before passing them on, without the table lock.
bool SaveTakenNumbers();
// Gives back the line numbers reserved ahead (each LineMark := LineNo), so
// that the next save leaves no gap; for a clean stop, after the poll thread
// ended.
void ReleaseReservedLines();
// Saves taken since the program started (SaveTakenNumbers that saved).
std::uint64_t NumberSaves();

} // namespace pellix

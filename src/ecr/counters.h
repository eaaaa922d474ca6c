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
#pragma once

#include <cstdint>

namespace pellix {

// The ECR's current document number; a document is opened (a number taken
// from NextDocNo) when it has none. 0 when none could be opened (see above).
std::uint32_t CurrentDocNo(int ecrNo);
// Closes the current document (opening one first if there was none), opens
// the next, resets the line number and saves the settings. Returns the
// closed number.
std::uint32_t CloseDocument(int ecrNo);
// Takes the next line number of the current document.
std::uint16_t NextLineNo(int ecrNo);
// The number the next NextLineNo would give, without taking it.
std::uint16_t PeekLineNo(int ecrNo);

} // namespace pellix

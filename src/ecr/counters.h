// Document and line numbers. Document numbers come from Settings.NextDocNo,
// shared by all ECRs and handed out by one atomic fetch-and-increment; line
// numbers are kept per ECR in Settings.EcrState and restart at 1 with each
// document. Called from the poll thread only (ECR 1..99).
#pragma once

#include <cstdint>

namespace pellix {

std::uint32_t CurrentDocNo(int ecrNo);
// Closes the current document (opening one first if there was none), opens
// the next, resets the line number and saves the settings. Returns the
// closed number.
std::uint32_t CloseDocument(int ecrNo);
std::uint16_t NextLineNo(int ecrNo);
std::uint16_t PeekLineNo(int ecrNo);

} // namespace pellix

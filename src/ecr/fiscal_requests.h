// An ECR in printer mode asks for its next command (kinds "5", "6", "A"):
// hand over the command stored in set 13 when this kind of question accepts
// it (the decision answers the ECR), otherwise release the ECR. AskRec with COP 12 reads field 3 of the
// message as a number 0..255 (a value outside that range, or no number,
// counts as 0) and answers "H;;;;;;" for a value other than 0, else "F;;;;;;".
#pragma once

#include "ecr/ecr_outcome.h"
#include "service/request_table.h"

#include <cstdint>
#include <string>

namespace pellix {

void AskFPSell(TTableAccess& table, TEcrOutcome& out, std::uint8_t ecrNo, const std::string& msg);
void AskFPPrint(TTableAccess& table, TEcrOutcome& out, std::uint8_t ecrNo, const std::string& msg);
void AskRec(TTableAccess& table, TEcrOutcome& out, std::uint8_t ecrNo, const std::string& msg);

} // namespace pellix

// An ECR in printer mode asks for its next command (kinds "5", "6", "A"):
// hand over the command stored in set 13 when this kind of question accepts
// it, otherwise release the ECR.
#pragma once

#include "line/poll_control.h"
#include "service/client_sender.h"

#include <cstdint>
#include <string>

namespace pellix {

void AskFPSell(TClientSender* server, TPollControl* poll, std::uint8_t ecrNo, const std::string& msg);
void AskFPPrint(TClientSender* server, TPollControl* poll, std::uint8_t ecrNo, const std::string& msg);
void AskRec(TClientSender* server, TPollControl* poll, std::uint8_t ecrNo, const std::string& msg);

} // namespace pellix

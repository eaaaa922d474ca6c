// What the server does with an ECR's online message (a block of 8 bytes or
// more): record serial and sequence numbers, settle kept answers, and by the
// message kind relay it, ask a client, hand it to the fiscal printer requests,
// or log it as unknown. Runs in the poll thread under the table lock.
#pragma once

#include "line/poll_control.h"
#include "service/client_sender.h"

#include <cstdint>
#include <string>

namespace pellix {

void HandleOnlineMessage(TClientSender* server, TPollControl* poll, std::uint8_t ecrNo, const std::string& msg);
bool IsRepeatedBlock(std::uint8_t ecrNo, const std::string& text);
void CompleteKeptAnswer(TClientSender* server, std::uint8_t setNo, std::uint8_t ecrNo, std::uint8_t resCode);
void NotifyClients(TClientSender* server, std::uint8_t setNo, std::uint8_t opCode, const std::string& text,
                   std::uint8_t ecrNo);
void AskClients(TClientSender* server, TPollControl* poll, std::uint8_t setNo, std::uint8_t opCode, std::string text,
                std::uint8_t ecrNo);

} // namespace pellix

// Inline commands of set 5 and the delivery results of every answer sent to
// an ECR. Poll-thread event handlers; each takes the table lock.
#pragma once

#include "line/poll_control.h"
#include "service/client_sender.h"

#include <cstdint>
#include <string>

namespace pellix {

// Client result code for a line result: 0 OK, 17 NAK, 21 DIFF, 10 TimeOut, 255 other.
std::uint8_t ClientCodeForLineResult(int res);

void HandleInlineMessage(TClientSender* server, TPollControl* poll, std::uint8_t ecrNo, const std::string& msg);
void HandleInlineAnswerSent(TClientSender* server, TPollControl* poll, std::uint8_t ecrNo, int res);
void HandleInlineReply(TClientSender* server, TPollControl* poll, std::uint8_t ecrNo, int res, const std::string& msg);
void HandleOnlineAnswerSent(TClientSender* server, TPollControl* poll, int res);
void HandleAnswerTimeout();

} // namespace pellix

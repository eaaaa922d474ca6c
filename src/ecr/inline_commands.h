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

// Hands the command stored in set 5 to the ECR with its letter (4 R, 5 P,
// 6 W, 8 T, 9 I, 10 C, 11 Y); nothing stored, or an operation without a
// letter (the request handlers store none), releases the ECR.
void HandleInlineMessage(TClientSender* server, TPollControl* poll, std::uint8_t ecrNo, const std::string& msg);
void HandleInlineAnswerSent(TClientSender* server, TPollControl* poll, std::uint8_t ecrNo, int res);
void HandleInlineReply(TClientSender* server, TPollControl* poll, std::uint8_t ecrNo, int res, const std::string& msg);
void HandleOnlineAnswerSent(TClientSender* server, TPollControl* poll, int res);
void HandleAnswerTimeout();

} // namespace pellix

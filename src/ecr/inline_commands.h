// Inline commands of set 5 and the delivery results of every answer sent to
// an ECR. Poll-thread event handlers; each locks the request table.
#pragma once

#include "line/poll_control.h"
#include "service/client_sender.h"
#include "service/request_table.h"

#include <cstdint>
#include <string>

namespace pellix {

// Client result code for a line result: 0 OK, 17 NAK, 21 DIFF, 10 TimeOut, 255 other.
std::uint8_t ClientCodeForLineResult(int res);

// Hands the command stored in set 5 to the ECR with its letter (4 R, 5 P,
// 6 W, 8 T, 9 I, 10 C, 11 Y); nothing stored, or an operation without a
// letter (the request handlers store none), releases the ECR.
void HandleInlineMessage(TRequestTable& table, TClientSender* server, TPollControl* poll, std::uint8_t ecrNo,
                         const std::string& msg);
void HandleInlineAnswerSent(TRequestTable& table, TClientSender* server, TPollControl* poll, std::uint8_t ecrNo,
                            int res);
void HandleInlineReply(TRequestTable& table, TClientSender* server, TPollControl* poll, std::uint8_t ecrNo, int res,
                       const std::string& msg);
void HandleOnlineAnswerSent(TRequestTable& table, TClientSender* server, TPollControl* poll, int res);
// The poll thread's wait for an OnLine answer of ecrNo ran out: no reply is
// awaited any more, and a reply that was handed over as the wait ended (too
// late to be sent) is answered with code 6.
void HandleAnswerTimeout(TRequestTable& table, TClientSender* server, std::uint8_t ecrNo);

} // namespace pellix

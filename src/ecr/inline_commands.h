// Inline commands of set 5 and the delivery results of every answer sent to
// an ECR. Poll-thread event handlers: each works on the locked table and
// returns what happens; nothing is sent from here.
#pragma once

#include "ecr/ecr_outcome.h"
#include "service/request_table.h"

#include <cstdint>
#include <string>

namespace pellix {

// Client result code for a line result: 0 OK, 17 NAK, 21 DIFF, 10 TimeOut, 255 other.
std::uint8_t ClientCodeForLineResult(int res);

// Answers the ECR with the command stored in set 5 and its letter (4 R, 5 P,
// 6 W, 8 T, 9 I, 10 C, 11 Y), the request handed over (ReqState 102);
// nothing stored, or an operation without a letter (the request handlers
// store none), releases the ECR.
TEcrOutcome HandleInlineMessage(TTableAccess& table, std::uint8_t ecrNo, const std::string& msg);
// The command's send failed (res not 0): its client gets the line result.
// A send that worked changes nothing (the reply follows).
TEcrOutcome HandleInlineAnswerSent(TTableAccess& table, std::uint8_t ecrNo, int res);
// The ECR's reply to the command (or the failure to read it) answers it.
TEcrOutcome HandleInlineReply(TTableAccess& table, std::uint8_t ecrNo, int res, const std::string& msg);
// An OnLine answer went out (res 0) or failed: the waiting answer, if any,
// goes to its client.
TEcrOutcome HandleOnlineAnswerSent(TTableAccess& table, int res);
// The poll thread's wait for an OnLine answer of ecrNo ran out: no reply is
// awaited any more, and a reply that was handed over as the wait ended (too
// late to be sent) is answered with code 6.
TEcrOutcome HandleAnswerTimeout(TTableAccess& table, std::uint8_t ecrNo);

} // namespace pellix

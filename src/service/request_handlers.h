// The request handlers: what a client may ask of one set on one ECR. Each runs
// on the main thread with the table locked (the dispatcher's TTableAccess) and
// answers at once, except where the answer follows from the ECR exchange
// (through AnswerWaitRes).
//
// Answers have the request's set, op and ECR, Spare 0 and an empty payload;
// answers of working (odd) sets are also sent to the holder of set + 1.
// Refusals change nothing: 2 set busy, 3 request still stored, 4 not the
// holder, 6 no reply awaited from this ECR and set, 8 wrong set password.
// Set 3 keeps its stored requests in set 13's slot and holds set 13 with it.
// The handlers expect what the dispatcher passes (client id not 0, set 1..14,
// op 1..12, ECR 1..99, the set's kind); called with anything else they do
// nothing.
//
// TakeSet/WatchSet: the password is the payload's first ";"-terminated field
// (the whole payload when it has no ";"), compared exactly. SendReply and
// SendReplyAmount record the waiting answer before waking the poll thread and
// answer only later, through AnswerWaitRes; StoreRequest answers only when it
// refuses.
#pragma once

#include "service/request_table.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace pellix {

#define PELLIX_REQUEST_HANDLER(name)                                                                                   \
    void name(TTableAccess& table, TClientSender* server, TPollControl* poll, std::uint16_t id, std::uint8_t setNo,    \
              std::uint8_t opCode, std::uint8_t ecrNo, const std::string& payload)

PELLIX_REQUEST_HANDLER(TakeSet);
PELLIX_REQUEST_HANDLER(ReleaseSet);
PELLIX_REQUEST_HANDLER(ResetSet);
PELLIX_REQUEST_HANDLER(StoreRequest);
PELLIX_REQUEST_HANDLER(QueryState);
PELLIX_REQUEST_HANDLER(SendReply);
PELLIX_REQUEST_HANDLER(SendReplyAmount);
PELLIX_REQUEST_HANDLER(DeclineReply);
PELLIX_REQUEST_HANDLER(WatchSet);
PELLIX_REQUEST_HANDLER(UnwatchSet);

#undef PELLIX_REQUEST_HANDLER

// The sets whose being held on the same ECR makes a take of setNo fail.
const std::vector<int>& SetConflicts(int setNo);

} // namespace pellix

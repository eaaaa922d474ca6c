// The request handlers: what a client may ask of one set on one ECR. Each runs
// on the main thread under the table lock and answers at once, except where
// the answer follows from the ECR exchange (through AnswerWaitRes).
#pragma once

#include "service/request_table.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace pellix {

#define PELLIX_REQUEST_HANDLER(name)                                                                                   \
    void name(TClientSender* server, TPollControl* poll, std::uint16_t id, std::uint8_t setNo, std::uint8_t opCode,    \
              std::uint8_t ecrNo, const std::string& payload)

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

// Wires the ECR message handlers to a poll thread's events; they work on the
// given request table, which must outlive the poll thread.
#pragma once

#include "line/poll_thread.h"
#include "service/client_sender.h"
#include "service/request_table.h"

namespace pellix {

// An online message of the ECR: handled under the table lock (numbers taken,
// answers and relays prepared, the ECR's answer handed to poll), then, with
// the lock released, the numbers taken are saved (SaveTakenNumbers) and only
// then the client messages go out. The ECR's answer leaves after this
// returns. Other threads get the table while the save waits for the disk.
void ProcessOnlineMessage(TRequestTable& table, TClientSender* server, TPollControl* poll, std::uint8_t ecrNo,
                          const std::string& msg);

// Assigns OnOnlineMessage, OnInlineMessage, OnInlineAnswerSent, OnInlineReply,
// OnOnlineAnswerSent and OnAnswerTimeout (messages passed on cut to 255
// bytes); OnPollError gets an empty handler; OnBeforeSelect selects an ECR
// only when the numbers its message can take are saved (NumbersCovered).
void AttachEcrHandlers(TPolThread& poll, TClientSender* server, TRequestTable& table);

} // namespace pellix

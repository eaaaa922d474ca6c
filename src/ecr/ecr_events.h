// Wires the ECR message handlers to a poll thread's events; they work on the
// given request table, which must outlive the poll thread.
#pragma once

#include "line/poll_thread.h"
#include "service/client_sender.h"
#include "service/request_table.h"

namespace pellix {

// Assigns OnOnlineMessage, OnInlineMessage, OnInlineAnswerSent, OnInlineReply,
// OnOnlineAnswerSent and OnAnswerTimeout (messages passed on cut to 255
// bytes); OnPollError gets an empty handler.
void AttachEcrHandlers(TPolThread& poll, TClientSender* server, TRequestTable& table);

} // namespace pellix

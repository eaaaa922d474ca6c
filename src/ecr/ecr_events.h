// Wires the ECR message handlers to a poll thread's events.
#pragma once

#include "line/poll_thread.h"
#include "service/client_sender.h"

namespace pellix {

// Assigns OnOnlineMessage, OnInlineMessage, OnInlineAnswerSent, OnInlineReply,
// OnOnlineAnswerSent and OnAnswerTimeout (messages passed on cut to 255
// bytes); OnPollError gets an empty handler.
void AttachEcrHandlers(TPolThread& poll, TClientSender* server);

} // namespace pellix

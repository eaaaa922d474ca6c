#include "ecr/ecr_events.h"

#include "ecr/counters.h"
#include "ecr/inline_commands.h"
#include "ecr/online_messages.h"
#include "service/client_msg.h"
#include "service/deferred_sender.h"

namespace pellix {

void ProcessOnlineMessage(TRequestTable& table, TClientSender* server, TPollControl* poll, std::uint8_t ecrNo,
                          const std::string& msg) {
    TDeferredSender held(table, server);
    HandleOnlineMessage(table, &held, poll, ecrNo, msg);
    SaveTakenNumbers();
    held.Flush();
}

void AttachEcrHandlers(TPolThread& poll, TClientSender* server, TRequestTable& table) {
    poll.OnOnlineMessage = [server, &table](TPolThread& sender, std::uint8_t ecrNo, const std::string& msg,
                                            int /*res*/) {
        ProcessOnlineMessage(table, server, &sender, ecrNo, ShortStr(msg));
    };
    poll.OnInlineMessage = [server, &table](TPolThread& sender, std::uint8_t ecrNo, const std::string& msg,
                                            int /*res*/) {
        HandleInlineMessage(table, server, &sender, ecrNo, ShortStr(msg));
    };
    poll.OnInlineAnswerSent = [server, &table](TPolThread& sender, std::uint8_t ecrNo, int res) {
        HandleInlineAnswerSent(table, server, &sender, ecrNo, res);
    };
    poll.OnInlineReply = [server, &table](TPolThread& sender, std::uint8_t ecrNo, const std::string& msg, int res) {
        HandleInlineReply(table, server, &sender, ecrNo, res, ShortStr(msg));
    };
    poll.OnOnlineAnswerSent = [server, &table](TPolThread& sender, std::uint8_t /*ecrNo*/, int res) {
        HandleOnlineAnswerSent(table, server, &sender, res);
    };
    poll.OnAnswerTimeout = [server, &table](TPolThread& /*sender*/, std::uint8_t ecrNo, int /*a*/, int /*b*/) {
        HandleAnswerTimeout(table, server, ecrNo);
    };
    poll.OnPollError = [](TPolThread& /*sender*/, std::uint8_t /*ecrNo*/, int /*a*/, int /*b*/) {};
    poll.OnBeforeSelect = [](TPolThread& /*sender*/, std::uint8_t ecrNo) { return NumbersCovered(ecrNo); };
}

} // namespace pellix

#include "ecr/ecr_events.h"

#include "ecr/inline_commands.h"
#include "ecr/online_messages.h"
#include "service/client_msg.h"

namespace pellix {

void AttachEcrHandlers(TPolThread& poll, TClientSender* server, TRequestTable& table) {
    poll.OnOnlineMessage = [server, &table](TPolThread& sender, std::uint8_t ecrNo, const std::string& msg,
                                            int /*res*/) {
        HandleOnlineMessage(table, server, &sender, ecrNo, ShortStr(msg));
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
}

} // namespace pellix

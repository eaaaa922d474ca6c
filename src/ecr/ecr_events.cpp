#include "ecr/ecr_events.h"

#include "ecr/inline_commands.h"
#include "ecr/online_messages.h"
#include "service/client_msg.h"

namespace pellix {

void AttachEcrHandlers(TPolThread& poll, TClientSender* server) {
    poll.OnOnlineMessage = [server](TPolThread& sender, std::uint8_t ecrNo, const std::string& msg, int /*res*/) {
        HandleOnlineMessage(server, &sender, ecrNo, ShortStr(msg));
    };
    poll.OnInlineMessage = [server](TPolThread& sender, std::uint8_t ecrNo, const std::string& msg, int /*res*/) {
        HandleInlineMessage(server, &sender, ecrNo, ShortStr(msg));
    };
    poll.OnInlineAnswerSent = [server](TPolThread& sender, std::uint8_t ecrNo, int res) {
        HandleInlineAnswerSent(server, &sender, ecrNo, res);
    };
    poll.OnInlineReply = [server](TPolThread& sender, std::uint8_t ecrNo, const std::string& msg, int res) {
        HandleInlineReply(server, &sender, ecrNo, res, ShortStr(msg));
    };
    poll.OnOnlineAnswerSent = [server](TPolThread& sender, std::uint8_t /*ecrNo*/, int res) {
        HandleOnlineAnswerSent(server, &sender, res);
    };
    poll.OnAnswerTimeout = [](TPolThread& /*sender*/, std::uint8_t /*ecrNo*/, int /*a*/, int /*b*/) {
        HandleAnswerTimeout();
    };
    poll.OnPollError = [](TPolThread& /*sender*/, std::uint8_t /*ecrNo*/, int /*a*/, int /*b*/) {};
}

} // namespace pellix

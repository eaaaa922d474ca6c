#include "ecr/event_path.h"

#include "ecr/counters.h"
#include "ecr/inline_commands.h"
#include "ecr/online_messages.h"
#include "service/client_msg.h"

namespace pellix {

namespace {

// Runs handler on the locked table; the lock goes with the return.
template <class THandler>
TEcrOutcome Handle(TRequestTable& table, THandler handler) {
    TTableAccess access = table.Lock();
    return handler(access);
}

} // namespace

TLineDecision TEventPath::Deliver(std::uint8_t ecrNo, TEcrOutcome outcome) {
    // The journal first: nothing leaves that it does not hold.
    bool durable = Journal == nullptr || Journal->Append(ecrNo, outcome);
    // Then the numbers: a save due and failing holds everything back.
    if (SaveTakenNumbers(Table.State()) && NumberSavesFailing(Table.State()))
        durable = false;
    THeld event{ecrNo, outcome.Decision, outcome.Messages.Take()};
    if (!durable) {
        // The ECR is let go unanswered and sends its message again; a
        // question it asked is not awaited any more (its client learns of
        // it only with the held messages).
        if (event.Decision.Kind == TLineDecision::ldAwaitReply)
            Table.Lock().ClearAwaitedReply();
        event.Decision = TLineDecision::Release();
        Held.push_back(std::move(event));
        return TLineDecision::Release();
    }
    SendHeld();
    Send(event);
    return event.Decision;
}

void TEventPath::Send(const THeld& event) {
    Table.SendToSessions(Clients, event.Messages);
    for (TEventSubscriber* s : Subscribers)
        s->EventLeft(event.EcrNo, event.Decision, event.Messages);
}

void TEventPath::SendHeld() {
    for (const THeld& event : Held)
        Send(event);
    Held.clear();
}

TLineDecision TEventPath::OnlineMessage(std::uint8_t ecrNo, const std::string& msg) {
    return Deliver(ecrNo, Handle(Table, [&](TTableAccess& t) { return HandleOnlineMessage(t, ecrNo, msg); }));
}

TLineDecision TEventPath::InlineMessage(std::uint8_t ecrNo, const std::string& msg) {
    return Deliver(ecrNo, Handle(Table, [&](TTableAccess& t) { return HandleInlineMessage(t, ecrNo, msg); }));
}

void TEventPath::InlineAnswerSent(std::uint8_t ecrNo, int res) {
    if (res == 0)
        return; // nothing to do: the reply follows
    Deliver(ecrNo, Handle(Table, [&](TTableAccess& t) { return HandleInlineAnswerSent(t, ecrNo, res); }));
}

void TEventPath::InlineReply(std::uint8_t ecrNo, int res, const std::string& msg) {
    Deliver(ecrNo, Handle(Table, [&](TTableAccess& t) { return HandleInlineReply(t, ecrNo, res, msg); }));
}

void TEventPath::OnlineAnswerSent(int res) {
    Deliver(0, Handle(Table, [&](TTableAccess& t) { return HandleOnlineAnswerSent(t, res); }));
}

void TEventPath::AnswerTimeout(std::uint8_t ecrNo) {
    Deliver(ecrNo, Handle(Table, [&](TTableAccess& t) { return HandleAnswerTimeout(t, ecrNo); }));
}

bool TEventPath::MaySelect(std::uint8_t ecrNo) {
    if (!NumbersCovered(Table.State(), ecrNo))
        return false;
    if (!Held.empty() && !NumberSavesFailing(Table.State()))
        SendHeld();
    return true;
}

void TEventPath::Attach(TPolThread& poll) {
    poll.OnOnlineMessage = [this](TPolThread& /*sender*/, std::uint8_t ecrNo, const std::string& msg) {
        return OnlineMessage(ecrNo, ShortStr(msg));
    };
    poll.OnInlineMessage = [this](TPolThread& /*sender*/, std::uint8_t ecrNo, const std::string& msg) {
        return InlineMessage(ecrNo, ShortStr(msg));
    };
    poll.OnInlineAnswerSent = [this](TPolThread& /*sender*/, std::uint8_t ecrNo, int res) {
        InlineAnswerSent(ecrNo, res);
    };
    poll.OnInlineReply = [this](TPolThread& /*sender*/, std::uint8_t ecrNo, const std::string& msg, int res) {
        InlineReply(ecrNo, res, ShortStr(msg));
    };
    poll.OnOnlineAnswerSent = [this](TPolThread& /*sender*/, std::uint8_t /*ecrNo*/, int res) {
        OnlineAnswerSent(res);
    };
    poll.OnAnswerTimeout = [this](TPolThread& /*sender*/, std::uint8_t ecrNo, int /*a*/, int /*b*/) {
        AnswerTimeout(ecrNo);
    };
    poll.OnPollError = [](TPolThread& /*sender*/, std::uint8_t /*ecrNo*/, int /*a*/, int /*b*/) {};
    poll.OnBeforeSelect = [this](TPolThread& /*sender*/, std::uint8_t ecrNo) { return MaySelect(ecrNo); };
}

} // namespace pellix

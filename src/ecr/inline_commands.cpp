#include "ecr/inline_commands.h"

#include "base/settings_record.h"
#include "ecr/online_messages.h"
#include "service/client_msg.h"
#include "service/request_table.h"

namespace pellix {

namespace {

constexpr std::uint8_t InlineSet = 5;
constexpr std::uint8_t ModeTicksOnMessage = 15;
constexpr std::uint8_t OnlineAnswerHandedOver = 0xA0;

} // namespace

std::uint8_t ClientCodeForLineResult(int res) {
    switch (res) {
    case 0:
        return rcDone;
    case 1:
        return rcLineNak;
    case 2:
        return rcLineDiff;
    case 3:
        return rcLineTimeOut;
    default:
        return rcLineOther;
    }
}

TEcrOutcome HandleInlineMessage(TTableAccess& table, std::uint8_t ecrNo, const std::string& msg) {
    TEcrOutcome out(table);
    table.ClearAwaitedReply();
    if (!ValidEcr(ecrNo))
        return out;
    TEcrState& state = table.State().Settings.EcrState[ecrNo];
    NoteEcrSerialNo(table, ecrNo, SerialNoOf(msg));
    state.Mode.store(emInLine);
    state.ModeTicks.store(ModeTicksOnMessage);

    const TSetDescr& slot = table.Slot(ecrNo, InlineSet);
    const char letter = InlineLetter(slot.ReqOp);
    // The request handlers store only the operations that have a letter; any
    // other value is left alone like an empty slot.
    if (slot.ReqOp == 0 || letter == 0)
        return out;
    table.SetWaitRes(InlineSet, slot.ReqOp, ecrNo, slot.ReqText);
    // Handed over now: the poll thread sends it, and a failed send answers
    // the request (HandleInlineAnswerSent).
    table.MarkHandedOver(ecrNo, InlineSet);
    out.Decision = TLineDecision::Answer(ShortStr(letter + slot.ReqText));
    return out;
}

TEcrOutcome HandleInlineAnswerSent(TTableAccess& table, std::uint8_t /*ecrNo*/, int res) {
    TEcrOutcome out(table);
    if (res == 0)
        return out; // the poll thread goes on to read the ECR's reply
    table.ClearAwaitedReply();
    table.AnswerWaitRes(&out.Messages, ClientCodeForLineResult(res), 0);
    return out;
}

TEcrOutcome HandleInlineReply(TTableAccess& table, std::uint8_t ecrNo, int res, const std::string& msg) {
    TEcrOutcome out(table);
    table.ClearAwaitedReply();
    table.FinishHandedOver(ecrNo, InlineSet);
    table.SetWaitResText(msg);
    std::uint8_t code = ClientCodeForLineResult(res);
    if (res == 0 && !msg.empty() && msg[0] == 'E')
        code = rcEcrError;
    table.AnswerWaitRes(&out.Messages, code, 0);
    return out;
}

TEcrOutcome HandleOnlineAnswerSent(TTableAccess& table, int res) {
    TEcrOutcome out(table);
    table.ClearAwaitedReply();
    // A client's reply has reached the ECR (a stored fiscal request's answer
    // was reported with the decision that gave it).
    if (res == 0 && table.ReplyHandedOver())
        out.Reply = TEcrReply{table.WaitRes().SetNo, table.WaitRes().Text};
    if (res == 0)
        table.AnswerWaitRes(&out.Messages, rcDone, OnlineAnswerHandedOver);
    else
        table.AnswerWaitRes(&out.Messages, ClientCodeForLineResult(res), 0);
    return out;
}

TEcrOutcome HandleAnswerTimeout(TTableAccess& table, std::uint8_t ecrNo) {
    TEcrOutcome out(table);
    table.ClearAwaitedReply();
    // A reply handed over while the wait was ending (its handler held the
    // table lock as the wait ran out) was never sent: it is late, and its
    // client learns so. Every reply gets exactly one answer.
    if (table.ReplyHandedOver() && table.WaitRes().EcrNo == ecrNo)
        table.AnswerWaitRes(&out.Messages, rcNoReplyAwaited, 0);
    return out;
}

} // namespace pellix

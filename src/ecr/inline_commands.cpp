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

void Release(TPollControl* poll) {
    if (poll)
        poll->CancelAnswer();
}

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

void HandleInlineMessage(TRequestTable& requestTable, TClientSender* /*server*/, TPollControl* poll, std::uint8_t ecrNo,
                         const std::string& msg) {
    TTableAccess table = requestTable.Lock();
    table.ClearAwaitedReply();
    if (!ValidEcr(ecrNo)) {
        Release(poll);
        return;
    }
    TEcrState& state = Settings.EcrState[ecrNo];
    NoteEcrSerialNo(table, ecrNo, SerialNoOf(msg));
    state.Mode.store(emInLine);
    state.ModeTicks.store(ModeTicksOnMessage);

    const TSetDescr& slot = table.Slot(ecrNo, InlineSet);
    const char letter = InlineLetter(slot.ReqOp);
    // The request handlers store only the operations that have a letter; any
    // other value is left alone like an empty slot.
    if (slot.ReqOp == 0 || letter == 0) {
        Release(poll);
        return;
    }
    table.SetWaitRes(InlineSet, slot.ReqOp, ecrNo, slot.ReqText);
    if (poll)
        poll->SetInlineAnswer(ShortStr(letter + slot.ReqText));
}

void HandleInlineAnswerSent(TRequestTable& requestTable, TClientSender* server, TPollControl* poll, std::uint8_t ecrNo,
                            int res) {
    TTableAccess table = requestTable.Lock();
    table.ClearAwaitedReply();
    if (res == 0) {
        if (ValidEcr(ecrNo))
            table.Slot(ecrNo, InlineSet).ReqState = rsHandedOver;
        return; // the poll thread goes on to read the ECR's reply
    }
    table.AnswerWaitRes(server, ClientCodeForLineResult(res), 0);
    Release(poll);
}

void HandleInlineReply(TRequestTable& requestTable, TClientSender* server, TPollControl* poll, std::uint8_t ecrNo,
                       int res, const std::string& msg) {
    TTableAccess table = requestTable.Lock();
    table.ClearAwaitedReply();
    if (ValidEcr(ecrNo)) {
        table.Slot(ecrNo, InlineSet).ClearRequest();
    }
    table.WaitRes.Text = ShortStr(msg);
    std::uint8_t code = ClientCodeForLineResult(res);
    if (res == 0 && !msg.empty() && msg[0] == 'E')
        code = rcEcrError;
    table.AnswerWaitRes(server, code, 0);
    Release(poll);
}

void HandleOnlineAnswerSent(TRequestTable& requestTable, TClientSender* server, TPollControl* poll, int res) {
    TTableAccess table = requestTable.Lock();
    table.ClearAwaitedReply();
    if (res == 0)
        table.AnswerWaitRes(server, rcDone, OnlineAnswerHandedOver);
    else
        table.AnswerWaitRes(server, ClientCodeForLineResult(res), 0);
    Release(poll);
}

void HandleAnswerTimeout(TRequestTable& requestTable, TClientSender* server, std::uint8_t ecrNo) {
    TTableAccess table = requestTable.Lock();
    table.ClearAwaitedReply();
    // A reply handed over while the wait was ending (its handler held the
    // table lock as the wait ran out) was never sent: it is late, and its
    // client learns so. Every reply gets exactly one answer.
    if (table.ReplyHandedOver() && table.WaitRes.EcrNo == ecrNo)
        table.AnswerWaitRes(server, rcNoReplyAwaited, 0);
}

} // namespace pellix

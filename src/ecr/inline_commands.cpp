#include "ecr/inline_commands.h"

#include "base/settings_record.h"
#include "ecr/online_messages.h"
#include "service/client_msg.h"
#include "service/request_table.h"

#include <mutex>

namespace pellix {

namespace {

constexpr std::uint8_t InlineSet = 5;
constexpr std::uint8_t ModeTicksOnMessage = 15;
constexpr std::uint8_t OnlineAnswerHandedOver = 0xA0;

bool ValidEcr(std::uint8_t ecrNo) { return ecrNo >= 1 && ecrNo <= MaxEcrNo; }

void Release(TPollControl* poll) {
    if (poll)
        poll->CancelAnswer();
}

// The letter that tells the ECR which command follows; 0 for none.
char InlineLetter(std::uint8_t reqOp) {
    switch (reqOp) {
    case 4:
        return 'R';
    case 5:
        return 'P';
    case 6:
        return 'W';
    case 8:
        return 'T';
    case 9:
        return 'I';
    case 10:
        return 'C';
    case 11:
        return 'Y';
    default:
        return 0;
    }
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

void HandleInlineMessage(TClientSender* /*server*/, TPollControl* poll, std::uint8_t ecrNo, const std::string& msg) {
    std::lock_guard<std::recursive_mutex> lock(TableLock());
    ClearAwaitedReply();
    if (!ValidEcr(ecrNo)) {
        Release(poll);
        return;
    }
    TEcrState& state = Settings.EcrState[ecrNo];
    state.SerialNo.store(SerialNoOf(msg));
    state.Mode.store(emInLine);
    state.ModeTicks.store(ModeTicksOnMessage);

    const TSetDescr& slot = Ecrs[ecrNo].Sets[InlineSet];
    const char letter = InlineLetter(slot.ReqOp);
    // The request handlers store only the operations that have a letter; any
    // other value is left alone like an empty slot.
    if (slot.ReqOp == 0 || letter == 0) {
        Release(poll);
        return;
    }
    SetWaitRes(InlineSet, slot.ReqOp, ecrNo, slot.ReqText);
    if (poll)
        poll->SetInlineAnswer(ShortStr(letter + slot.ReqText));
}

void HandleInlineAnswerSent(TClientSender* server, TPollControl* poll, std::uint8_t ecrNo, int res) {
    std::lock_guard<std::recursive_mutex> lock(TableLock());
    ClearAwaitedReply();
    if (res == 0) {
        if (ValidEcr(ecrNo))
            Ecrs[ecrNo].Sets[InlineSet].ReqState = rsHandedOver;
        return; // the poll thread goes on to read the ECR's reply
    }
    AnswerWaitRes(server, ClientCodeForLineResult(res), 0);
    Release(poll);
}

void HandleInlineReply(TClientSender* server, TPollControl* poll, std::uint8_t ecrNo, int res, const std::string& msg) {
    std::lock_guard<std::recursive_mutex> lock(TableLock());
    ClearAwaitedReply();
    if (ValidEcr(ecrNo)) {
        TSetDescr& slot = Ecrs[ecrNo].Sets[InlineSet];
        slot.ReqOp = 0;
        slot.ReqState = rsNone;
    }
    WaitRes.Text = ShortStr(msg);
    std::uint8_t code = ClientCodeForLineResult(res);
    if (res == 0 && !msg.empty() && msg[0] == 'E')
        code = rcEcrError;
    AnswerWaitRes(server, code, 0);
    Release(poll);
}

void HandleOnlineAnswerSent(TClientSender* server, TPollControl* poll, int res) {
    std::lock_guard<std::recursive_mutex> lock(TableLock());
    ClearAwaitedReply();
    if (res == 0)
        AnswerWaitRes(server, rcDone, OnlineAnswerHandedOver);
    else
        AnswerWaitRes(server, ClientCodeForLineResult(res), 0);
    Release(poll);
}

void HandleAnswerTimeout() {
    std::lock_guard<std::recursive_mutex> lock(TableLock());
    ClearAwaitedReply();
}

} // namespace pellix

// The request table, the waiting answer, the awaited reply, the dispatcher of
// client messages and the per-ECR user count that drives the poll list.
#include "service/request_table.h"

#include "base/event_log.h"
#include "service/client_msg.h"
#include "service/request_handlers.h"

#include <exception>

namespace pellix {

TEcrs Ecrs;
TWaitRes WaitRes;
TAwaitedReply AwaitedReply;
std::atomic<bool> LineActive{false};

std::recursive_mutex& TableLock() {
    static std::recursive_mutex lock;
    return lock;
}

namespace {

constexpr int FirstSet = 1;
constexpr int LastSet = 14;
constexpr int FirstOp = 1;
constexpr int LastOp = 12;
constexpr int FirstEcr = 1;
constexpr int LastEcr = 99;

bool ValidSet(int setNo) { return setNo >= FirstSet && setNo <= LastSet; }
bool ValidOp(int opCode) { return opCode >= FirstOp && opCode <= LastOp; }
bool ValidEcr(int ecrNo) { return ecrNo >= FirstEcr && ecrNo <= LastEcr; }

using Row = std::array<TRequestHandler, LastOp + 1>; // [1..12]

// SetHandlers[set][op]; column 0 and row 0 stay empty.
const std::array<Row, LastSet + 1> SetHandlers = [] {
    std::array<Row, LastSet + 1> t{};
    for (int s : {1, 3, 5, 7, 9, 11, 13}) {
        t[s][1] = TakeSet;
        t[s][2] = ReleaseSet;
    }
    for (int s : {2, 4, 6, 8, 10, 12, 14}) {
        t[s][1] = WatchSet;
        t[s][2] = UnwatchSet;
    }
    for (int s : {1, 3, 5, 9, 11, 13}) {
        t[s][3] = ResetSet;
        t[s][7] = QueryState;
    }
    for (int s : {1, 9, 11}) {
        t[s][4] = SendReply;
        t[s][5] = DeclineReply;
    }
    t[1][8] = SendReplyAmount;
    t[9][8] = SendReplyAmount;
    t[9][9] = DeclineReply;
    for (int op : {4, 5, 6})
        t[3][op] = StoreRequest;
    for (int op : {4, 5, 6, 8, 9, 10, 11})
        t[5][op] = StoreRequest;
    for (int op : {4, 5, 6, 8, 9, 10, 11, 12})
        t[13][op] = StoreRequest;
    return t;
}();

void ClearSlot(TSetDescr& slot) {
    slot.ClientID = 0;
    slot.ReqOp = 0;
    slot.ReqState = rsNone;
    slot.ReqText.clear();
    slot.AnsKept = false;
    slot.AnsOp = 0;
    slot.AnsText.clear();
}

} // namespace

TRequestHandler SetHandler(int setNo, int opCode) {
    if (!ValidSet(setNo) || !ValidOp(opCode))
        return nullptr;
    return SetHandlers[setNo][opCode];
}

void DispatchClientMsg(TClientSender* server, TPollControl* poll, std::uint16_t id, const std::string& msg) {
    std::lock_guard<std::recursive_mutex> lock(TableLock());
    const TClientMsg req = ParseClientMsg(msg);

    const auto refuse = [&](std::uint8_t code) {
        std::string answer = BuildClientMsg(req.SetNo, req.OpCode, req.Spare, req.EcrNo, code, std::string());
        SendToClient(server, id, answer);
        return answer;
    };

    if (!ValidSet(req.SetNo)) {
        refuse(rcBadSet);
        return;
    }
    if (!ValidOp(req.OpCode)) {
        refuse(rcNotSupported);
        return;
    }
    if (!ValidEcr(req.EcrNo)) {
        refuse(rcBadEcr);
        return;
    }
    const TRequestHandler handler = SetHandlers[req.SetNo][req.OpCode];
    if (handler == nullptr) {
        const std::string answer = refuse(rcNotSupported);
        if (req.SetNo < LastSet)
            SendToClient(server, Ecrs[req.EcrNo].Sets[req.SetNo + 1].ClientID, answer);
        return;
    }
    // Called from the event loop: nothing may escape into it. The handlers
    // keep the table consistent themselves; this only reports the unexpected.
    try {
        handler(server, poll, id, req.SetNo, req.OpCode, req.EcrNo, req.Payload);
    } catch (const std::exception& e) {
        LogException("DispatchClientMsg", e);
    }
}

void SendToClient(TClientSender* server, std::uint16_t id, const std::string& msg) {
    if (server == nullptr || id == 0)
        return;
    server->SendData(id, msg);
}

void SetWaitRes(std::uint8_t setNo, std::uint8_t opCode, std::uint8_t ecrNo, const std::string& text) {
    std::lock_guard<std::recursive_mutex> lock(TableLock());
    WaitRes.SetNo = setNo;
    WaitRes.OpCode = opCode;
    WaitRes.EcrNo = ecrNo;
    WaitRes.Text = ShortStr(text);
    WaitRes.Keep = false;
}

void AnswerWaitRes(TClientSender* server, std::uint8_t resCode, std::uint8_t newOp) {
    std::lock_guard<std::recursive_mutex> lock(TableLock());
    if (WaitRes.SetNo == 0)
        return;
    const std::uint8_t s = WaitRes.SetNo;
    const std::uint8_t e = WaitRes.EcrNo;
    WaitRes.SetNo = 0;
    // A waiting answer that names no slot of the table cannot be delivered.
    if (!ValidSet(s) || !ValidEcr(e)) {
        WaitRes.Keep = false;
        return;
    }

    TEcr& ecr = Ecrs[e];
    TSetDescr& slot = ecr.Sets[s];
    const std::uint8_t headerSet = (s == 13 && ecr.Sets[3].ClientID != 0) ? 3 : s;

    if (WaitRes.Keep) {
        slot.AnsKept = true;
        slot.AnsText = WaitRes.Text;
        slot.AnsOp = WaitRes.OpCode;
        WaitRes.Keep = false;
        WaitRes.OpCode = newOp;
    }
    slot.ReqOp = 0;
    slot.ReqState = rsNone;

    const std::string msg = BuildClientMsg(headerSet, WaitRes.OpCode, 0, e, resCode, WaitRes.Text);
    SendToClient(server, slot.ClientID, msg);
    if (s % 2 == 1)
        SendToClient(server, ecr.Sets[s + 1].ClientID, msg);
}

void ReleaseClient(TPollControl* poll, std::uint16_t id) {
    // Identifier 0 is nobody: it would match every free slot.
    if (id == 0)
        return;
    std::lock_guard<std::recursive_mutex> lock(TableLock());
    for (int e = FirstEcr; e <= LastEcr; ++e) {
        TEcr& ecr = Ecrs[e];
        bool freedSet3 = false;
        for (int s = FirstSet; s <= LastSet; ++s) {
            TSetDescr& slot = ecr.Sets[s];
            if (slot.ClientID != id)
                continue;
            ClearSlot(slot);
            if (s % 2 == 0)
                continue;
            if (s == 3)
                freedSet3 = true;
            else if (s == 13 && freedSet3)
                continue; // taken together with set 3, counted with it
            UnregisterEcr(poll, static_cast<std::uint8_t>(e));
        }
    }
}

void RegisterEcr(TPollControl* poll, std::uint8_t ecrNo) {
    if (!ValidEcr(ecrNo))
        return;
    std::lock_guard<std::recursive_mutex> lock(TableLock());
    TEcr& ecr = Ecrs[ecrNo];
    if (ecr.Users == 0) {
        // The count always follows the takes, so that every release finds the
        // registration it undoes. A poll thread that refuses the ECR (its
        // list cannot hold it) is logged; the ECR is then not polled, but the
        // take stands and its release stays symmetric.
        if (poll != nullptr) {
            try {
                poll->AddEcr(ecrNo);
            } catch (const std::exception& ex) {
                LogException("RegisterEcr", ex);
            }
        }
        if (!LineActive.load()) {
            if (poll != nullptr) {
                try {
                    poll->StartNoise();
                    poll->CancelAnswer();
                } catch (const std::exception& ex) {
                    LogException("RegisterEcr", ex);
                }
            }
            LineActive.store(true);
        }
    }
    if (ecr.Users < 255)
        ++ecr.Users;
}

void UnregisterEcr(TPollControl* poll, std::uint8_t ecrNo) {
    if (!ValidEcr(ecrNo))
        return;
    std::lock_guard<std::recursive_mutex> lock(TableLock());
    TEcr& ecr = Ecrs[ecrNo];
    if (ecr.Users == 0)
        return;
    --ecr.Users;
    if (ecr.Users > 0)
        return;
    if (poll != nullptr) {
        try {
            poll->RemoveEcr(ecrNo);
        } catch (const std::exception& ex) {
            LogException("UnregisterEcr", ex);
        }
    }
    for (int e = FirstEcr; e <= LastEcr; ++e)
        if (Ecrs[e].Users > 0)
            return;
    LineActive.store(false);
    if (poll != nullptr) {
        try {
            poll->StopNoise();
        } catch (const std::exception& ex) {
            LogException("UnregisterEcr", ex);
        }
    }
}

void ResetRequestTable() {
    std::lock_guard<std::recursive_mutex> lock(TableLock());
    for (TEcr& ecr : Ecrs) {
        for (TSetDescr& slot : ecr.Sets)
            ClearSlot(slot);
        ecr.LastSeq = 0;
        ecr.Users = 0;
        ecr.LastBlock.clear();
    }
    // An answer still waiting from before the stop belongs to an exchange
    // that no longer exists; its client identifier may be reused.
    WaitRes = TWaitRes{};
    AwaitedReply = TAwaitedReply{};
    LineActive.store(false);
}

void SetAwaitedReply(std::uint8_t ecrNo, std::uint8_t setNo) {
    std::lock_guard<std::recursive_mutex> lock(TableLock());
    AwaitedReply.EcrNo = ecrNo;
    AwaitedReply.SetNo = setNo;
}

void ClearAwaitedReply() {
    std::lock_guard<std::recursive_mutex> lock(TableLock());
    AwaitedReply = TAwaitedReply{};
}

} // namespace pellix

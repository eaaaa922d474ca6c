// The request table, the waiting answer, the awaited reply, the dispatcher of
// client messages and the per-ECR user count that drives the poll list.
#include "service/request_table.h"

#include "base/event_log.h"
#include "service/client_msg.h"
#include "service/request_handlers.h"

#include <exception>

namespace pellix {

namespace {

bool ValidOp(int opCode) { return opCode >= opFirstRequest && opCode <= opLastRequest; }

using Row = std::array<TRequestHandler, opLastRequest + 1>; // [1..12]

// SetHandlers[set][op]; column 0 and row 0 stay empty.
const std::array<Row, SetCount + 1> SetHandlers = [] {
    std::array<Row, SetCount + 1> t{};
    for (int s : {1, 3, 5, 7, 9, 11, 13}) {
        t[s][opTake] = TakeSet;
        t[s][opRelease] = ReleaseSet;
    }
    for (int s : {2, 4, 6, 8, 10, 12, 14}) {
        t[s][opTake] = WatchSet;
        t[s][opRelease] = UnwatchSet;
    }
    for (int s : {1, 3, 5, 9, 11, 13}) {
        t[s][opReset] = ResetSet;
        t[s][opQuery] = QueryState;
    }
    for (int s : {1, 9, 11}) {
        t[s][opReply] = SendReply;
        t[s][opDecline] = DeclineReply;
    }
    t[1][opReplyAmount] = SendReplyAmount;
    t[9][opReplyAmount] = SendReplyAmount;
    t[9][opDeclineAmount] = DeclineReply;
    for (int op : {copSell, copPrint, copEnd})
        t[3][op] = StoreRequest;
    for (int op : {ioR, ioP, ioW, ioT, ioI, ioC, ioY})
        t[5][op] = StoreRequest;
    for (int op : {copSell, copPrint, copEnd, copReceiptC, copReceiptI, copReceiptH, copReceiptF, copReceiptAsk})
        t[13][op] = StoreRequest;
    return t;
}();

// Calls one of the poll thread's operations; what it throws is logged.
template <class TCall>
void TellPoll(TPollControl* poll, const char* where, TCall call) {
    if (poll == nullptr)
        return;
    try {
        call(*poll);
    } catch (const std::exception& ex) {
        LogException(where, ex);
    }
}

} // namespace

TRequestHandler SetHandler(int setNo, int opCode) {
    if (!ValidSet(setNo) || !ValidOp(opCode))
        return nullptr;
    return SetHandlers[setNo][opCode];
}

void SendToClient(TClientSender* server, std::uint16_t id, const std::string& msg) {
    if (server == nullptr || id == 0)
        return;
    server->SendData(id, msg);
}

// ---------------------------------------------------------------- TRequestTable

TTableAccess TRequestTable::Lock() { return TTableAccess(*this); }

std::optional<TTableAccess> TRequestTable::TryLock() {
    std::unique_lock<std::mutex> guard(M, std::try_to_lock);
    if (!guard.owns_lock())
        return std::nullopt;
    return TTableAccess(*this, std::move(guard));
}

void TRequestTable::DispatchClientMsg(TClientSender* server, TPollControl* poll, std::uint16_t id,
                                      const std::string& msg) {
    Lock().DispatchClientMsg(server, poll, id, msg);
}

void TRequestTable::ReleaseClient(TPollControl* poll, std::uint16_t id) { Lock().ReleaseClient(poll, id); }

void TRequestTable::Reset() { Lock().Reset(); }

TTableSnapshot TRequestTable::Snapshot() const {
    std::lock_guard<std::mutex> lock(M);
    TTableSnapshot snap;
    snap.LineActive = LineActive();
    for (int e = 1; e <= MaxEcrNo; ++e) {
        snap.Ecrs[e].Users = Ecrs[e].Users;
        for (int s = 1; s <= SetCount; ++s)
            snap.Ecrs[e].ClientIDs[s] = Ecrs[e].Sets[s].ClientID;
    }
    return snap;
}

std::uint64_t TRequestTable::ClientSession(std::uint16_t id) const {
    std::lock_guard<std::mutex> lock(SessionLock);
    const auto it = Sessions.find(id);
    return it == Sessions.end() ? SessionsSinceReset : it->second;
}

void TRequestTable::SendToSessions(TClientSender* target, const std::vector<TClientMsgOut>& msgs) const {
    if (msgs.empty())
        return;
    std::lock_guard<std::mutex> lock(SessionLock);
    for (const TClientMsgOut& m : msgs) {
        const auto it = Sessions.find(m.ID);
        if ((it == Sessions.end() ? SessionsSinceReset : it->second) == m.Session)
            SendToClient(target, m.ID, m.Msg);
    }
}

// ---------------------------------------------------------------- TTableAccess

TTableAccess::TTableAccess(TRequestTable& table) : TTableAccess(table, std::unique_lock<std::mutex>(table.M)) {}

TTableAccess::TTableAccess(TRequestTable& table, std::unique_lock<std::mutex> guard)
    : Guard(std::move(guard)), Table(table), Ecrs_(table.Ecrs), WaitRes_(table.WaitRes),
      AwaitedReply_(table.AwaitedReply) {}

std::uint16_t TTableAccess::HolderOf(int ecrNo, int setNo) const {
    if (!ValidEcr(ecrNo) || !ValidSet(setNo))
        return 0;
    return Ecrs_[static_cast<std::size_t>(ecrNo)].Sets[static_cast<std::size_t>(setNo)].ClientID;
}

bool TTableAccess::SendWithMonitorCopy(TClientSender* server, std::uint16_t id, std::uint8_t ecrNo, std::uint8_t setNo,
                                       const std::string& msg) const {
    SendToClient(server, id, msg);
    const std::uint16_t monitor = setNo % 2 == 1 ? HolderOf(ecrNo, setNo + 1) : 0;
    SendToClient(server, monitor, msg);
    return id != 0 || monitor != 0;
}

std::uint8_t TTableAccess::AnswerHeaderSet(std::uint8_t ecrNo, std::uint8_t setNo) const {
    return setNo == 13 && HolderOf(ecrNo, 3) != 0 ? 3 : setNo;
}

void TTableAccess::DispatchClientMsg(TClientSender* server, TPollControl* poll, std::uint16_t id,
                                     const std::string& msg) {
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
        // Unlike SendWithMonitorCopy, the refusal of a set and op without a
        // handler also goes to the holder of set + 1 for an even set.
        const std::string answer = refuse(rcNotSupported);
        if (req.SetNo < SetCount)
            SendToClient(server, HolderOf(req.EcrNo, req.SetNo + 1), answer);
        return;
    }
    // Called from the event loop: nothing may escape into it. The handlers
    // keep the table consistent themselves; this only reports the unexpected.
    try {
        handler(*this, server, poll, id, req.SetNo, req.OpCode, req.EcrNo, req.Payload);
    } catch (const std::exception& e) {
        LogException("DispatchClientMsg", e);
    }
}

void TTableAccess::SetWaitRes(std::uint8_t setNo, std::uint8_t opCode, std::uint8_t ecrNo, const std::string& text,
                              bool keep) {
    WaitRes_.SetNo = setNo;
    WaitRes_.OpCode = opCode;
    WaitRes_.EcrNo = ecrNo;
    WaitRes_.Text = ShortStr(text);
    WaitRes_.Keep = keep;
}

void TTableAccess::SetWaitResText(const std::string& text) { WaitRes_.Text = ShortStr(text); }

void TTableAccess::MarkHandedOver(std::uint8_t ecrNo, std::uint8_t setNo) {
    if (ValidEcr(ecrNo) && ValidSet(setNo))
        SlotRef(ecrNo, setNo).ReqState = rsHandedOver;
}

void TTableAccess::HoldSlot(std::uint8_t ecrNo, std::uint8_t setNo, std::uint16_t id) {
    if (ValidEcr(ecrNo) && ValidSet(setNo))
        SlotRef(ecrNo, setNo).Take(id);
}

void TTableAccess::TakeSlot(std::uint8_t ecrNo, std::uint8_t setNo, std::uint16_t id) {
    if (!ValidEcr(ecrNo) || !ValidSet(setNo))
        return;
    TSetDescr& slot = SlotRef(ecrNo, setNo);
    slot.Take(id);
    slot.ClearAnswer();
}

void TTableAccess::FreeSlot(std::uint8_t ecrNo, std::uint8_t setNo) {
    if (ValidEcr(ecrNo) && ValidSet(setNo))
        SlotRef(ecrNo, setNo).Free();
}

void TTableAccess::StoreRequest(std::uint8_t ecrNo, std::uint8_t setNo, std::uint8_t opCode, const std::string& text) {
    if (!ValidEcr(ecrNo) || !ValidSet(setNo))
        return;
    TSetDescr& slot = SlotRef(ecrNo, setNo);
    slot.ReqOp = opCode;
    slot.ReqState = rsStored;
    slot.ReqText = ShortStr(text);
}

void TTableAccess::DropRequest(std::uint8_t ecrNo, std::uint8_t setNo) {
    if (!ValidEcr(ecrNo) || !ValidSet(setNo))
        return;
    TSetDescr& slot = SlotRef(ecrNo, setNo);
    slot.ClearRequest();
    slot.ClearAnswer();
}

void TTableAccess::KeepAnswer(std::uint8_t ecrNo, std::uint8_t setNo, std::uint8_t opCode, const std::string& text) {
    if (!ValidEcr(ecrNo) || !ValidSet(setNo))
        return;
    TSetDescr& slot = SlotRef(ecrNo, setNo);
    slot.AnsKept = true;
    slot.AnsText = ShortStr(text);
    slot.AnsOp = opCode;
}

void TTableAccess::AnswerWaitRes(TClientSender* server, std::uint8_t resCode, std::uint8_t newOp) {
    if (WaitRes_.SetNo == 0)
        return;
    const std::uint8_t s = WaitRes_.SetNo;
    const std::uint8_t e = WaitRes_.EcrNo;
    WaitRes_.SetNo = 0;
    // A waiting answer that names no slot of the table cannot be delivered.
    if (!ValidSet(s) || !ValidEcr(e)) {
        WaitRes_.Keep = false;
        return;
    }

    TSetDescr& slot = SlotRef(e, s);
    const std::uint8_t headerSet = AnswerHeaderSet(e, s);

    if (WaitRes_.Keep) {
        KeepAnswer(e, s, WaitRes_.OpCode, WaitRes_.Text);
        WaitRes_.Keep = false;
        WaitRes_.OpCode = newOp;
    }
    slot.FinishHandedOver();

    SendWithMonitorCopy(server, slot.ClientID, e, s,
                        BuildClientMsg(headerSet, WaitRes_.OpCode, 0, e, resCode, WaitRes_.Text));
}

void TTableAccess::ReleaseClient(TPollControl* poll, std::uint16_t id) {
    // Identifier 0 is nobody: it would match every free slot.
    if (id == 0)
        return;
    {
        std::lock_guard<std::mutex> lock(Table.SessionLock);
        Table.Sessions[id] = ++Table.SessionClock;
    }
    for (int e = 1; e <= MaxEcrNo; ++e) {
        bool freedSet3 = false;
        for (int s = 1; s <= SetCount; ++s) {
            TSetDescr& slot = SlotRef(e, s);
            if (slot.ClientID != id)
                continue;
            slot.Clear();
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

void TTableAccess::RegisterEcr(TPollControl* poll, std::uint8_t ecrNo) {
    if (!ValidEcr(ecrNo))
        return;
    TEcr& ecr = Ecrs_[ecrNo];
    if (ecr.Users == 0) {
        // The count always follows the takes, so that every release finds the
        // registration it undoes. A poll thread that refuses the ECR (its
        // list cannot hold it) is logged; the ECR is then not polled, but the
        // take stands and its release stays symmetric.
        TellPoll(poll, "RegisterEcr", [ecrNo](TPollControl& p) { p.AddEcr(ecrNo); });
        if (!Table.LineActive()) {
            TellPoll(poll, "RegisterEcr", [](TPollControl& p) { p.StartNoise(); });
            // An ECR may still wait for an answer from before the line went
            // idle: that wait ends, and with it the question it asked. A reply
            // already handed over is sent by the poll thread and answered as
            // usual; cancelling it would leave its client without an answer.
            if (!ReplyHandedOver()) {
                TellPoll(poll, "RegisterEcr", [](TPollControl& p) { p.CancelAnswer(); });
                ClearAwaitedReply();
            }
            Table.LineActive_.store(true);
        }
    }
    if (ecr.Users < 255)
        ++ecr.Users;
}

void TTableAccess::UnregisterEcr(TPollControl* poll, std::uint8_t ecrNo) {
    if (!ValidEcr(ecrNo))
        return;
    TEcr& ecr = Ecrs_[ecrNo];
    if (ecr.Users == 0)
        return;
    --ecr.Users;
    if (ecr.Users > 0)
        return;
    TellPoll(poll, "UnregisterEcr", [ecrNo](TPollControl& p) { p.RemoveEcr(ecrNo); });
    for (int e = 1; e <= MaxEcrNo; ++e)
        if (Ecrs_[e].Users > 0)
            return;
    Table.LineActive_.store(false);
    TellPoll(poll, "UnregisterEcr", [](TPollControl& p) { p.StopNoise(); });
}

void TTableAccess::Reset() {
    {
        std::lock_guard<std::mutex> lock(Table.SessionLock);
        Table.Sessions.clear();
        Table.SessionsSinceReset = ++Table.SessionClock;
    }
    for (TEcr& ecr : Ecrs_) {
        for (TSetDescr& slot : ecr.Sets)
            slot.Clear();
        ecr.LastSeq = 0;
        ecr.Users = 0;
        ecr.LastBlock.clear();
    }
    // An answer still waiting from before the stop belongs to an exchange
    // that no longer exists: kept, it would reach whoever holds its set after
    // the next start (a time-out of that ECR answers a waiting reply).
    WaitRes_ = TWaitRes{};
    AwaitedReply_ = TAwaitedReply{};
    Table.LineActive_.store(false);
}

void TTableAccess::SetAwaitedReply(std::uint8_t ecrNo, std::uint8_t setNo) {
    AwaitedReply_.EcrNo = ecrNo;
    AwaitedReply_.SetNo = setNo;
}

bool TTableAccess::IsRepeatOfLastBlock(std::uint8_t ecrNo, const std::string& block) {
    if (!ValidEcr(ecrNo))
        return false;
    std::string& last = Ecrs_[ecrNo].LastBlock;
    if (block == last)
        return true;
    last = block;
    return false;
}

void TTableAccess::ForgetLastBlock(std::uint8_t ecrNo) {
    if (ValidEcr(ecrNo))
        Ecrs_[ecrNo].LastBlock.clear();
}

std::uint8_t TTableAccess::SwapLastSeq(std::uint8_t ecrNo, std::uint8_t seq) {
    if (!ValidEcr(ecrNo))
        return 0;
    const std::uint8_t before = Ecrs_[ecrNo].LastSeq;
    Ecrs_[ecrNo].LastSeq = seq;
    return before;
}

std::int32_t TTableAccess::SwapLastSerial(std::uint8_t ecrNo, std::int32_t serial) {
    if (!ValidEcr(ecrNo))
        return 0;
    const std::int32_t before = Ecrs_[ecrNo].LastSerial;
    Ecrs_[ecrNo].LastSerial = serial;
    return before;
}

void TTableAccess::FinishHandedOver(std::uint8_t ecrNo, std::uint8_t setNo) {
    if (ValidEcr(ecrNo) && ValidSet(setNo))
        SlotRef(ecrNo, setNo).FinishHandedOver();
}

void TTableAccess::SettleKeptAnswer(TClientSender* server, std::uint8_t ecrNo, std::uint8_t setNo,
                                    std::uint8_t resCode) {
    if (!ValidEcr(ecrNo) || !ValidSet(setNo))
        return;
    TSetDescr& slot = SlotRef(ecrNo, setNo);
    SendWithMonitorCopy(server, slot.ClientID, ecrNo, setNo,
                        BuildClientMsg(AnswerHeaderSet(ecrNo, setNo), slot.AnsOp, 0, ecrNo, resCode, slot.AnsText));
    slot.ClearAnswer();
}

void TTableAccess::ClearAwaitedReply() { AwaitedReply_ = TAwaitedReply{}; }

} // namespace pellix

// The request table: for every ECR (1..99) and set (1..14), who holds the set,
// the request stored for the ECR and the answer kept for a final result; the
// one answer that waits for the ECR exchange in progress (WaitRes); the ECR
// that waits for a client's reply (AwaitedReply); and the dispatcher of client
// messages.
//
// TRequestTable owns these records and their lock. They are reached only
// through a TTableAccess, which holds the lock while it lives: operations that
// need the lock take a TTableAccess&, so holding it is stated in their type
// and nothing takes the lock twice. Lock order: table lock, then the session
// lock (who holds which client identifier), then the socket server's
// connection lock; none is held while waiting for the poll thread.
#pragma once

#include "base/settings_rules.h"
#include "line/poll_control.h"
#include "line/repeat_log.h"
#include "service/client_sender.h"
#include "service/server_state.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace pellix {

enum TReqState : std::uint8_t { rsNone = 0, rsStored = 101, rsHandedOver = 102 };

struct TSetDescr {
    std::uint16_t ClientID = 0; // 0 = free
    std::uint8_t ReqOp = 0;
    std::uint8_t ReqState = 0;
    std::string ReqText;
    bool AnsKept = false;
    std::string AnsText;
    std::uint8_t AnsOp = 0;

    // The client holds the slot, with no request in progress (ReqText and a
    // kept answer stay).
    void Take(std::uint16_t id) {
        ClientID = id;
        ClearRequest();
    }
    // Free, with no request in progress (ReqText and a kept answer stay).
    void Free() { Take(0); }
    // No request stored or in progress; ReqText stays.
    void ClearRequest() {
        ReqOp = 0;
        ReqState = rsNone;
    }
    // The request handed to the ECR is finished: nothing else. A request
    // stored after a reset of the slot is not the one handed over and stays.
    void FinishHandedOver() {
        if (ReqState == rsHandedOver)
            ClearRequest();
    }
    void ClearAnswer() {
        AnsKept = false;
        AnsOp = 0;
        AnsText.clear();
    }
    // Free and empty.
    void Clear() { *this = TSetDescr{}; }
};

struct TEcr {
    std::array<TSetDescr, SetCount + 1> Sets; // [1..14]
    std::uint8_t LastSeq = 0;
    std::uint8_t Users = 0;
    std::string LastBlock;
    std::int32_t LastSerial = 0; // serial number of its last answer that had one (0: none yet)
};

using TEcrs = std::array<TEcr, MaxEcrNo + 1>; // [1..99]

struct TWaitRes {
    std::uint8_t SetNo = 0; // 0 = nothing waits
    std::uint8_t OpCode = 0;
    std::uint8_t EcrNo = 0;
    std::string Text;
    bool Keep = false;
};

struct TAwaitedReply {
    std::uint8_t EcrNo = 0;
    std::uint8_t SetNo = 0;
};

// A client message on its way out: the session of its client when it was
// made (TRequestTable::ClientSession).
struct TClientMsgOut {
    std::uint16_t ID = 0;
    std::uint64_t Session = 0;
    std::string Msg;
    bool operator==(const TClientMsgOut&) const = default;
};

// Who uses which ECR, as the status window shows it: a copy taken under the
// table lock.
struct TTableSnapshot {
    struct TEcrUse {
        std::uint8_t Users = 0;
        std::array<std::uint16_t, SetCount + 1> ClientIDs{}; // [1..14]
    };
    bool LineActive = false;
    std::array<TEcrUse, MaxEcrNo + 1> Ecrs{}; // [1..99]
};

// The sets that carry a client's reply to an ECR's question (SendReply).
constexpr bool IsReplySet(int setNo) { return setNo == 1 || setNo == 9 || setNo == 11; }

class TTableAccess;

class TRequestTable {
public:
    // The table serves the server whose state this is (it must outlive the table).
    explicit TRequestTable(TServerState& state) : State_(state) {}
    TRequestTable(const TRequestTable&) = delete;
    TRequestTable& operator=(const TRequestTable&) = delete;

    // The records, with the lock held until the access object goes.
    TTableAccess Lock();
    // The same when the lock is free now; empty when another thread holds it
    // (this thread must not hold it).
    std::optional<TTableAccess> TryLock();

    // Each of these takes the lock for its whole run (see TTableAccess).
    void DispatchClientMsg(TClientSender* server, TPollControl* poll, std::uint16_t id, const std::string& msg);
    void ReleaseClient(TPollControl* poll, std::uint16_t id);
    void Reset();
    TTableSnapshot Snapshot() const;

    // True while some ECR has users; read without the lock.
    bool LineActive() const { return LineActive_.load(); }

    // Which connection holds client identifier id, as far as the table
    // knows: it changes whenever the table lets a client go (ReleaseClient,
    // Reset), so a message meant for a client is never given to a later
    // client of the same identifier. Takes the session lock.
    std::uint64_t ClientSession(std::uint16_t id) const;
    // Sends each message whose client still has its session (under the
    // session lock; the table lock need not be held).
    void SendToSessions(TClientSender* target, const std::vector<TClientMsgOut>& msgs) const;

    // The records without the lock: for tests that look at them from inside
    // one of the table's own operations (a fake poll control's call, whose
    // own thread holds the lock) or while no other thread uses the table.
    const TEcrs& UnlockedEcrs() const { return Ecrs; }
    const TWaitRes& UnlockedWaitRes() const { return WaitRes; }

    // The server state the handlers read and count in.
    TServerState& State() const { return State_; }

private:
    friend class TTableAccess;
    TServerState& State_;
    mutable std::mutex M;
    TEcrs Ecrs;
    TWaitRes WaitRes;
    TAwaitedReply AwaitedReply;
    std::atomic<bool> LineActive_{false};
    mutable std::mutex SessionLock;                            // guards the three below
    std::unordered_map<std::uint16_t, std::uint64_t> Sessions; // identifiers let go since the last Reset
    std::uint64_t SessionClock = 0;
    std::uint64_t SessionsSinceReset = 0;
    TRepeatLog SerialNoLog;   // for the table's life, not cleared by Reset
    TRepeatLog RefusedCopLog; // the same
};

// Server may be null (nothing is sent); Poll may be null (nothing is registered
// with a poll thread; the user counts and LineActive are kept all the same).
// Nothing here throws to its caller (std::bad_alloc aside).
class TTableAccess {
public:
    TTableAccess(TTableAccess&&) = default;
    TTableAccess& operator=(TTableAccess&&) = delete;

    // The records, to read; they change only through the operations below.
    const TEcrs& Ecrs() const { return Ecrs_; }
    const TWaitRes& WaitRes() const { return WaitRes_; }
    const TAwaitedReply& AwaitedReply() const { return AwaitedReply_; }

    // The table this access locks.
    const TRequestTable& Owner() const { return Table; }
    // Set setNo of ECR ecrNo (both in range), to read; it changes only
    // through the slot operations below.
    const TSetDescr& Slot(int ecrNo, int setNo) const {
        return Ecrs_[static_cast<std::size_t>(ecrNo)].Sets[static_cast<std::size_t>(setNo)];
    }
    // The client holding set setNo of ECR ecrNo; 0 for nobody or a set beyond 14.
    std::uint16_t HolderOf(int ecrNo, int setNo) const;

    // The set rules that decide who hears what; nothing else spells them.
    // Sends msg to client id and, for a working (odd) set, the same bytes to
    // the holder of the monitor set setNo + 1. Returns whether it was
    // addressed to anyone at all.
    bool SendWithMonitorCopy(TClientSender* server, std::uint16_t id, std::uint8_t ecrNo, std::uint8_t setNo,
                             const std::string& msg) const;
    // The set an answer of setNo carries in its header: set 13's answers go
    // under set 3 while set 3 of the ECR is held (the two are taken together).
    std::uint8_t AnswerHeaderSet(std::uint8_t ecrNo, std::uint8_t setNo) const;
    bool LineActive() const { return Table.LineActive(); }
    // The server state (settings record and counters) of the table.
    TServerState& State() const { return Table.State(); }

    // The slot operations of the request handlers. Each does nothing for an
    // ECR or set out of range.
    // Client id holds the slot, with no request in progress (a watch; the
    // request text and a kept answer stay).
    void HoldSlot(std::uint8_t ecrNo, std::uint8_t setNo, std::uint16_t id);
    // The same, and an answer kept for an earlier holder is forgotten (a take).
    void TakeSlot(std::uint8_t ecrNo, std::uint8_t setNo, std::uint16_t id);
    // Nobody holds the slot, with no request in progress (the request text
    // and a kept answer stay).
    void FreeSlot(std::uint8_t ecrNo, std::uint8_t setNo);
    // The request opCode with text is stored in the slot (ReqState 101).
    void StoreRequest(std::uint8_t ecrNo, std::uint8_t setNo, std::uint8_t opCode, const std::string& text);
    // No request stored or in progress and no kept answer (a reset); the
    // request text stays.
    void DropRequest(std::uint8_t ecrNo, std::uint8_t setNo);
    // The answer text under opCode is kept in the slot for a final result
    // (SettleKeptAnswer sends it).
    void KeepAnswer(std::uint8_t ecrNo, std::uint8_t setNo, std::uint8_t opCode, const std::string& text);

    // Checks the header (set 1..14 else 19, op 1..12 else 14, ECR 1..99 else
    // 20; each refusal echoes set, op, Spare and ECR with an empty payload),
    // answers 14 for a set and op without handler (with a copy to the holder
    // of set + 1 for sets 1..13), else calls the handler.
    void DispatchClientMsg(TClientSender* server, TPollControl* poll, std::uint16_t id, const std::string& msg);
    // WaitRes := these values (a waiting answer is overwritten); keep: the
    // answer is also kept in the slot for a final result (see AnswerWaitRes).
    void SetWaitRes(std::uint8_t setNo, std::uint8_t opCode, std::uint8_t ecrNo, const std::string& text,
                    bool keep = false);
    // The waiting answer's text becomes text (cut to 255 bytes).
    void SetWaitResText(const std::string& text);
    // The request stored in the slot went to the ECR (ReqState := 102).
    void MarkHandedOver(std::uint8_t ecrNo, std::uint8_t setNo);
    // Sends the waiting answer once, if any: header set 3 for set 13 while set
    // 3 of that ECR is held; with Keep the answer is stored in the slot
    // (AnsKept, AnsText, AnsOp) and goes out with newOp; the slot's request
    // handed over is finished (FinishHandedOver: one stored after a reset
    // stays); it goes to the holder of the set and, for an odd set, to the
    // holder of set + 1.
    void AnswerWaitRes(TClientSender* server, std::uint8_t resCode, std::uint8_t newOp);
    // Frees every slot the client holds (ECRs and sets ascending) and undoes
    // one registration per odd set freed (sets 3 and 13 held together count
    // once). WaitRes and AwaitedReply stay. Nothing for id 0.
    void ReleaseClient(TPollControl* poll, std::uint16_t id);
    // One more user of the ECR. The first puts it into the poll list (AddEcr)
    // and, when the line was idle, starts the idle pattern, ends any wait for
    // an OnLine answer that is still going on (CancelAnswer, and no reply is
    // awaited any more) and sets LineActive; a reply already handed to the
    // poll thread is not cancelled, so that it still gets its answer. A poll
    // thread that refuses the ECR is logged; the user is counted all the
    // same, so that releases stay symmetric.
    void RegisterEcr(TPollControl* poll, std::uint8_t ecrNo);
    // One user fewer (nothing at 0). The last takes the ECR out of the poll
    // list; when no ECR has users any more, LineActive := false and the idle
    // pattern stops.
    void UnregisterEcr(TPollControl* poll, std::uint8_t ecrNo);
    // Every slot free and empty, LastSeq, Users, LastBlock cleared, WaitRes and
    // AwaitedReply empty, LineActive false. The poll thread is not touched.
    void Reset();
    void SetAwaitedReply(std::uint8_t ecrNo, std::uint8_t setNo);
    void ClearAwaitedReply();
    bool AwaitsReply(std::uint8_t ecrNo, std::uint8_t setNo) const {
        return AwaitedReply_.EcrNo == ecrNo && AwaitedReply_.SetNo == setNo;
    }
    // A client's reply handed to the poll thread and not yet answered
    // (WaitRes of a reply set).
    bool ReplyHandedOver() const { return IsReplySet(WaitRes_.SetNo); }

    // What the ECR handlers record per ECR.
    // The block is the ECR's last one (a repeat): true; else it becomes the last.
    bool IsRepeatOfLastBlock(std::uint8_t ecrNo, const std::string& block);
    void ForgetLastBlock(std::uint8_t ecrNo);
    // The sequence number of the ECR's last message := seq; returns the one before.
    std::uint8_t SwapLastSeq(std::uint8_t ecrNo, std::uint8_t seq);
    // The serial number of the ECR's last answer that had one := serial;
    // returns the one before (0: none yet).
    std::int32_t SwapLastSerial(std::uint8_t ecrNo, std::int32_t serial);
    // The log of changing serial numbers (NoteEcrSerialNo): one line per
    // pair of serial numbers, then at most one a minute with a count.
    TRepeatLog& SerialNoLog() { return Table.SerialNoLog; }
    // The log of fiscal questions that find no command they accept (an idle
    // printer asks on every poll): the first line, then at most one a minute
    // with a count.
    TRepeatLog& RefusedCopLog() { return Table.RefusedCopLog; }
    // The slot's request handed over is finished (TSetDescr::FinishHandedOver).
    void FinishHandedOver(std::uint8_t ecrNo, std::uint8_t setNo);
    // Sends the answer kept in the slot with resCode (header set as in
    // AnswerHeaderSet, to the slot's holder with the monitor copy) and
    // forgets it.
    void SettleKeptAnswer(TClientSender* server, std::uint8_t ecrNo, std::uint8_t setNo, std::uint8_t resCode);

private:
    friend class TRequestTable;
    explicit TTableAccess(TRequestTable& table);
    // The slot to change (both in range).
    TSetDescr& SlotRef(int ecrNo, int setNo) {
        return Ecrs_[static_cast<std::size_t>(ecrNo)].Sets[static_cast<std::size_t>(setNo)];
    }
    TTableAccess(TRequestTable& table, std::unique_lock<std::mutex> guard);
    std::unique_lock<std::mutex> Guard;
    TRequestTable& Table;
    TEcrs& Ecrs_;
    TWaitRes& WaitRes_;
    TAwaitedReply& AwaitedReply_;
};

// server->SendData(id, msg); nothing for id 0 or a null server.
void SendToClient(TClientSender* server, std::uint16_t id, const std::string& msg);

// A request handler (request_handlers.h), called with the table locked.
using TRequestHandler = void (*)(TTableAccess& table, TClientSender* server, TPollControl* poll, std::uint16_t id,
                                 std::uint8_t setNo, std::uint8_t opCode, std::uint8_t ecrNo,
                                 const std::string& payload);
// SetHandlers[set][op], set 1..14, op 1..12; nullptr = no handler.
TRequestHandler SetHandler(int setNo, int opCode);

} // namespace pellix

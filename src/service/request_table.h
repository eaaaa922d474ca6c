// The request table: for every ECR (1..99) and set (1..14), who holds the set,
// the request stored for the ECR and the answer kept for a final result; the
// one answer that waits for the ECR exchange in progress (WaitRes); the ECR
// that waits for a client's reply (AwaitedReply); and the dispatcher of client
// messages. All of it is guarded by one table lock (TableLock()), taken before
// the socket server's connection lock and never while waiting for the poll
// thread. The lock is recursive: every operation here takes it itself, and
// callers that need several operations to be one step hold it around them.
#pragma once

#include "line/poll_control.h"
#include "service/client_sender.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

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
};

struct TEcr {
    std::array<TSetDescr, 15> Sets; // [1..14]
    std::uint8_t LastSeq = 0;
    std::uint8_t Users = 0;
    std::string LastBlock;
};

using TEcrs = std::array<TEcr, 100>; // [1..99]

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

std::recursive_mutex& TableLock();

extern TEcrs Ecrs;
extern TWaitRes WaitRes;
extern TAwaitedReply AwaitedReply;
extern std::atomic<bool> LineActive;

// Server may be null (nothing is sent); Poll may be null (nothing is registered
// with a poll thread; the user counts and LineActive are kept all the same).
// Nothing here throws to its caller (std::bad_alloc aside).

// Checks the header (set 1..14 else 19, op 1..12 else 14, ECR 1..99 else 20;
// each refusal echoes set, op, Spare and ECR with an empty payload), answers
// 14 for a set and op without handler (with a copy to the holder of set + 1
// for sets 1..13), else calls the handler. Holds the table lock throughout.
void DispatchClientMsg(TClientSender* server, TPollControl* poll, std::uint16_t id, const std::string& msg);
// server->SendData(id, msg); nothing for id 0 or a null server.
void SendToClient(TClientSender* server, std::uint16_t id, const std::string& msg);
// WaitRes := these values, Keep := false (a waiting answer is overwritten).
void SetWaitRes(std::uint8_t setNo, std::uint8_t opCode, std::uint8_t ecrNo, const std::string& text);
// Sends the waiting answer once, if any: header set 3 for set 13 while set 3
// of that ECR is held; with Keep the answer is stored in the slot (AnsKept,
// AnsText, AnsOp) and goes out with newOp; the slot's request is finished
// (ReqOp, ReqState := 0); it goes to the holder of the set and, for an odd
// set, to the holder of set + 1.
void AnswerWaitRes(TClientSender* server, std::uint8_t resCode, std::uint8_t newOp);
// Frees every slot the client holds (ECRs and sets ascending) and undoes one
// registration per odd set freed (sets 3 and 13 held together count once).
// WaitRes and AwaitedReply stay. Nothing for id 0.
void ReleaseClient(TPollControl* poll, std::uint16_t id);
// One more user of the ECR. The first puts it into the poll list (AddEcr)
// and, when the line was idle, starts the idle pattern, cancels any stale
// OnLine answer and sets LineActive. A poll thread that refuses the ECR is
// logged; the user is counted all the same, so that releases stay symmetric.
void RegisterEcr(TPollControl* poll, std::uint8_t ecrNo);
// One user fewer (nothing at 0). The last takes the ECR out of the poll list;
// when no ECR has users any more, LineActive := false and the idle pattern
// stops.
void UnregisterEcr(TPollControl* poll, std::uint8_t ecrNo);
// Every slot free and empty, LastSeq, Users, LastBlock cleared, WaitRes and
// AwaitedReply empty, LineActive false. The poll thread is not touched.
void ResetRequestTable();
void SetAwaitedReply(std::uint8_t ecrNo, std::uint8_t setNo);
void ClearAwaitedReply();

// A request handler (request_handlers.h).
using TRequestHandler = void (*)(TClientSender* server, TPollControl* poll, std::uint16_t id, std::uint8_t setNo,
                                 std::uint8_t opCode, std::uint8_t ecrNo, const std::string& payload);
// SetHandlers[set][op], set 1..14, op 1..12; nullptr = no handler.
TRequestHandler SetHandler(int setNo, int opCode);

} // namespace pellix

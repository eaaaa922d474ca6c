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

// Server may be null (nothing is sent); Poll may be null (nothing is registered).
void DispatchClientMsg(TClientSender* server, TPollControl* poll, std::uint16_t id, const std::string& msg);
void SendToClient(TClientSender* server, std::uint16_t id, const std::string& msg);
void SetWaitRes(std::uint8_t setNo, std::uint8_t opCode, std::uint8_t ecrNo, const std::string& text);
void AnswerWaitRes(TClientSender* server, std::uint8_t resCode, std::uint8_t newOp);
void ReleaseClient(TPollControl* poll, std::uint16_t id);
void RegisterEcr(TPollControl* poll, std::uint8_t ecrNo);
void UnregisterEcr(TPollControl* poll, std::uint8_t ecrNo);
void ResetRequestTable();
void SetAwaitedReply(std::uint8_t ecrNo, std::uint8_t setNo);
void ClearAwaitedReply();

// A request handler (request_handlers.h).
using TRequestHandler = void (*)(TClientSender* server, TPollControl* poll, std::uint16_t id, std::uint8_t setNo,
                                 std::uint8_t opCode, std::uint8_t ecrNo, const std::string& payload);
// SetHandlers[set][op], set 1..14, op 1..12; nullptr = no handler.
TRequestHandler SetHandler(int setNo, int opCode);

} // namespace pellix

// The request handlers. Each holds the table lock for its whole run; answers
// go out through SendToClient under it (the table lock comes before the
// socket server's lock), and the poll thread is only signalled, never waited
// for.
#include "service/request_handlers.h"

#include "base/settings_record.h"
#include "service/client_msg.h"

#include <charconv>
#include <mutex>

namespace pellix {

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// A request the dispatcher would pass: a real client, set 1..14, op 1..12,
// ECR 1..99. Handlers called with anything else do nothing.
bool ValidRequest(std::uint16_t id, std::uint8_t setNo, std::uint8_t opCode, std::uint8_t ecrNo) {
    return id != 0 && setNo >= 1 && setNo <= 14 && opCode >= 1 && opCode <= 12 && ecrNo >= 1 && ecrNo <= 99;
}

bool IsWorkingSet(std::uint8_t setNo) { return setNo % 2 == 1; }

// Answers the sender with an empty payload; working sets also send the same
// bytes to the holder of the monitor set above.
void Answer(TClientSender* server, std::uint16_t id, std::uint8_t setNo, std::uint8_t opCode, std::uint8_t ecrNo,
            std::uint8_t code) {
    const std::string msg = BuildClientMsg(setNo, opCode, 0, ecrNo, code, std::string());
    SendToClient(server, id, msg);
    if (IsWorkingSet(setNo))
        SendToClient(server, Ecrs[ecrNo].Sets[setNo + 1].ClientID, msg);
}

// Set 3 keeps its requests in set 13's slot; every other set in its own.
TSetDescr& RequestSlot(std::uint8_t ecrNo, std::uint8_t setNo) {
    return Ecrs[ecrNo].Sets[setNo == 3 ? 13 : setNo];
}

bool Holds(const TSetDescr& slot, std::uint16_t id) { return id != 0 && slot.ClientID == id; }

// The client's password is the payload's first ";"-terminated field (a
// payload without ";" is that field whole). A set password that itself
// contains ";" is matched as a prefix ending at a ";" or at the payload's end,
// so that such a password can be given at all; for every other password this
// is the same as comparing field 1 of payload + ";".
bool PasswordMatches(std::uint8_t setNo, const std::string& payload) {
    const std::string& expected = Settings.SetPasswords[setNo];
    if (expected.find(';') == std::string::npos)
        return GetField(payload + ";", 1) == expected;
    if (payload.compare(0, expected.size(), expected) != 0)
        return false;
    return payload.size() == expected.size() || payload[expected.size()] == ';';
}

bool SetIsBusy(std::uint8_t ecrNo, std::uint8_t setNo) {
    for (int other : SetConflicts(setNo))
        if (Ecrs[ecrNo].Sets[other].ClientID != 0)
            return true;
    return false;
}

// The reply "C;;" + amount with two decimals + ";;;;"; amounts outside
// 0..99.99 count as 0.
std::string AmountReplyText(const std::string& payload) {
    constexpr TCurrency MaxAmount = 9999 * CurrencyScale / 100; // 99.99
    TCurrency value = ParseCurrency(GetField(payload, 1), 0);
    if (value > MaxAmount || value < 0)
        value = 0;
    char digits[64];
    const auto res = std::to_chars(digits, digits + sizeof digits, static_cast<double>(value) / CurrencyScale,
                                   std::chars_format::fixed, 2);
    return "C;;" + std::string(digits, res.ptr) + ";;;;";
}

void HandOverReply(TClientSender* server, TPollControl* poll, std::uint16_t id, std::uint8_t setNo,
                   std::uint8_t opCode, std::uint8_t ecrNo, const std::string& text) {
    if (!Holds(Ecrs[ecrNo].Sets[setNo], id)) {
        Answer(server, id, setNo, opCode, ecrNo, rcNotHolder);
        return;
    }
    if (AwaitedReply.EcrNo != ecrNo || AwaitedReply.SetNo != setNo) {
        Answer(server, id, setNo, opCode, ecrNo, rcNoReplyAwaited);
        return;
    }
    // Recorded before the poll thread is woken: its report of the delivery
    // must find the waiting answer.
    SetWaitRes(setNo, opCode, ecrNo, text);
    ClearAwaitedReply();
    if (poll != nullptr)
        poll->SetOnlineAnswer(text);
}

} // namespace

const std::vector<int>& SetConflicts(int setNo) {
    static const std::array<std::vector<int>, 15> conflicts = {{
        {},
        {1, 3, 7},                // 1
        {2},                      // 2
        {1, 3, 7, 9, 11, 13},     // 3
        {4},                      // 4
        {5, 7},                   // 5
        {6},                      // 6
        {1, 3, 5, 7, 9, 11},      // 7
        {8},                      // 8
        {3, 7, 9},                // 9
        {10},                     // 10
        {3, 7, 11},               // 11
        {12},                     // 12
        {3, 13},                  // 13
        {14},                     // 14
    }};
    if (setNo < 1 || setNo > 14)
        return conflicts[0];
    return conflicts[static_cast<std::size_t>(setNo)];
}

void TakeSet(TClientSender* server, TPollControl* poll, std::uint16_t id, std::uint8_t setNo, std::uint8_t opCode,
             std::uint8_t ecrNo, const std::string& payload) {
    if (!ValidRequest(id, setNo, opCode, ecrNo) || !IsWorkingSet(setNo))
        return;
    Guard lock(TableLock());
    if (SetIsBusy(ecrNo, setNo)) {
        Answer(server, id, setNo, opCode, ecrNo, rcSetBusy);
        return;
    }
    if (!PasswordMatches(setNo, payload)) {
        Answer(server, id, setNo, opCode, ecrNo, rcBadPassword);
        return;
    }
    TSetDescr& slot = Ecrs[ecrNo].Sets[setNo];
    slot.ClientID = id;
    slot.ReqOp = 0;
    slot.ReqState = rsNone;
    slot.AnsKept = false;
    slot.AnsOp = 0;
    slot.AnsText.clear();
    if (setNo == 3) {
        // Set 13 comes with set 3; an answer kept there for an earlier holder
        // is not the new holder's.
        TSetDescr& slot13 = Ecrs[ecrNo].Sets[13];
        slot13.ClientID = id;
        slot13.ReqOp = 0;
        slot13.ReqState = rsNone;
        slot13.AnsKept = false;
        slot13.AnsOp = 0;
        slot13.AnsText.clear();
    }
    RegisterEcr(poll, ecrNo);
    Answer(server, id, setNo, opCode, ecrNo, rcDone);
}

void ReleaseSet(TClientSender* server, TPollControl* poll, std::uint16_t id, std::uint8_t setNo,
                std::uint8_t opCode, std::uint8_t ecrNo, const std::string& /*payload*/) {
    if (!ValidRequest(id, setNo, opCode, ecrNo) || !IsWorkingSet(setNo))
        return;
    Guard lock(TableLock());
    TEcr& ecr = Ecrs[ecrNo];
    TSetDescr& slot = ecr.Sets[setNo];
    if (!Holds(slot, id)) {
        Answer(server, id, setNo, opCode, ecrNo, rcNotHolder);
        return;
    }
    const auto freeSlot = [](TSetDescr& s) {
        s.ClientID = 0;
        s.ReqOp = 0;
        s.ReqState = rsNone;
    };
    freeSlot(slot);
    // Sets 3 and 13 taken together go together, whichever of them is named,
    // and count as one registration.
    if (setNo == 3)
        freeSlot(ecr.Sets[13]);
    else if (setNo == 13 && Holds(ecr.Sets[3], id))
        freeSlot(ecr.Sets[3]);
    UnregisterEcr(poll, ecrNo);
    Answer(server, id, setNo, opCode, ecrNo, rcDone);
}

void ResetSet(TClientSender* server, TPollControl* /*poll*/, std::uint16_t id, std::uint8_t setNo,
              std::uint8_t opCode, std::uint8_t ecrNo, const std::string& /*payload*/) {
    if (!ValidRequest(id, setNo, opCode, ecrNo))
        return;
    Guard lock(TableLock());
    TSetDescr& slot = RequestSlot(ecrNo, setNo);
    if (!Holds(slot, id)) {
        Answer(server, id, setNo, opCode, ecrNo, rcNotHolder);
        return;
    }
    slot.ReqState = rsNone;
    slot.ReqOp = 0;
    slot.AnsKept = false;
    slot.AnsText.clear();
    slot.AnsOp = 0;
    Answer(server, id, setNo, opCode, ecrNo, rcDone);
}

void StoreRequest(TClientSender* server, TPollControl* /*poll*/, std::uint16_t id, std::uint8_t setNo,
                  std::uint8_t opCode, std::uint8_t ecrNo, const std::string& payload) {
    if (!ValidRequest(id, setNo, opCode, ecrNo))
        return;
    Guard lock(TableLock());
    TSetDescr& slot = RequestSlot(ecrNo, setNo);
    if (!Holds(slot, id)) {
        Answer(server, id, setNo, opCode, ecrNo, rcNotHolder);
        return;
    }
    if (slot.ReqOp != 0) {
        Answer(server, id, setNo, opCode, ecrNo, rcRequestPending);
        return;
    }
    slot.ReqOp = opCode;
    slot.ReqState = rsStored;
    slot.ReqText = ShortStr(payload);
}

void QueryState(TClientSender* server, TPollControl* /*poll*/, std::uint16_t id, std::uint8_t setNo,
                std::uint8_t opCode, std::uint8_t ecrNo, const std::string& /*payload*/) {
    if (!ValidRequest(id, setNo, opCode, ecrNo))
        return;
    Guard lock(TableLock());
    const TSetDescr& slot = RequestSlot(ecrNo, setNo);
    if (!Holds(slot, id)) {
        Answer(server, id, setNo, opCode, ecrNo, rcNotHolder);
        return;
    }
    Answer(server, id, setNo, opCode, ecrNo, slot.ReqState);
}

void SendReply(TClientSender* server, TPollControl* poll, std::uint16_t id, std::uint8_t setNo, std::uint8_t opCode,
               std::uint8_t ecrNo, const std::string& payload) {
    if (!ValidRequest(id, setNo, opCode, ecrNo))
        return;
    Guard lock(TableLock());
    HandOverReply(server, poll, id, setNo, opCode, ecrNo, ShortStr(payload));
}

void SendReplyAmount(TClientSender* server, TPollControl* poll, std::uint16_t id, std::uint8_t setNo,
                     std::uint8_t opCode, std::uint8_t ecrNo, const std::string& payload) {
    if (!ValidRequest(id, setNo, opCode, ecrNo))
        return;
    Guard lock(TableLock());
    HandOverReply(server, poll, id, setNo, opCode, ecrNo, AmountReplyText(payload));
}

void DeclineReply(TClientSender* server, TPollControl* poll, std::uint16_t id, std::uint8_t setNo,
                  std::uint8_t opCode, std::uint8_t ecrNo, const std::string& /*payload*/) {
    if (!ValidRequest(id, setNo, opCode, ecrNo))
        return;
    Guard lock(TableLock());
    if (!Holds(Ecrs[ecrNo].Sets[setNo], id)) {
        Answer(server, id, setNo, opCode, ecrNo, rcNotHolder);
        return;
    }
    if (AwaitedReply.EcrNo != ecrNo || AwaitedReply.SetNo != setNo) {
        Answer(server, id, setNo, opCode, ecrNo, rcNoReplyAwaited);
        return;
    }
    if (poll != nullptr)
        poll->CancelAnswer();
    ClearAwaitedReply();
    Answer(server, id, setNo, opCode, ecrNo, rcDone);
}

void WatchSet(TClientSender* server, TPollControl* /*poll*/, std::uint16_t id, std::uint8_t setNo,
              std::uint8_t opCode, std::uint8_t ecrNo, const std::string& payload) {
    if (!ValidRequest(id, setNo, opCode, ecrNo) || IsWorkingSet(setNo))
        return;
    Guard lock(TableLock());
    if (SetIsBusy(ecrNo, setNo)) {
        Answer(server, id, setNo, opCode, ecrNo, rcSetBusy);
        return;
    }
    if (!PasswordMatches(setNo, payload)) {
        Answer(server, id, setNo, opCode, ecrNo, rcBadPassword);
        return;
    }
    Answer(server, id, setNo, opCode, ecrNo, rcDone);
    TSetDescr& slot = Ecrs[ecrNo].Sets[setNo];
    slot.ClientID = id;
    slot.ReqOp = 0;
    slot.ReqState = rsNone;
}

void UnwatchSet(TClientSender* server, TPollControl* /*poll*/, std::uint16_t id, std::uint8_t setNo,
                std::uint8_t opCode, std::uint8_t ecrNo, const std::string& /*payload*/) {
    if (!ValidRequest(id, setNo, opCode, ecrNo) || IsWorkingSet(setNo))
        return;
    Guard lock(TableLock());
    TSetDescr& slot = Ecrs[ecrNo].Sets[setNo];
    if (!Holds(slot, id)) {
        Answer(server, id, setNo, opCode, ecrNo, rcNotHolder);
        return;
    }
    slot.ClientID = 0;
    slot.ReqOp = 0;
    slot.ReqState = rsNone;
    Answer(server, id, setNo, opCode, ecrNo, rcDone);
}

} // namespace pellix

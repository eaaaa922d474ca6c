// The request handlers. Each runs with the table locked by the dispatcher;
// answers go out through SendToClient under it (the table lock comes before
// the socket server's lock), and the poll thread is only signalled, never
// waited for.
#include "service/request_handlers.h"

#include "base/settings_record.h"
#include "line/line_frames.h"
#include "service/client_msg.h"

#include <optional>

namespace pellix {

namespace {

// A request the dispatcher would pass: a real client, set 1..14, op 1..12,
// ECR 1..99. Handlers called with anything else do nothing.
bool ValidRequest(std::uint16_t id, std::uint8_t setNo, std::uint8_t opCode, std::uint8_t ecrNo) {
    return id != 0 && ValidSet(setNo) && opCode >= opFirstRequest && opCode <= opLastRequest && ValidEcr(ecrNo);
}

bool IsWorkingSet(std::uint8_t setNo) { return setNo % 2 == 1; }

// Answers the sender with an empty payload; working sets also send the same
// bytes to the holder of the monitor set above.
void Answer(TTableAccess& table, TClientSender* server, std::uint16_t id, std::uint8_t setNo, std::uint8_t opCode,
            std::uint8_t ecrNo, std::uint8_t code) {
    table.SendWithMonitorCopy(server, id, ecrNo, setNo, BuildClientMsg(setNo, opCode, 0, ecrNo, code, std::string()));
}

// Set 3 keeps its requests in set 13's slot; every other set in its own.
std::uint8_t RequestSet(std::uint8_t setNo) { return setNo == 3 ? 13 : setNo; }

bool Holds(const TSetDescr& slot, std::uint16_t id) { return id != 0 && slot.ClientID == id; }

// The client's password is the payload's first ";"-terminated field (a
// payload without ";" is that field whole). A set password that itself
// contains ";" is matched as a prefix ending at a ";" or at the payload's end,
// so that such a password can be given at all; for every other password this
// is the same as comparing field 1 of payload + ";".
bool PasswordMatches(const TTableAccess& table, std::uint8_t setNo, const std::string& payload) {
    const std::string& expected = table.State().Settings.SetPasswords[setNo];
    if (expected.find(';') == std::string::npos)
        return GetField(payload + ";", 1) == expected;
    if (payload.compare(0, expected.size(), expected) != 0)
        return false;
    return payload.size() == expected.size() || payload[expected.size()] == ';';
}

bool SetIsBusy(TTableAccess& table, std::uint8_t ecrNo, std::uint8_t setNo) {
    for (int other : SetConflicts(setNo))
        if (table.HolderOf(ecrNo, other) != 0)
            return true;
    return false;
}

// The reply "C;;" + amount with two decimals + ";;;;" for an amount of
// 0..99.99 in field 1 of the payload (terminated by ";"); nothing for a field
// that is not such an amount. The four decimals are rounded to two in decimal,
// half away from zero as when the amount is read (0.125 and 0.135 both go up).
std::optional<std::string> AmountReplyText(const std::string& payload) {
    constexpr TCurrency MaxAmount = 9999 * CurrencyScale / 100; // 99.99
    constexpr TCurrency NotRead = -1;                           // below every amount taken
    const TCurrency value = ParseCurrency(GetField(payload, 1), NotRead);
    if (value < 0 || value > MaxAmount)
        return std::nullopt;
    constexpr TCurrency PerCent = CurrencyScale / 100;
    const TCurrency cents = (value + PerCent / 2) / PerCent;
    const TCurrency fraction = cents % 100;
    return "C;;" + std::to_string(cents / 100) + (fraction < 10 ? ".0" : ".") + std::to_string(fraction) + ";;;;";
}

// The longest text one block to the ECR carries whole at the configured
// line speed.
std::size_t MaxBlockText(const TTableAccess& table) { return MaxBlockTextAt(table.State().Settings.ComSpeed); }

// The bytes the ECR handlers put before a stored request's text in the
// command they send: set 5 the operation's letter; sets 3 and 13 at most a
// kind and ";" ("L;", "X;", "E;", "C;", "I;"), for the commands whose text
// is sent at all. Empty: the text does not go to the ECR.
std::optional<std::size_t> StoredTextPrefix(std::uint8_t setNo, std::uint8_t opCode) {
    if (setNo == 5)
        return 1;
    switch (opCode) {
    case copSell:
    case copPrint:
    case copEnd:
    case copReceiptC:
    case copReceiptI:
        return 2;
    default:
        return std::nullopt;
    }
}

// The holder test and the test that the ECR waits for a reply of the set; a
// refusal is answered (4 or 6) and gives false.
bool MayReply(TTableAccess& table, TClientSender* server, std::uint16_t id, std::uint8_t setNo, std::uint8_t opCode,
              std::uint8_t ecrNo) {
    if (!Holds(table.Slot(ecrNo, setNo), id)) {
        Answer(table, server, id, setNo, opCode, ecrNo, rcNotHolder);
        return false;
    }
    if (!table.AwaitsReply(ecrNo, setNo)) {
        Answer(table, server, id, setNo, opCode, ecrNo, rcNoReplyAwaited);
        return false;
    }
    return true;
}

// The reply becomes the ECR's online answer (after MayReply); one that a
// block cannot carry whole would reach the ECR cut and is refused instead.
void HandOverReply(TTableAccess& table, TClientSender* server, TPollControl* poll, std::uint16_t id, std::uint8_t setNo,
                   std::uint8_t opCode, std::uint8_t ecrNo, const std::string& text) {
    if (text.size() > MaxBlockText(table)) {
        Answer(table, server, id, setNo, opCode, ecrNo, rcTooLong);
        return;
    }
    // Recorded before the poll thread is woken: its report of the delivery
    // (or of the end of its wait) must find the waiting answer.
    table.SetWaitRes(setNo, opCode, ecrNo, text);
    table.ClearAwaitedReply();
    if (poll != nullptr)
        poll->SetOnlineAnswer(text);
}

} // namespace

const std::vector<int>& SetConflicts(int setNo) {
    static const std::array<std::vector<int>, 15> conflicts = {{
        {},
        {1, 3, 7},            // 1
        {2},                  // 2
        {1, 3, 7, 9, 11, 13}, // 3
        {4},                  // 4
        {5, 7},               // 5
        {6},                  // 6
        {1, 3, 5, 7, 9, 11},  // 7
        {8},                  // 8
        {3, 7, 9},            // 9
        {10},                 // 10
        {3, 7, 11},           // 11
        {12},                 // 12
        {3, 13},              // 13
        {14},                 // 14
    }};
    if (setNo < 1 || setNo > 14)
        return conflicts[0];
    return conflicts[static_cast<std::size_t>(setNo)];
}

void TakeSet(TTableAccess& table, TClientSender* server, TPollControl* poll, std::uint16_t id, std::uint8_t setNo,
             std::uint8_t opCode, std::uint8_t ecrNo, const std::string& payload) {
    if (!ValidRequest(id, setNo, opCode, ecrNo) || !IsWorkingSet(setNo))
        return;
    if (SetIsBusy(table, ecrNo, setNo)) {
        Answer(table, server, id, setNo, opCode, ecrNo, rcSetBusy);
        return;
    }
    if (server && !server->PasswordCheckDue(id))
        return; // comes again when its check is due
    const bool right = PasswordMatches(table, setNo, payload);
    if (server)
        server->PasswordChecked(id, right);
    if (!right) {
        Answer(table, server, id, setNo, opCode, ecrNo, rcBadPassword);
        return;
    }
    table.TakeSlot(ecrNo, setNo, id);
    // Set 13 comes with set 3; an answer kept there for an earlier holder is
    // not the new holder's (as when set 13 itself is taken).
    if (setNo == 3)
        table.TakeSlot(ecrNo, 13, id);
    table.RegisterEcr(poll, ecrNo);
    Answer(table, server, id, setNo, opCode, ecrNo, rcDone);
}

void ReleaseSet(TTableAccess& table, TClientSender* server, TPollControl* poll, std::uint16_t id, std::uint8_t setNo,
                std::uint8_t opCode, std::uint8_t ecrNo, const std::string& /*payload*/) {
    if (!ValidRequest(id, setNo, opCode, ecrNo) || !IsWorkingSet(setNo))
        return;
    if (!Holds(table.Slot(ecrNo, setNo), id)) {
        Answer(table, server, id, setNo, opCode, ecrNo, rcNotHolder);
        return;
    }
    table.FreeSlot(ecrNo, setNo);
    // Sets 3 and 13 taken together go together, whichever of them is named,
    // and count as one registration: set 3 without set 13 could store no
    // request and would hold the ECR without keeping it polled.
    if (setNo == 3)
        table.FreeSlot(ecrNo, 13);
    else if (setNo == 13 && Holds(table.Slot(ecrNo, 3), id))
        table.FreeSlot(ecrNo, 3);
    table.UnregisterEcr(poll, ecrNo);
    Answer(table, server, id, setNo, opCode, ecrNo, rcDone);
}

void ResetSet(TTableAccess& table, TClientSender* server, TPollControl* /*poll*/, std::uint16_t id, std::uint8_t setNo,
              std::uint8_t opCode, std::uint8_t ecrNo, const std::string& /*payload*/) {
    if (!ValidRequest(id, setNo, opCode, ecrNo))
        return;
    if (!Holds(table.Slot(ecrNo, RequestSet(setNo)), id)) {
        Answer(table, server, id, setNo, opCode, ecrNo, rcNotHolder);
        return;
    }
    table.DropRequest(ecrNo, RequestSet(setNo));
    Answer(table, server, id, setNo, opCode, ecrNo, rcDone);
}

void StoreRequest(TTableAccess& table, TClientSender* server, TPollControl* /*poll*/, std::uint16_t id,
                  std::uint8_t setNo, std::uint8_t opCode, std::uint8_t ecrNo, const std::string& payload) {
    if (!ValidRequest(id, setNo, opCode, ecrNo))
        return;
    const TSetDescr& slot = table.Slot(ecrNo, RequestSet(setNo));
    if (!Holds(slot, id)) {
        Answer(table, server, id, setNo, opCode, ecrNo, rcNotHolder);
        return;
    }
    if (slot.ReqOp != 0) {
        Answer(table, server, id, setNo, opCode, ecrNo, rcRequestPending);
        return;
    }
    std::string text = ShortStr(payload);
    // A command that one block cannot carry whole would reach the ECR cut,
    // and never whole: it is not stored.
    const std::optional<std::size_t> prefix = StoredTextPrefix(setNo, opCode);
    if (prefix && *prefix + text.size() > MaxBlockText(table)) {
        Answer(table, server, id, setNo, opCode, ecrNo, rcTooLong);
        return;
    }
    table.StoreRequest(ecrNo, RequestSet(setNo), opCode, text);
}

void QueryState(TTableAccess& table, TClientSender* server, TPollControl* /*poll*/, std::uint16_t id,
                std::uint8_t setNo, std::uint8_t opCode, std::uint8_t ecrNo, const std::string& /*payload*/) {
    if (!ValidRequest(id, setNo, opCode, ecrNo))
        return;
    const TSetDescr& slot = table.Slot(ecrNo, RequestSet(setNo));
    if (!Holds(slot, id)) {
        Answer(table, server, id, setNo, opCode, ecrNo, rcNotHolder);
        return;
    }
    Answer(table, server, id, setNo, opCode, ecrNo, slot.ReqState);
}

void SendReply(TTableAccess& table, TClientSender* server, TPollControl* poll, std::uint16_t id, std::uint8_t setNo,
               std::uint8_t opCode, std::uint8_t ecrNo, const std::string& payload) {
    if (!ValidRequest(id, setNo, opCode, ecrNo))
        return;
    if (MayReply(table, server, id, setNo, opCode, ecrNo))
        HandOverReply(table, server, poll, id, setNo, opCode, ecrNo, ShortStr(payload));
}

void SendReplyAmount(TTableAccess& table, TClientSender* server, TPollControl* poll, std::uint16_t id,
                     std::uint8_t setNo, std::uint8_t opCode, std::uint8_t ecrNo, const std::string& payload) {
    if (!ValidRequest(id, setNo, opCode, ecrNo))
        return;
    if (!MayReply(table, server, id, setNo, opCode, ecrNo))
        return;
    // An amount that cannot be read is refused at once; the ECR still waits
    // for a reply, which the client may send again.
    const std::optional<std::string> text = AmountReplyText(payload);
    if (!text) {
        Answer(table, server, id, setNo, opCode, ecrNo, rcBadData);
        return;
    }
    HandOverReply(table, server, poll, id, setNo, opCode, ecrNo, *text);
}

void DeclineReply(TTableAccess& table, TClientSender* server, TPollControl* poll, std::uint16_t id, std::uint8_t setNo,
                  std::uint8_t opCode, std::uint8_t ecrNo, const std::string& /*payload*/) {
    if (!ValidRequest(id, setNo, opCode, ecrNo))
        return;
    if (!Holds(table.Slot(ecrNo, setNo), id)) {
        Answer(table, server, id, setNo, opCode, ecrNo, rcNotHolder);
        return;
    }
    if (!table.AwaitsReply(ecrNo, setNo)) {
        Answer(table, server, id, setNo, opCode, ecrNo, rcNoReplyAwaited);
        return;
    }
    if (poll != nullptr)
        poll->CancelAnswer();
    table.ClearAwaitedReply();
    Answer(table, server, id, setNo, opCode, ecrNo, rcDone);
}

void WatchSet(TTableAccess& table, TClientSender* server, TPollControl* /*poll*/, std::uint16_t id, std::uint8_t setNo,
              std::uint8_t opCode, std::uint8_t ecrNo, const std::string& payload) {
    if (!ValidRequest(id, setNo, opCode, ecrNo) || IsWorkingSet(setNo))
        return;
    if (SetIsBusy(table, ecrNo, setNo)) {
        Answer(table, server, id, setNo, opCode, ecrNo, rcSetBusy);
        return;
    }
    if (server && !server->PasswordCheckDue(id))
        return; // comes again when its check is due
    const bool right = PasswordMatches(table, setNo, payload);
    if (server)
        server->PasswordChecked(id, right);
    if (!right) {
        Answer(table, server, id, setNo, opCode, ecrNo, rcBadPassword);
        return;
    }
    Answer(table, server, id, setNo, opCode, ecrNo, rcDone);
    table.HoldSlot(ecrNo, setNo, id);
}

void UnwatchSet(TTableAccess& table, TClientSender* server, TPollControl* /*poll*/, std::uint16_t id,
                std::uint8_t setNo, std::uint8_t opCode, std::uint8_t ecrNo, const std::string& /*payload*/) {
    if (!ValidRequest(id, setNo, opCode, ecrNo) || IsWorkingSet(setNo))
        return;
    if (!Holds(table.Slot(ecrNo, setNo), id)) {
        Answer(table, server, id, setNo, opCode, ecrNo, rcNotHolder);
        return;
    }
    table.FreeSlot(ecrNo, setNo);
    Answer(table, server, id, setNo, opCode, ecrNo, rcDone);
}

} // namespace pellix

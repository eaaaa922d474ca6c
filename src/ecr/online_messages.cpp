#include "ecr/online_messages.h"

#include "base/event_log.h"
#include "base/settings_record.h"
#include "ecr/counters.h"
#include "ecr/fiscal_requests.h"
#include "line/repeat_log.h"
#include "service/client_msg.h"
#include "service/request_table.h"

#include <algorithm>
#include <limits>

namespace pellix {

namespace {

constexpr std::uint8_t ModeTicksOnMessage = 15;
constexpr std::uint8_t NotConfirmed = 22;
constexpr char PointSeparator = '0'; // ParseAmount: read with "." only

// Sends msg to the holder of setNo and to the holder of its monitor set.
void SendToSetAndMonitor(TTableAccess& table, TEcrOutcome& out, std::uint8_t setNo, std::uint8_t ecrNo,
                         const std::string& msg) {
    table.SendWithMonitorCopy(&out.Messages, table.HolderOf(ecrNo, setNo), ecrNo, setNo, msg);
}

void AppendLineAndDoc(TServerState& state, std::string& text, std::uint8_t ecrNo) {
    const std::uint16_t line = NextLineNo(state, ecrNo);
    const std::uint32_t doc = CurrentDocNo(state, ecrNo);
    text = ShortStr(text + std::to_string(line) + ";" + std::to_string(doc) + ";");
}

// Field n cut out, made "0" when empty, and put back.
void NormaliseField(std::string& text, int n) {
    std::string value = CutField(text, n);
    if (value.empty())
        value = "0";
    InsertField(text, value, n);
}

void SetMode(TServerState& server, std::uint8_t ecrNo, TEcrMode mode) {
    TEcrState& state = server.Settings.EcrState[ecrNo];
    state.Mode.store(mode);
    state.ModeTicks.store(ModeTicksOnMessage);
}

// Kinds "0", "B", "F": a notification with line and document numbers.
void RelayNotice(TTableAccess& table, TEcrOutcome& out, std::uint8_t ecrNo, std::string& text, std::uint8_t opCode) {
    if (!IsRepeatedBlock(table, ecrNo, text)) {
        AppendLineAndDoc(table.State(), text, ecrNo);
        table.ClearAwaitedReply();
        NotifyClients(table, out, 1, opCode, text, ecrNo);
    }
}

// Kind "2": a notification whose amount (field 5) gets its decimal point.
void RelayAmountNotice(TTableAccess& table, TEcrOutcome& out, std::uint8_t ecrNo, std::string& text) {
    NormaliseField(text, 3);
    if (!IsRepeatedBlock(table, ecrNo, text)) {
        AppendLineAndDoc(table.State(), text, ecrNo);
        table.ClearAwaitedReply();
        const std::string amount = CutField(text, 5);
        InsertField(text, InsertDecimalPoint(amount, 2), 5);
        NotifyClients(table, out, 1, 0x86, text, ecrNo);
    }
}

// Kind "3": the end of a document.
void RelayDocumentEnd(TTableAccess& table, TEcrOutcome& out, std::uint8_t ecrNo, std::string& text) {
    if (IsRepeatedBlock(table, ecrNo, text))
        return;
    std::string subKind = CutField(text, 3);
    if (subKind.empty())
        subKind = "0";
    text = ShortStr(text + std::to_string(NextLineNo(table.State(), ecrNo)) + ";");
    table.ClearAwaitedReply();

    switch (subKind[0]) {
    case '0':
    case '1':
    case '2':
    case '3': {
        InsertField(text, subKind, 3);
        const double a = ParseAmount(GetField(text, 19), PointSeparator, 0);
        const double b = ParseAmount(GetField(text, 10), PointSeparator, 0);
        const bool closing = a == 0 || a >= b;
        const std::uint32_t doc = closing ? CloseDocument(table.State(), ecrNo) : CurrentDocNo(table.State(), ecrNo);
        text = ShortStr(text + std::to_string(doc) + ";");
        std::uint8_t opCode;
        if (GetField(text, 5).empty()) {
            CutField(text, 6);
            CutField(text, 6);
            opCode = closing ? 0x88 : 0x87;
        } else if (!GetField(text, 6).empty()) {
            opCode = closing ? 0x8B : 0x8A;
        } else {
            CutField(text, 6);
            CutField(text, 6);
            opCode = closing ? 0x8D : 0x8C;
        }
        NotifyClients(table, out, 1, opCode, text, ecrNo);
        break;
    }
    case '4':
    case '5':
    case '6': {
        static constexpr std::uint8_t OpCodes[] = {0x89, 0x8E, 0x8F};
        text = ShortStr(text + std::to_string(CloseDocument(table.State(), ecrNo)) + ";");
        NotifyClients(table, out, 1, OpCodes[subKind[0] - '4'], text, ecrNo);
        break;
    }
    default: // the line number is taken all the same; nothing is relayed
        break;
    }
}

// Kinds "8", "9", "D", "E": a question to set 9 with an amount (field 5)
// whose decimal point is removed.
void AskAmount(TTableAccess& table, TEcrOutcome& out, std::uint8_t ecrNo, std::string& text, std::uint8_t opCode) {
    table.SetAwaitedReply(ecrNo, 9);
    NormaliseField(text, 4);
    const std::string amount = CutField(text, 5);
    InsertField(text, RemoveDecimalPoint(amount), 5);
    AskClients(table, out, 9, opCode, text, ecrNo);
}

// Kind "C": a question to set 1 whose operation code tells the amount's sign;
// the amount itself is not relayed.
void AskSigned(TTableAccess& table, TEcrOutcome& out, std::uint8_t ecrNo, std::string& text) {
    table.SetAwaitedReply(ecrNo, 1);
    NormaliseField(text, 3);
    NormaliseField(text, 4);
    const double amount = ParseAmount(InsertDecimalPoint(CutField(text, 5), 2), PointSeparator, 0);
    AskClients(table, out, 1, amount >= 0 ? 0x91 : 0x90, text, ecrNo);
}

// The message's sequence number (field 2): answers kept since the ECR's
// previous message are confirmed when it follows that one, refused otherwise.
void ConfirmKeptAnswers(TTableAccess& table, TEcrOutcome& out, std::uint8_t ecrNo, std::string& text) {
    std::string seqField = CutField(text, 2);
    if (seqField.empty())
        seqField = "0";
    std::int64_t seq = 0;
    ParseFieldInt(seqField, seq);
    const bool seqInRange = seq >= 0 && seq <= 255;
    const std::uint8_t lastSeq = seqInRange ? static_cast<std::uint8_t>(seq) : 0;
    const std::uint8_t previousSeq = table.SwapLastSeq(ecrNo, lastSeq);
    InsertField(text, seqField, 2);
    const bool follows = seqInRange && lastSeq == (previousSeq + 1) % 10;
    for (std::uint8_t setNo = 1; setNo <= SetCount; ++setNo)
        if (table.Slot(ecrNo, setNo).AnsKept)
            CompleteKeptAnswer(table, out, setNo, ecrNo, follows ? 0 : NotConfirmed);
}

// Relays or asks according to the message's kind (one of 0..9, A..F).
void RelayByKind(TTableAccess& table, TEcrOutcome& out, std::uint8_t ecrNo, char kind, std::string& text) {
    switch (kind) {
    case '0':
        RelayNotice(table, out, ecrNo, text, 0x80);
        break;
    case '1':
        table.SetAwaitedReply(ecrNo, 1);
        AskClients(table, out, 1, 0x81, text, ecrNo);
        break;
    case '2':
        RelayAmountNotice(table, out, ecrNo, text);
        break;
    case '3':
        RelayDocumentEnd(table, out, ecrNo, text);
        break;
    case '4':
        table.SetAwaitedReply(ecrNo, 11);
        CutField(text, 4);
        CutField(text, 4);
        AskClients(table, out, 11, 0x80, text, ecrNo);
        break;
    case '5':
        AskFPSell(table, out, ecrNo, text);
        break;
    case '6':
        AskFPPrint(table, out, ecrNo, text);
        break;
    case '7':
        table.SetAwaitedReply(ecrNo, 1);
        AskClients(table, out, 1, 0x84, text, ecrNo);
        break;
    case '8':
        AskAmount(table, out, ecrNo, text, 0x80);
        break;
    case '9':
        AskAmount(table, out, ecrNo, text, 0x81);
        break;
    case 'A':
        AskRec(table, out, ecrNo, text);
        break;
    case 'B':
        RelayNotice(table, out, ecrNo, text, 0x82);
        break;
    case 'C':
        AskSigned(table, out, ecrNo, text);
        break;
    case 'D':
        AskAmount(table, out, ecrNo, text, 0x82);
        break;
    case 'E':
        AskAmount(table, out, ecrNo, text, 0x83);
        break;
    case 'F':
        RelayNotice(table, out, ecrNo, text, 0x85);
        break;
    default:
        break;
    }
}

} // namespace

bool ParseFieldInt(const std::string& text, std::int64_t& value) {
    value = 0;
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size())
        return false;
    constexpr std::int64_t Limit = std::numeric_limits<std::int64_t>::max() / 10 - 1;
    std::int64_t v = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return false;
        if (v < Limit)
            v = v * 10 + (c - '0');
    }
    value = negative ? -v : v;
    return true;
}

std::int32_t SerialNoOf(const std::string& msg) {
    std::int64_t v = 0;
    if (!ParseFieldInt(GetField(msg, 1), v) || v < std::numeric_limits<std::int32_t>::min() ||
        v > std::numeric_limits<std::int32_t>::max())
        return 0;
    return static_cast<std::int32_t>(v);
}

void NoteEcrSerialNo(TTableAccess& table, std::uint8_t ecrNo, std::int32_t serial) {
    if (!ValidEcr(ecrNo))
        return;
    table.State().Settings.EcrState[ecrNo].SerialNo.store(serial);
    // One text per pair, whichever came first: twins that take turns make
    // one line and its counts; a count still owed is written with a later
    // answer of any ECR.
    TRepeatLog& repeats = table.SerialNoLog();
    repeats.WriteDue();
    if (serial == 0)
        return;
    const std::int32_t last = table.SwapLastSerial(ecrNo, serial);
    if (last != 0 && last != serial) {
        const std::int32_t a = std::min(last, serial), b = std::max(last, serial);
        repeats.Write("Two ECRs may share number " + std::to_string(ecrNo) + ": its answers change between serial " +
                      "numbers " + std::to_string(a) + " and " + std::to_string(b) +
                      " (the messages of one of them are lost; give each ECR a number of its own)");
    }
}

TEcrOutcome HandleOnlineMessage(TTableAccess& table, std::uint8_t ecrNo, const std::string& msg) {
    TEcrOutcome out(table);
    if (!ValidEcr(ecrNo))
        return out;
    std::string text = ShortStr(msg);

    NoteEcrSerialNo(table, ecrNo, SerialNoOf(text));
    // A storm of refused fiscal questions that has ended still gets its count.
    table.RefusedCopLog().WriteDue();

    ConfirmKeptAnswers(table, out, ecrNo, text);

    const std::string kindField = CutField(text, 3);
    const char kind = kindField.empty() ? '0' : kindField[0];

    const bool known = (kind >= '0' && kind <= '9') || (kind >= 'A' && kind <= 'F');
    if (!known) {
        WriteLog("Unknown message from ECR " + std::to_string(ecrNo) + "  Block:" + EcrTextForLog(text));
        table.ClearAwaitedReply();
        return out;
    }
    SetMode(table.State(), ecrNo, kind == '5' || kind == '6' ? emPrn : emOnLine);
    out.Kind = kind;

    RelayByKind(table, out, ecrNo, kind, text);
    return out;
}

bool IsRepeatedBlock(TTableAccess& table, std::uint8_t ecrNo, const std::string& text) {
    if (!ValidEcr(ecrNo))
        return false;
    if (table.IsRepeatOfLastBlock(ecrNo, text)) {
        WriteLog("Repeated block: " + EcrTextForLog(text));
        return true;
    }
    return false;
}

void CompleteKeptAnswer(TTableAccess& table, TEcrOutcome& out, std::uint8_t setNo, std::uint8_t ecrNo,
                        std::uint8_t resCode) {
    table.SettleKeptAnswer(&out.Messages, ecrNo, setNo, resCode);
}

void NotifyClients(TTableAccess& table, TEcrOutcome& out, std::uint8_t setNo, std::uint8_t opCode,
                   const std::string& text, std::uint8_t ecrNo) {
    if (!ValidEcr(ecrNo) || !ValidSet(setNo))
        return;
    const std::string msg = BuildClientMsg(setNo, opCode, 0, ecrNo, 0, text);
    const bool monitored = setNo % 2 == 1 && table.HolderOf(ecrNo, setNo + 1) != 0;
    if (table.HolderOf(ecrNo, setNo) == 0 && !monitored)
        out.Unheard.push_back(msg);
    SendToSetAndMonitor(table, out, setNo, ecrNo, msg);
}

void AskClients(TTableAccess& table, TEcrOutcome& out, std::uint8_t setNo, std::uint8_t opCode, std::string text,
                std::uint8_t ecrNo) {
    if (table.HolderOf(ecrNo, setNo) == 0) {
        table.ClearAwaitedReply();
        return;
    }
    AppendLineAndDoc(table.State(), text, ecrNo);
    SendToSetAndMonitor(table, out, setNo, ecrNo, BuildClientMsg(setNo, opCode, 0, ecrNo, 0, text));
    // The ECR now waits for the client's reply (or the poll thread's time-out).
    out.Decision = TLineDecision::AwaitReply();
}

} // namespace pellix

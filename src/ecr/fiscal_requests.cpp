#include "ecr/fiscal_requests.h"

#include "base/settings_record.h"
#include "ecr/counters.h"
#include "ecr/online_messages.h"
#include "line/repeat_log.h"
#include "service/client_msg.h"
#include "service/request_table.h"

#include <cstdio>

namespace pellix {

namespace {

constexpr std::uint8_t FiscalSet = 13;

enum class TLineTake { Next, Peek };
enum class TDocTake { Current, Close };

// How an accepted command is handed to the ECR.
struct THandOver {
    std::string Answer; // online answer to the ECR
    TLineTake Line = TLineTake::Next;
    TDocTake Doc = TDocTake::Current;
    bool Keep = true;
};

// Line number first, then the document number: a line taken just before a
// close belongs to the closed document.
std::string TakeNumbers(TServerState& state, std::uint8_t ecrNo, TLineTake line, TDocTake doc) {
    const std::uint16_t lineNo = line == TLineTake::Next ? NextLineNo(state, ecrNo) : PeekLineNo(state, ecrNo);
    const std::uint32_t docNo = doc == TDocTake::Close ? CloseDocument(state, ecrNo) : CurrentDocNo(state, ecrNo);
    return std::to_string(lineNo) + ";" + std::to_string(docNo) + ";";
}

// Prepares the client's answer, answers the ECR and marks the command as
// handed over. clientText gets the numbers appended.
void HandOver(TTableAccess& table, TEcrOutcome& out, std::uint8_t ecrNo, std::uint8_t cop,
              const std::string& clientText, const THandOver& h) {
    table.SetWaitRes(FiscalSet, cop, ecrNo, ShortStr(clientText), h.Keep);
    out.Decision = TLineDecision::Answer(ShortStr(h.Answer));
    out.Reply = TEcrReply{table.AnswerHeaderSet(ecrNo, FiscalSet), out.Decision.Text};
    table.MarkHandedOver(ecrNo, FiscalSet);
}

// The client text of every accepted command but AskRec COP 12: the command,
// the ECR's serial and sequence numbers as sent, line and document numbers.
void HandOverCommand(TTableAccess& table, TEcrOutcome& out, std::uint8_t ecrNo, std::uint8_t cop,
                     const std::string& msg, const THandOver& h) {
    const std::string reqText = table.Slot(ecrNo, FiscalSet).ReqText;
    const std::string numbers = TakeNumbers(table.State(), ecrNo, h.Line, h.Doc);
    HandOver(table, out, ecrNo, cop, reqText + GetField(msg, 1) + ";" + GetField(msg, 2) + ";" + numbers, h);
}

// An idle printer asks on every poll while nothing is stored: the table's
// repeat log writes the first line and then at most one a minute with a count.
void RefuseCop(TTableAccess& table, const char* asker, std::uint8_t cop) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned>(cop));
    TRepeatLog& repeats = table.RefusedCopLog();
    repeats.WriteDue();
    repeats.Write(std::string(asker) + ": Unknown COP: $" + hex);
}

} // namespace

void AskFPSell(TTableAccess& table, TEcrOutcome& out, std::uint8_t ecrNo, const std::string& msg) {
    if (!ValidEcr(ecrNo))
        return;
    const TSetDescr& slot = table.Slot(ecrNo, FiscalSet);
    switch (slot.ReqOp) {
    case 4:
        HandOverCommand(table, out, ecrNo, 4, msg, {slot.ReqText, TLineTake::Next, TDocTake::Current, true});
        break;
    case 6:
        HandOverCommand(table, out, ecrNo, 6, msg, {"0;;;;;;2;0;0;", TLineTake::Next, TDocTake::Close, true});
        break;
    default:
        RefuseCop(table, "AskFPSell", slot.ReqOp);
        break;
    }
}

void AskFPPrint(TTableAccess& table, TEcrOutcome& out, std::uint8_t ecrNo, const std::string& msg) {
    if (!ValidEcr(ecrNo))
        return;
    const TSetDescr& slot = table.Slot(ecrNo, FiscalSet);
    if (slot.ReqOp == 5)
        HandOverCommand(table, out, ecrNo, 5, msg, {slot.ReqText, TLineTake::Next, TDocTake::Current, true});
    else
        RefuseCop(table, "AskFPPrint", slot.ReqOp);
}

void AskRec(TTableAccess& table, TEcrOutcome& out, std::uint8_t ecrNo, const std::string& msg) {
    if (!ValidEcr(ecrNo))
        return;
    const TSetDescr& slot = table.Slot(ecrNo, FiscalSet);
    const std::string& r = slot.ReqText;
    const std::uint8_t cop = slot.ReqOp;
    switch (cop) {
    case 0: // nothing stored: released without a word
        break;
    case 4:
        HandOverCommand(table, out, ecrNo, cop, msg, {"L;" + r, TLineTake::Next, TDocTake::Current, true});
        break;
    case 5:
        HandOverCommand(table, out, ecrNo, cop, msg, {"X;" + r, TLineTake::Next, TDocTake::Current, true});
        break;
    case 6:
        if (r.empty())
            HandOverCommand(table, out, ecrNo, cop, msg, {"E;0;;;;;", TLineTake::Next, TDocTake::Close, true});
        else
            HandOverCommand(table, out, ecrNo, cop, msg, {"E;" + r, TLineTake::Next, TDocTake::Current, true});
        break;
    case 8:
        HandOverCommand(table, out, ecrNo, cop, msg, {"C;" + r, TLineTake::Next, TDocTake::Current, true});
        break;
    case 9:
        HandOverCommand(table, out, ecrNo, cop, msg, {"I;" + r, TLineTake::Next, TDocTake::Current, true});
        break;
    case 10:
        HandOverCommand(table, out, ecrNo, cop, msg, {"H;;;;;;", TLineTake::Peek, TDocTake::Current, true});
        break;
    case 11:
        HandOverCommand(table, out, ecrNo, cop, msg, {"F;;;;;;", TLineTake::Peek, TDocTake::Current, true});
        break;
    case 12: {
        // Field 3 selects the answer and goes back in plain decimal; a value
        // outside 0..255 counts as 0, like one that is not a number.
        std::string text = msg;
        std::int64_t value = 0;
        ParseFieldInt(CutField(text, 3), value);
        if (value < 0 || value > 255)
            value = 0;
        InsertField(text, std::to_string(value), 3);
        const THandOver h{value != 0 ? "H;;;;;;" : "F;;;;;;", TLineTake::Peek, TDocTake::Current, false};
        HandOver(table, out, ecrNo, cop, text + TakeNumbers(table.State(), ecrNo, h.Line, h.Doc), h);
        break;
    }
    default:
        RefuseCop(table, "AskRec", cop);
        break;
    }
}

} // namespace pellix

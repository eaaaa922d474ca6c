#include "app/event_journal.h"

#include "base/code_tables.h"
#include "ecr/online_messages.h"
#include "service/client_msg.h"

#include <algorithm>

namespace pellix {

namespace {

constexpr std::uint8_t FirstRelayOp = 0x80;
constexpr std::uint8_t HandedOverOp = 0xA0; // a fiscal command handed to the ECR: not final, not a relay

bool IsRelay(const TClientMsg& m) { return m.OpCode >= FirstRelayOp && m.OpCode != HandedOverOp; }

bool IsFinalAnswer(const TClientMsg& m) {
    return m.OpCode < FirstRelayOp && m.ResCode != rcStateStored && m.ResCode != rcStateHandedOver;
}

// The kind letter as a number: '0'..'9' 0..9, 'A'..'F' 10..15.
std::optional<int> KindNumber(char kind) {
    if (kind >= '0' && kind <= '9')
        return kind - '0';
    if (kind >= 'A' && kind <= 'F')
        return kind - 'A' + 10;
    return std::nullopt;
}

std::optional<std::int64_t> NumberField(const std::string& text, int n) {
    std::int64_t v = 0;
    if (!ParseFieldInt(GetField(text, n), v))
        return std::nullopt;
    return v;
}

// One message and the number of distinct clients it went to.
struct TDistinct {
    std::string Msg;
    std::vector<std::uint16_t> Ids;
};

std::vector<TDistinct> Distinct(const std::vector<TClientMsgOut>& messages) {
    std::vector<TDistinct> out;
    for (const TClientMsgOut& m : messages) {
        auto it = std::find_if(out.begin(), out.end(), [&](const TDistinct& d) { return d.Msg == m.Msg; });
        if (it == out.end()) {
            out.push_back({m.Msg, {}});
            it = out.end() - 1;
        }
        if (m.ID != 0 && std::find(it->Ids.begin(), it->Ids.end(), m.ID) == it->Ids.end())
            it->Ids.push_back(m.ID);
    }
    return out;
}

// A relay's payload: field 1 the ECR's serial number; its last two fields
// the line and the document numbers the server gave it.
TJournalRecord RelayRecord(const TClientMsg& m, int clients, char kind, int codeTable) {
    TJournalRecord r;
    r.Type = TJournalType::Relay;
    r.Ecr = m.EcrNo;
    r.Serial = NumberField(m.Payload, 1);
    r.Set = m.SetNo;
    r.Op = m.OpCode;
    r.Kind = KindNumber(kind);
    const auto fields = static_cast<int>(std::count(m.Payload.begin(), m.Payload.end(), ';'));
    if (fields >= 3) {
        r.Line = NumberField(m.Payload, fields - 1);
        r.Doc = NumberField(m.Payload, fields);
    }
    r.Text = PcToUtf8(m.Payload, codeTable);
    r.Clients = clients;
    return r;
}

TJournalRecord AnswerRecord(const TClientMsg& m, int clients, int codeTable) {
    TJournalRecord r;
    r.Type = TJournalType::Answer;
    r.Ecr = m.EcrNo;
    r.Set = m.SetNo;
    r.Op = m.OpCode;
    if (!m.Payload.empty())
        r.Text = PcToUtf8(m.Payload, codeTable);
    r.Clients = clients;
    r.Result = m.ResCode;
    return r;
}

} // namespace

std::vector<TJournalRecord> EventRecords(std::uint8_t ecrNo, const std::vector<TClientMsgOut>& messages,
                                         const std::vector<std::string>& unheard, char kind,
                                         const std::optional<TEcrReply>& reply, int codeTable) {
    std::vector<TJournalRecord> records;
    if (reply) {
        TJournalRecord r;
        r.Type = TJournalType::Reply;
        r.Ecr = ecrNo;
        r.Set = reply->SetNo;
        r.Text = PcToUtf8(reply->Text, codeTable);
        records.push_back(std::move(r));
    }
    for (const TDistinct& d : Distinct(messages)) {
        const TClientMsg m = ParseClientMsg(d.Msg);
        const auto clients = static_cast<int>(d.Ids.size());
        if (IsRelay(m))
            records.push_back(RelayRecord(m, clients, kind, codeTable));
        else if (IsFinalAnswer(m))
            records.push_back(AnswerRecord(m, clients, codeTable));
    }
    for (const std::string& msg : unheard) {
        const TClientMsg m = ParseClientMsg(msg);
        if (IsRelay(m))
            records.push_back(RelayRecord(m, 0, kind, codeTable));
    }
    return records;
}

std::vector<TJournalRecord> AnswerRecords(const std::vector<TClientMsgOut>& messages, int codeTable) {
    std::vector<TJournalRecord> records;
    for (const TDistinct& d : Distinct(messages)) {
        const TClientMsg m = ParseClientMsg(d.Msg);
        if (IsFinalAnswer(m))
            records.push_back(AnswerRecord(m, static_cast<int>(d.Ids.size()), codeTable));
    }
    return records;
}

TJournalRecord LineEventRecord(const TLineEvent& event) {
    TJournalRecord r;
    r.Type = TJournalType::Line;
    if (event.Kind == TLineEvent::EcrSilent || event.Kind == TLineEvent::EcrBack)
        r.Ecr = event.Ecr;
    r.Reason = event.Reason;
    return r;
}

bool TEcrEventJournal::Append(std::uint8_t ecrNo, const TEcrOutcome& outcome) {
    std::vector<TJournalRecord> records = EventRecords(ecrNo, outcome.Messages.Messages(), outcome.Unheard,
                                                       outcome.Kind, outcome.Reply, CodeTable.load());
    AppendAll(records);
    return true;
}

void TEcrEventJournal::EventLeft(std::uint8_t /*ecrNo*/, const TLineDecision& /*decision*/,
                                 const std::vector<TClientMsgOut>& /*messages*/) {
    Advance();
}

void TEcrEventJournal::AppendAnswers(const std::vector<TClientMsgOut>& messages) {
    std::vector<TJournalRecord> records = AnswerRecords(messages, CodeTable.load());
    AppendAll(records);
}

void TEcrEventJournal::AppendLineEvent(const TLineEvent& event) {
    TJournalRecord record = LineEventRecord(event);
    Journal.Append(record);
    Advance();
}

void TEcrEventJournal::Advance() {
    if (Feed != nullptr)
        Feed->Advanced(Journal.LastSeq());
}

void TEcrEventJournal::AppendAll(std::vector<TJournalRecord>& records) {
    for (TJournalRecord& r : records)
        Journal.Append(r);
}

} // namespace pellix

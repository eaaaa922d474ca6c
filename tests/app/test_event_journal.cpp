// The journal step of the event path: what an ECR event produced becomes
// journal records (relays with their numbers and the clients they went to,
// final answers, replies given to the ECR, line events), in the journal
// before any of the event's messages reaches a client, and the journal's
// readers are woken after.
#include "app/event_journal.h"
#include "base/settings_store.h"
#include "ecr/event_path.h"
#include "ecr/inline_commands.h"
#include "ecr/online_messages.h"
#include "service/client_msg.h"
#include "service/request_handlers.h"
#include "service/request_table.h"
#include "support/e2e_process.h"
#include "support/journal_read.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

using namespace pellix;
namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t Ecr = 7;
constexpr int Bulgarian = 1; // code table 1: Windows-1251
constexpr int Polish = 3;    // code table 3: Windows-1250

// A client sender that reads the journal whenever a message reaches it.
class TJournalCheckingSender : public TClientSender {
public:
    std::function<void(std::uint16_t, const std::string&)> OnSend;
    void SendData(std::uint16_t id, const std::string& msg) override {
        if (OnSend)
            OnSend(id, msg);
    }
};

class EventJournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        TJournalOptions options;
        options.Maintenance = false;
        Journal = std::make_unique<TJournal>(Dir + "/pellix-journal.db", options);
        ASSERT_EQ(Journal->Open(), TJournalOpen::Created);
        // The path saves the numbers an event took before its messages leave.
        Store = std::make_unique<TCodeStru>(Dir + "/pellix.STG", State.Settings);
        ASSERT_TRUE(Store->IsOpen());
        State.SetStore(Store.get());
        State.Settings.NextDocNo = 300;
    }
    void TearDown() override {
        State.SetStore(nullptr);
        Store.reset();
        Journal->Close();
        fs::remove_all(Dir);
    }

    void Hold(std::uint8_t setNo, std::uint16_t id) { Table.Lock().TakeSlot(Ecr, setNo, id); }

    // Every record of the journal, oldest first.
    std::vector<TJournalRecord> Records(std::uint64_t since = 0) const {
        TJournalQuery query;
        query.Since = since;
        return test::ReadJournalFile(Journal->FileName(), query);
    }

    // A handler run on the locked table, then its outcome through the path.
    template <class THandler>
    TLineDecision Deliver(TEventPath& path, THandler handler) {
        TEcrOutcome out = [&] {
            TTableAccess table = Table.Lock();
            return handler(table);
        }();
        return path.Deliver(Ecr, std::move(out));
    }

    // The records a handler's outcome makes (nothing is sent).
    template <class THandler>
    std::vector<TJournalRecord> RecordsOf(THandler handler, int codeTable = Bulgarian) {
        TEcrOutcome out = [&] {
            TTableAccess table = Table.Lock();
            return handler(table);
        }();
        return EventRecords(Ecr, out.Messages.Messages(), out.Unheard, out.Kind, out.Reply, codeTable);
    }
    std::vector<TJournalRecord> Online(const std::string& msg, int codeTable = Bulgarian) {
        return RecordsOf([&](TTableAccess& t) { return HandleOnlineMessage(t, Ecr, msg); }, codeTable);
    }

    std::string Dir = test::MakeTempDir("pellix-event-journal");
    TServerState State;
    TRequestTable Table{State};
    std::unique_ptr<TCodeStru> Store;
    std::unique_ptr<TJournal> Journal;
};

TJournalRecord Relay(int set, int op, int kind, std::int64_t serial, std::int64_t line, std::int64_t doc,
                     const std::string& text, int clients) {
    TJournalRecord r;
    r.Type = TJournalType::Relay;
    r.Ecr = Ecr;
    r.Serial = serial;
    r.Set = set;
    r.Op = op;
    r.Kind = kind;
    r.Doc = doc;
    r.Line = line;
    r.Text = text;
    r.Clients = clients;
    return r;
}

TJournalRecord Answer(int set, int op, int result, std::optional<std::string> text, int clients) {
    TJournalRecord r;
    r.Type = TJournalType::Answer;
    r.Ecr = Ecr;
    r.Set = set;
    r.Op = op;
    r.Text = std::move(text);
    r.Clients = clients;
    r.Result = result;
    return r;
}

TJournalRecord Reply(int set, const std::string& text) {
    TJournalRecord r;
    r.Type = TJournalType::Reply;
    r.Ecr = Ecr;
    r.Set = set;
    r.Text = text;
    return r;
}

// ---------------------------------------------------------------- relays

TEST_F(EventJournalTest, RelaysCarryTheirNumbersKindAndClients) {
    struct TCase {
        const char* Name;
        std::vector<std::uint8_t> HeldSets; // client id = 10 + set
        std::string Msg;
        TJournalRecord Expected;
    };
    const TCase cases[] = {
        {"notice to holder and monitor", {1, 2}, "123;0;0;a;b;", Relay(1, 0x80, 0, 123, 1, 300, "123;0;a;b;1;300;", 2)},
        {"notice to the holder alone", {1}, "123;1;B;a;", Relay(1, 0x82, 11, 123, 2, 300, "123;1;a;2;300;", 1)},
        {"notice to the monitor alone", {2}, "123;2;F;a;", Relay(1, 0x85, 15, 123, 3, 300, "123;2;a;3;300;", 1)},
        {"notice nobody holds a set for", {}, "123;3;0;a;", Relay(1, 0x80, 0, 123, 4, 300, "123;3;a;4;300;", 0)},
        {"amount notice", {1}, "123;4;2;s;x;1250;", Relay(1, 0x86, 2, 123, 5, 300, "123;4;s;x;12.50;5;300;", 1)},
        {"question to set 9", {9, 10}, "55;5;8;x;;12.50;", Relay(9, 0x80, 8, 55, 6, 300, "55;5;x;0;1250;6;300;", 2)},
        {"document closed", {1}, "123;6;3;4;a;b;", Relay(1, 0x89, 3, 123, 7, 300, "123;6;a;b;7;300;", 1)},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Table.Reset();
        for (std::uint8_t set : c.HeldSets)
            Hold(set, static_cast<std::uint16_t>(10 + set));
        const std::vector<TJournalRecord> records = Online(c.Msg);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0], c.Expected) << RecordJson(records[0]);
    }
}

TEST_F(EventJournalTest, TextsAreUtf8OfTheCodeTable) {
    Hold(1, 11);
    const std::vector<TJournalRecord> polish = Online("1;0;0;\xB9\xB3\xBF;", Polish);
    ASSERT_EQ(polish.size(), 1u);
    EXPECT_EQ(polish[0].Text, "1;0;\xC4\x85\xC5\x82\xC5\xBC;1;300;"); // ą ł ż
    const std::vector<TJournalRecord> bulgarian = Online("1;1;0;\xEF\xE0\xF0;", Bulgarian);
    ASSERT_EQ(bulgarian.size(), 1u);
    EXPECT_EQ(bulgarian[0].Text, "1;1;\xD0\xBF\xD0\xB0\xD1\x80;2;300;"); // п а р
}

TEST_F(EventJournalTest, AQuestionNobodyIsAskedIsNoRelay) {
    // The ECR is let go at once: no line number is given, nothing relayed.
    EXPECT_TRUE(Online("123;0;1;q;").empty());
}

// ---------------------------------------------------------------- answers and replies

TEST_F(EventJournalTest, AFiscalCommandGivesAReplyThenItsFinalAnswer) {
    Hold(13, 31);
    Hold(14, 32);
    {
        TTableAccess t = Table.Lock();
        t.StoreRequest(Ecr, 13, 4, "abc;");
    }
    // The ECR asks; the stored command answers it: a reply of set 13.
    EXPECT_EQ(Online("42;4;5;x;"), (std::vector<TJournalRecord>{Reply(13, "abc;")}));
    // Handed over (op 0xA0): neither final nor a relay.
    EXPECT_TRUE(RecordsOf([](TTableAccess& t) { return HandleOnlineAnswerSent(t, 0); }).empty());
    // The ECR's next message confirms it: the final answer, to holder and monitor.
    EXPECT_EQ(Online("42;5;a;"), (std::vector<TJournalRecord>{Answer(13, 4, 0, "abc;42;4;1;300;", 2)}));
}

TEST_F(EventJournalTest, AClientsReplyIsJournaledWhenTheEcrHasIt) {
    Hold(1, 11);
    Online("9;0;1;q;");
    // The client replies (main thread); the poll thread sends it.
    TJournalCheckingSender none;
    Table.DispatchClientMsg(&none, nullptr, 11, BuildClientMsg(1, 4, 0, Ecr, 0, "yes;"));
    EXPECT_EQ(RecordsOf([](TTableAccess& t) { return HandleOnlineAnswerSent(t, 0); }),
              (std::vector<TJournalRecord>{Reply(1, "yes;"), Answer(1, 4, 0, "yes;", 1)}));
}

TEST_F(EventJournalTest, AFailedInlineCommandIsAnAnswerWithItsResult) {
    Hold(5, 51);
    {
        TTableAccess t = Table.Lock();
        t.StoreRequest(Ecr, 5, 4, "cmd;");
    }
    EXPECT_TRUE(RecordsOf([](TTableAccess& t) { return HandleInlineMessage(t, Ecr, "1;0;"); }).empty());
    EXPECT_EQ(RecordsOf([](TTableAccess& t) { return HandleInlineAnswerSent(t, Ecr, 3); }),
              (std::vector<TJournalRecord>{Answer(5, 4, rcLineTimeOut, "cmd;", 1)}));
}

TEST_F(EventJournalTest, StoredAndHandedOverStatesAreNotFinal) {
    const std::vector<TClientMsgOut> messages = {
        {11, 0, BuildClientMsg(3, 7, 0, Ecr, rcStateStored, "")},
        {11, 0, BuildClientMsg(3, 7, 0, Ecr, rcStateHandedOver, "")},
        {11, 0, BuildClientMsg(13, 0xA0, 0, Ecr, 0, "x;")},
        {11, 0, BuildClientMsg(3, 4, 0, Ecr, rcTooLong, "")},
        {12, 0, BuildClientMsg(3, 4, 0, Ecr, rcTooLong, "")},
    };
    EXPECT_EQ(AnswerRecords(messages, Bulgarian),
              (std::vector<TJournalRecord>{Answer(3, 4, rcTooLong, std::nullopt, 2)}));
}

// ---------------------------------------------------------------- through the path

// Each relay a client gets is in the journal by then, and the feed is told
// after the messages left.
TEST_F(EventJournalTest, RecordsAreInTheJournalBeforeTheirMessagesLeave) {
    Hold(1, 11);
    Hold(2, 12);
    std::vector<std::uint64_t> posted;
    int raised = 0;
    TJournalFeed feed([&] { ++raised; });
    feed.Listen([&](std::uint64_t seq) { posted.push_back(seq); });
    TEcrEventJournal step(*Journal, &feed, Bulgarian);
    TJournalCheckingSender clients;
    int sent = 0;
    clients.OnSend = [&](std::uint16_t /*id*/, const std::string& msg) {
        ++sent;
        const std::vector<TJournalRecord> records = Records();
        ASSERT_FALSE(records.empty()) << "a message left before its record was journaled";
        EXPECT_EQ(records.back().Text, ParseClientMsg(msg).Payload);
        EXPECT_LT(feed.LastSeq(), records.back().Seq) << "the readers are woken only after the messages left";
    };
    TEventPath path(Table, &clients);
    path.SetJournal(&step);
    path.Subscribe(&step);

    Deliver(path, [](TTableAccess& t) { return HandleOnlineMessage(t, Ecr, "5;0;0;a;"); });
    Deliver(path, [](TTableAccess& t) { return HandleOnlineMessage(t, Ecr, "5;1;0;b;"); });
    EXPECT_EQ(sent, 4);
    ASSERT_EQ(raised, 1) << "wakes are coalesced";
    feed.Deliver();
    EXPECT_EQ(posted, (std::vector<std::uint64_t>{2}));
    const std::vector<TJournalRecord> records = Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].Seq, 1u);
    EXPECT_EQ(records[1].Seq, 2u);
    EXPECT_EQ(records[1].Clients, 2);
}

// A journal that cannot write lets the event go all the same and counts it.
TEST_F(EventJournalTest, AJournalThatFailsHoldsNothingUp) {
    Hold(1, 11);
    Journal->Close();
    TEcrEventJournal step(*Journal, nullptr, Bulgarian);
    TJournalCheckingSender clients;
    int sent = 0;
    clients.OnSend = [&](std::uint16_t, const std::string&) { ++sent; };
    TEventPath path(Table, &clients);
    path.SetJournal(&step);
    Deliver(path, [](TTableAccess& t) { return HandleOnlineMessage(t, Ecr, "5;0;0;a;"); });
    EXPECT_EQ(sent, 1);
    EXPECT_FALSE(path.Holding());
    EXPECT_EQ(Journal->Missed(), 1u);
}

// ---------------------------------------------------------------- line events

TEST_F(EventJournalTest, LineEventsBecomeLineRecords) {
    TEcrEventJournal step(*Journal, nullptr, Bulgarian);
    step.AppendLineEvent({TLineEvent::LineLost, 0, "line lost on /dev/ttyS0: gone", 0});
    step.AppendLineEvent({TLineEvent::EcrSilent, 4, "ECR silent: 3 polls in a row without an answer", 0});
    step.AppendLineEvent({TLineEvent::EcrBack, 4, "ECR answers again after 2 s silent (9 polls unanswered)", 2000});
    const std::vector<TJournalRecord> records = Records();
    ASSERT_EQ(records.size(), 3u);
    for (const TJournalRecord& r : records)
        EXPECT_EQ(r.Type, TJournalType::Line);
    EXPECT_EQ(records[0].Ecr, std::nullopt);
    EXPECT_EQ(records[0].Reason, "line lost on /dev/ttyS0: gone");
    EXPECT_EQ(records[1].Ecr, 4);
    EXPECT_EQ(records[2].Reason, "ECR answers again after 2 s silent (9 polls unanswered)");
}

// The line's statistics tell the silence and the return of an ECR once each.
TEST_F(EventJournalTest, LineStatsTellSilenceAndReturnOnce) {
    TLineStats stats;
    std::vector<TLineEvent> events;
    stats.OnEvent = [&](const TLineEvent& e) { events.push_back(e); };
    for (std::uint32_t i = 0; i < TLineStats::SilentAfter + 5; ++i)
        stats.CountNoAnswer(4);
    stats.CountGood(4);
    stats.CountGood(4);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].Kind, TLineEvent::EcrSilent);
    EXPECT_EQ(events[0].Ecr, 4);
    EXPECT_EQ(events[1].Kind, TLineEvent::EcrBack);
    EXPECT_EQ(events[1].Ecr, 4);
    EXPECT_NE(events[1].Reason.find("8 polls unanswered"), std::string::npos) << events[1].Reason;
}

} // namespace

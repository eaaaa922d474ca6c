// The publisher against a real broker (mosquitto on a free loopback port):
// events of a journal we fill ourselves reach a subscriber as the journal's
// JSON, status online / offline, catch-up after the broker was away, the
// mark across a restart of the publisher, state topics, and a refused login
// and a bad certificate said plainly.
#include "journal/journal.h"
#include "journal/journal_feed.h"
#include "mqtt/mqtt_publisher.h"
#include "support/e2e_process.h"
#include "support/mqtt_broker.h"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

using namespace pellix;
using namespace pellix::test;
using namespace std::chrono_literals;

namespace {

bool RunUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents();
    }
    return true;
}

// Waits for the subscriber's messages while the event loop runs (the
// publisher lives on it).
bool WaitMessages(const TTestSubscriber& sub, const std::function<bool(const std::vector<TMqttMessage>&)>& pred,
                  std::chrono::milliseconds timeout) {
    return RunUntil([&] { return pred(sub.Messages()); }, timeout);
}

class MqttPublisherTest : public ::testing::Test {
protected:
    void SetUp() override {
        Dir = MakeTempDir("pellix-mqtt");
        JournalFile = Dir + "/pellix-journal.db";
        TJournalOptions options;
        options.Maintenance = false;
        Journal = std::make_unique<TJournal>(JournalFile, options);
        ASSERT_EQ(Journal->Open(), TJournalOpen::Created);
    }
    void TearDown() override {
        Publisher.reset();
        Journal.reset();
        std::error_code ec;
        std::filesystem::remove_all(Dir, ec);
    }

    TMqttSettings Settings(int port) const {
        TMqttSettings s;
        s.Enabled = true;
        s.Broker = {"127.0.0.1", port};
        s.Topic = "pellix/test/line1";
        s.ClientId = "pellix-test-" + std::to_string(port);
        return s;
    }

    void MakePublisher(const TMqttSettings& settings, TMqttOptions options = {}) {
        options.FirstBackoff = 100ms;
        Publisher = std::make_unique<TMqttPublisher>(
            settings, JournalFile, Dir + "/pellix-mqtt.ack", Feed, [this] { return State; }, options);
        Publisher->OnLog = [this](const std::string& line) { LogLines.push_back(line); };
        Publisher->OnFirstFailure = [this](const std::string& line) { FirstFailures.push_back(line); };
    }

    std::uint64_t AppendEvent(int ecr, const std::string& text) {
        TJournalRecord r;
        r.Type = TJournalType::Relay;
        r.Ecr = ecr;
        r.Serial = 4711;
        r.Set = 1;
        r.Op = 0x80;
        r.Doc = 17;
        r.Text = text;
        r.Clients = 1;
        const std::uint64_t seq = Journal->Append(r);
        Records[seq] = r;
        Feed.Advanced(seq);
        return seq;
    }

    std::string Log() const {
        std::string all;
        for (const auto& l : LogLines)
            all += l + "\n";
        return all;
    }

    std::string Dir;
    std::string JournalFile;
    std::unique_ptr<TJournal> Journal;
    TJournalFeed Feed{[this] { QTimer::singleShot(0, qApp, [this] { Feed.Deliver(); }); }};
    TMqttStateSnapshot State;
    std::unique_ptr<TMqttPublisher> Publisher;
    std::map<std::uint64_t, TJournalRecord> Records;
    std::vector<std::string> LogLines;
    std::vector<std::string> FirstFailures;
};

// The seqs received on the event topics, in arrival order.
std::vector<long long> EventSeqs(const std::vector<TMqttMessage>& messages) {
    std::vector<long long> seqs;
    for (const auto& m : messages)
        if (m.Topic.size() > 6 && m.Topic.substr(m.Topic.size() - 6) == "/event")
            if (const auto seq = JsonNumber(m.Payload, "seq"))
                seqs.push_back(*seq);
    return seqs;
}

} // namespace

TEST_F(MqttPublisherTest, EventsReachASubscriberAsTheJournalsJsonAndStatusFollowsTheConnection) {
    TTestBroker broker(Dir);
    ASSERT_TRUE(broker.Start()) << broker.Output();
    TTestSubscriber sub(broker.Port(), "pellix/test/line1/#");
    ASSERT_TRUE(sub.Subscribed()) << sub.Output();

    const std::uint64_t a = AppendEvent(3, "first");
    TJournalRecord lineRecord;
    lineRecord.Type = TJournalType::Line;
    lineRecord.Reason = "line lost";
    const std::uint64_t b = Journal->Append(lineRecord);
    Records[b] = lineRecord;
    Feed.Advanced(b);

    MakePublisher(Settings(broker.Port()));
    ASSERT_TRUE(Publisher->Start());
    ASSERT_TRUE(RunUntil([&] { return Publisher->Connected(); }, 20s)) << Publisher->StatusText() << Log();
    EXPECT_EQ(Publisher->StatusText(), "connected to 127.0.0.1:" + std::to_string(broker.Port()));

    const std::uint64_t c = AppendEvent(5, "live \"quoted\" text");
    ASSERT_TRUE(RunUntil([&] { return EventSeqs(sub.Messages()).size() >= 3; }, 20s)) << sub.Output() << Log();
    const auto messages = sub.Messages();
    EXPECT_EQ(Payloads(messages, "pellix/test/line1/status"), std::vector<std::string>{"online"});
    EXPECT_EQ(Payloads(messages, "pellix/test/line1/ecr/3/event"), std::vector<std::string>{RecordJson(Records[a])});
    EXPECT_EQ(Payloads(messages, "pellix/test/line1/event"), std::vector<std::string>{RecordJson(Records[b])});
    EXPECT_EQ(Payloads(messages, "pellix/test/line1/ecr/5/event"), std::vector<std::string>{RecordJson(Records[c])});
    EXPECT_EQ(EventSeqs(messages), (std::vector<long long>{static_cast<long long>(a), static_cast<long long>(b),
                                                           static_cast<long long>(c)}));
    ASSERT_TRUE(RunUntil([&] { return Publisher->AckedMark() == c; }, 20s));

    Publisher->Stop();
    EXPECT_TRUE(WaitMessages(
        sub, [](const auto& m) { return Payloads(m, "pellix/test/line1/status").size() == 2; }, 20s))
        << sub.Output();
    EXPECT_EQ(Payloads(sub.Messages(), "pellix/test/line1/status").back(), "offline");

    // Retained: a subscriber that comes later is told "offline" at once.
    TTestSubscriber late(broker.Port(), "pellix/test/line1/status");
    EXPECT_TRUE(WaitMessages(
        late, [](const auto& m) { return !m.empty(); }, 20s))
        << late.Output();
    EXPECT_EQ(Payloads(late.Messages(), "pellix/test/line1/status"), std::vector<std::string>{"offline"});
}

TEST_F(MqttPublisherTest, EveryRecordOfABrokerOutageArrivesInSeqOrder) {
    const std::string persist = "persistence true\npersistence_location " + Dir + "/\nautosave_interval 1\n";
    TTestBroker broker(Dir, persist);
    ASSERT_TRUE(broker.Start()) << broker.Output();
    // A persistent session (the head office's way): what arrives while the
    // subscriber is away is kept for it.
    TTestSubscriber sub(broker.Port(), "pellix/test/line1/#", "outage-sub");
    ASSERT_TRUE(sub.Subscribed()) << sub.Output();
    TMqttOptions options;
    options.MaxInFlight = 20; // the window is smaller than the backlog: it must slide
    MakePublisher(Settings(broker.Port()), options);
    ASSERT_TRUE(Publisher->Start());
    ASSERT_TRUE(RunUntil([&] { return Publisher->Connected(); }, 20s)) << Log();

    for (int i = 0; i < 20; ++i)
        AppendEvent(1 + i % 3, "before " + std::to_string(i));
    ASSERT_TRUE(RunUntil([&] { return Publisher->AckedMark() == Journal->LastSeq(); }, 20s)) << Log();

    broker.Stop(); // SIGTERM: it saves the subscriber's session
    ASSERT_TRUE(RunUntil([&] { return !Publisher->Connected(); }, 20s));
    EXPECT_TRUE(RunUntil([&] { return Log().find("is lost") != std::string::npos; }, 20s)) << Log();
    for (int i = 0; i < 300; ++i)
        AppendEvent(1 + i % 3, "during " + std::to_string(i));
    QCoreApplication::processEvents();
    ASSERT_TRUE(broker.Start()) << broker.Output();

    const std::uint64_t last = Journal->LastSeq();
    ASSERT_TRUE(RunUntil([&] { return Publisher->AckedMark() == last; }, 30s)) << Publisher->StatusText() << Log();
    ASSERT_TRUE(WaitMessages(
        sub,
        [&](const auto& m) {
            const auto seqs = EventSeqs(m);
            return !seqs.empty() && seqs.back() == static_cast<long long>(last);
        },
        30s))
        << Log();
    // Every seq once at least; per ECR, the first arrivals in strictly
    // increasing order (a repeat, which a subscriber drops by seq, may come
    // from the publisher or from the broker redelivering what it had in
    // flight to the subscriber when it stopped); nothing missing.
    std::map<long long, int> seen;
    std::map<std::string, long long> lastPerTopic;
    for (const auto& m : sub.Messages()) {
        const auto seq = JsonNumber(m.Payload, "seq");
        if (!seq || ++seen[*seq] > 1)
            continue;
        EXPECT_GT(*seq, lastPerTopic[m.Topic]) << m.Topic;
        lastPerTopic[m.Topic] = *seq;
    }
    for (const auto& [seq, record] : Records)
        EXPECT_GE(seen[static_cast<long long>(seq)], 1) << "missing seq " << seq;
    EXPECT_TRUE(RunUntil([&] { return Log().find("records caught up") != std::string::npos; }, 20s)) << Log();
}

TEST_F(MqttPublisherTest, ARestartedPublisherGoesOnAfterTheAcknowledgedMark) {
    TTestBroker broker(Dir);
    ASSERT_TRUE(broker.Start()) << broker.Output();
    MakePublisher(Settings(broker.Port()));
    ASSERT_TRUE(Publisher->Start());
    for (int i = 0; i < 5; ++i)
        AppendEvent(2, "first run " + std::to_string(i));
    const std::uint64_t firstLast = Journal->LastSeq();
    ASSERT_TRUE(RunUntil([&] { return Publisher->AckedMark() == firstLast; }, 20s)) << Log();
    Publisher.reset(); // stops, writes the mark

    const std::uint64_t next = AppendEvent(2, "while stopped");
    TTestSubscriber sub(broker.Port(), "pellix/test/line1/ecr/#");
    ASSERT_TRUE(sub.Subscribed()) << sub.Output();
    MakePublisher(Settings(broker.Port()));
    ASSERT_TRUE(Publisher->Start());
    const std::uint64_t live = AppendEvent(2, "second run");
    ASSERT_TRUE(WaitMessages(
        sub, [&](const auto& m) { return EventSeqs(m).size() >= 2; }, 20s))
        << Log();
    EXPECT_EQ(EventSeqs(sub.Messages()),
              (std::vector<long long>{static_cast<long long>(next), static_cast<long long>(live)}))
        << "only what came after the mark";
}

TEST_F(MqttPublisherTest, LineAndEcrStatesAreRetainedAndSentOnChange) {
    TTestBroker broker(Dir);
    ASSERT_TRUE(broker.Start()) << broker.Output();
    TMqttOptions options;
    options.StateInterval = 100ms;
    State.Line = R"({"state":"up"})";
    State.Ecrs[4] = R"({"mode":"OnLine"})";
    MakePublisher(Settings(broker.Port()), options);
    ASSERT_TRUE(Publisher->Start());
    TTestSubscriber sub(broker.Port(), "pellix/test/line1/#");
    ASSERT_TRUE(sub.Subscribed()) << sub.Output();
    ASSERT_TRUE(WaitMessages(
        sub,
        [](const auto& m) {
            return !Payloads(m, "pellix/test/line1/line").empty() &&
                   !Payloads(m, "pellix/test/line1/ecr/4/state").empty();
        },
        20s))
        << sub.Output();

    State.Line = R"({"state":"down"})";
    ASSERT_TRUE(WaitMessages(
        sub, [](const auto& m) { return Payloads(m, "pellix/test/line1/line").size() >= 2; }, 20s));
    // The ECR's state did not change: a later change of another ECR arrives
    // with no repeat of ECR 4 before it.
    State.Ecrs[6] = R"({"mode":"InLine"})";
    ASSERT_TRUE(WaitMessages(
        sub, [](const auto& m) { return !Payloads(m, "pellix/test/line1/ecr/6/state").empty(); }, 20s));
    const auto m = sub.Messages();
    EXPECT_EQ(Payloads(m, "pellix/test/line1/line"),
              (std::vector<std::string>{R"({"state":"up"})", R"({"state":"down"})"}));
    EXPECT_EQ(Payloads(m, "pellix/test/line1/ecr/4/state"), std::vector<std::string>{R"({"mode":"OnLine"})"});
}

TEST_F(MqttPublisherTest, ARefusedLoginAndABadCertificateAreSaid) {
    // A broker with a password file: a wrong password is refused.
    const std::string passwords = Dir + "/passwd";
    ASSERT_EQ(std::system(("mosquitto_passwd -b -c " + passwords + " shop secret >/dev/null 2>&1").c_str()), 0);
    TTestBroker locked(Dir, "password_file " + passwords + "\nallow_anonymous false\n");
    ASSERT_TRUE(locked.Start()) << locked.Output();
    TMqttSettings s = Settings(locked.Port());
    s.User = "shop";
    s.Password = "wrong";
    MakePublisher(s);
    ASSERT_TRUE(Publisher->Start());
    ASSERT_TRUE(RunUntil([&] { return !FirstFailures.empty(); }, 20s)) << Log();
    EXPECT_NE(Publisher->StatusText().find("not connected: the broker refused the connection"), std::string::npos)
        << Publisher->StatusText();
    EXPECT_EQ(Log().find("wrong"), std::string::npos) << "the password is never logged";
    // It keeps trying (backing off) and says it once, not each time.
    ASSERT_TRUE(RunUntil([&] { return Publisher->Connects() == 0 && LogLines.size() >= 2; }, 20s));
    QCoreApplication::processEvents();
    EXPECT_EQ(FirstFailures.size(), 1U);
    EXPECT_EQ(CountIn(Log(), "cannot connect"), 1U) << Log();
    Publisher.reset();

    // The right password connects.
    s.Password = "secret";
    MakePublisher(s);
    ASSERT_TRUE(Publisher->Start());
    EXPECT_TRUE(RunUntil([&] { return Publisher->Connected(); }, 20s)) << Publisher->StatusText();
    Publisher.reset();
    locked.Stop();

    // TLS: a broker whose certificate our CA did not sign is refused; the
    // right CA connects.
    ASSERT_TRUE(MakeTestCertificates(Dir, "good"));
    ASSERT_TRUE(MakeTestCertificates(Dir, "other"));
    TTestBroker tls(Dir, "cafile " + Dir + "/good-ca.pem\ncertfile " + Dir + "/good-server.pem\nkeyfile " + Dir +
                             "/good-server.key\n");
    ASSERT_TRUE(tls.Start()) << tls.Output();
    s = Settings(tls.Port());
    s.CaFile = Dir + "/other-ca.pem";
    FirstFailures.clear();
    MakePublisher(s);
    ASSERT_TRUE(Publisher->Start());
    ASSERT_TRUE(RunUntil([&] { return !FirstFailures.empty(); }, 20s)) << Log();
    EXPECT_NE(Publisher->StatusText().find("certificate"), std::string::npos) << Publisher->StatusText();
    Publisher.reset();

    s.CaFile = Dir + "/good-ca.pem";
    MakePublisher(s);
    ASSERT_TRUE(Publisher->Start());
    AppendEvent(9, "over TLS");
    EXPECT_TRUE(RunUntil([&] { return Publisher->AckedMark() == Journal->LastSeq(); }, 20s))
        << Publisher->StatusText() << Log();
}

TEST_F(MqttPublisherTest, NoBrokerIsSaidAndTriedAgain) {
    const int port = FreeTcpPort();
    MakePublisher(Settings(port));
    ASSERT_TRUE(Publisher->Start());
    ASSERT_TRUE(RunUntil([&] { return !FirstFailures.empty(); }, 20s)) << Log();
    EXPECT_NE(Publisher->StatusText().find("not connected: "), std::string::npos);
    EXPECT_NE(Publisher->StatusText().find("refused"), std::string::npos) << Publisher->StatusText();
    // A broker that comes later is found by the retries.
    AppendEvent(1, "queued");
    TTestBroker broker(Dir, "", port);
    ASSERT_TRUE(broker.Start()) << broker.Output();
    EXPECT_TRUE(RunUntil([&] { return Publisher->AckedMark() == Journal->LastSeq(); }, 20s)) << Log();
    EXPECT_NE(Log().find("is back after"), std::string::npos) << Log();
}

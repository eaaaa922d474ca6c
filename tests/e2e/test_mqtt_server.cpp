// The MQTT publisher in the real server, against a real broker: the status
// topic goes online, offline on a clean stop and by the last will after
// kill -9; the line's and a served ECR's state are retained; `pellix status`
// says how the publisher stands; a refused login and a bad certificate are
// said and the line is served regardless.
#include "service/client_msg.h"
#include "support/e2e_ecr_rig.h"
#include "support/journal_read.h"
#include "support/mqtt_broker.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

namespace pellix::test {
namespace {

using namespace std::chrono_literals;

constexpr auto Bound = 20s;

bool WaitPayloadCount(TTestSubscriber& sub, const std::string& topic, std::size_t n) {
    return sub.WaitFor([&](const auto& m) { return Payloads(m, topic).size() >= n; }, Bound);
}

std::string PellixStatus(const std::string& dir) {
    TChildProcess p({ProgramPath("pellix"), "--data-dir", dir, "status"});
    p.CloseInput();
    p.WaitExit(60s);
    return p.Output();
}

TEcrRigConfig WithMqtt(int port, std::vector<std::pair<std::string, std::string>> more = {}) {
    TEcrRigConfig config;
    config.Options = {{"MqttBroker", "127.0.0.1:" + std::to_string(port)}, {"MqttTopic", "shop/1"}};
    config.Options.insert(config.Options.end(), more.begin(), more.end());
    return config;
}

// A temporary directory (removed at the end) with a broker, a subscriber of
// shop/1/# and a server publishing to the broker, once Open ran.
class MqttServer : public ::testing::Test {
protected:
    MqttServer() : Dir(MakeTempDir("pellix-e2e-mqtt")) {}
    ~MqttServer() override {
        Rig.reset();
        Sub.reset();
        Broker.reset();
        std::error_code ec;
        std::filesystem::remove_all(Dir, ec);
    }
    // brokerConfig: more lines of the broker's configuration; clientId: the
    // subscriber's persistent session (empty: a clean one).
    void Open(const std::string& brokerConfig = "", const std::string& clientId = "") {
        Broker = std::make_unique<TTestBroker>(Dir, brokerConfig);
        ASSERT_TRUE(Broker->Start()) << Broker->Output();
        Sub = std::make_unique<TTestSubscriber>(Broker->Port(), "shop/1/#", clientId);
        ASSERT_TRUE(Sub->Subscribed()) << Sub->Output();
        Rig = std::make_unique<TEcrRig>(WithMqtt(Broker->Port()));
        ASSERT_TRUE(Rig->Start()) << Rig->Failure();
    }

    const std::string Dir;
    std::unique_ptr<TTestBroker> Broker;
    std::unique_ptr<TTestSubscriber> Sub;
    std::unique_ptr<TEcrRig> Rig;
};

TEST_F(MqttServer, StatusGoesOnlineThenOfflineOnAStopAndByTheLastWillAfterKill) {
    ASSERT_NO_FATAL_FAILURE(Open());
    TTestBroker& broker = *Broker;
    TTestSubscriber& sub = *Sub;
    TEcrRig& rig = *Rig;
    ASSERT_TRUE(WaitPayloadCount(sub, "shop/1/status", 1)) << sub.Output() << rig.Diagnostics();
    EXPECT_EQ(Payloads(sub.Messages(), "shop/1/status").back(), "online");
    const std::string status = PellixStatus(rig.DataDir());
    EXPECT_NE(status.find("mqtt: connected to 127.0.0.1:" + std::to_string(broker.Port())), std::string::npos)
        << status;

    // The line's state, and that of an ECR once a client serves it.
    ASSERT_TRUE(WaitPayloadCount(sub, "shop/1/line", 1)) << sub.Output();
    EXPECT_NE(Payloads(sub.Messages(), "shop/1/line").back().find("\"state\":\"up\""), std::string::npos)
        << sub.Output();
    auto client = rig.ConnectHolding({{1, 7}});
    ASSERT_TRUE(client) << rig.Failure();
    ASSERT_TRUE(WaitPayloadCount(sub, "shop/1/ecr/7/state", 1)) << sub.Output();
    EXPECT_NE(Payloads(sub.Messages(), "shop/1/ecr/7/state").back().find("\"ecr\":7"), std::string::npos);

    ASSERT_EQ(rig.StopServer(SIGTERM), 0) << rig.Diagnostics();
    ASSERT_TRUE(WaitPayloadCount(sub, "shop/1/status", 2)) << sub.Output();
    EXPECT_EQ(Payloads(sub.Messages(), "shop/1/status").back(), "offline") << "a clean stop says offline";

    ASSERT_TRUE(rig.StartServer()) << rig.Failure();
    ASSERT_TRUE(WaitPayloadCount(sub, "shop/1/status", 3)) << sub.Output();
    EXPECT_EQ(Payloads(sub.Messages(), "shop/1/status").back(), "online");
    rig.StopServer(SIGKILL);
    ASSERT_TRUE(WaitPayloadCount(sub, "shop/1/status", 4)) << sub.Output();
    EXPECT_EQ(Payloads(sub.Messages(), "shop/1/status").back(), "offline") << "the last will";
}

// A broker that refuses the login, and one whose certificate the CA file did
// not sign: one clear line on standard error and in the log, `status` says
// why, and the line and its clients are served.
TEST_F(MqttServer, ARefusedLoginAndABadCertificateAreSaidAndTheLineIsServed) {
    const std::string& dir = Dir;
    const std::string passwords = dir + "/passwd";
    ASSERT_EQ(std::system(("mosquitto_passwd -b -c " + passwords + " shop right >/dev/null 2>&1").c_str()), 0);
    ASSERT_TRUE(MakeTestCertificates(dir, "good"));
    ASSERT_TRUE(MakeTestCertificates(dir, "other"));
    struct TCase {
        const char* Name;
        std::string BrokerConfig;
        std::vector<std::pair<std::string, std::string>> Options;
        const char* Said;
    };
    const TCase cases[] = {
        {"refused login",
         "password_file " + passwords + "\nallow_anonymous false\n",
         {{"MqttUser", "shop"}, {"MqttPassword", "wrong"}},
         "refused the connection"},
        {"bad certificate",
         "cafile " + dir + "/good-ca.pem\ncertfile " + dir + "/good-server.pem\nkeyfile " + dir + "/good-server.key\n",
         {{"MqttTlsCaFile", dir + "/other-ca.pem"}},
         "certificate verify failed"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TTestBroker broker(dir, c.BrokerConfig);
        ASSERT_TRUE(broker.Start()) << broker.Output();
        TEcrRig rig(WithMqtt(broker.Port(), c.Options));
        ASSERT_TRUE(rig.Start()) << rig.Failure();
        ASSERT_TRUE(rig.WaitLog("MQTT: cannot connect to 127.0.0.1:" + std::to_string(broker.Port()), Bound))
            << rig.Log();
        EXPECT_NE(rig.Log().find(c.Said), std::string::npos) << rig.Log();
        EXPECT_EQ(rig.Log().find("wrong"), std::string::npos) << "the password is never logged";
        const std::string status = PellixStatus(rig.DataDir());
        EXPECT_NE(status.find("mqtt: not connected: "), std::string::npos) << status;
        EXPECT_NE(status.find(c.Said), std::string::npos) << status;
        // The line is served: an ECR's message reaches the client.
        auto client = rig.ConnectHolding({{1, 7}});
        ASSERT_TRUE(client) << rig.Failure();
        const std::size_t mark = rig.EventMark();
        ASSERT_TRUE(rig.Sim("online 7 0 R0;X;"));
        EXPECT_TRUE(rig.WaitEvent("online", 7, {}, mark, Bound)) << rig.Diagnostics();
        EXPECT_TRUE(WaitMsg(
            *client, [](const TClientMsg& m) { return m.OpCode == 0x80; }, Bound))
            << rig.Diagnostics();
        EXPECT_EQ(rig.StopServer(SIGTERM), 0);
    }
}

} // namespace
} // namespace pellix::test

namespace pellix::test {
namespace {

struct TReceived {
    std::map<long long, int> Count; // seq -> times received
    std::map<long long, std::string> Payload;
    bool InOrder = true; // per topic, no seq below one received before (repeats aside)
};

TReceived Received(const std::vector<TMqttMessage>& messages) {
    TReceived r;
    std::map<std::string, long long> last;
    for (const auto& m : messages) {
        if (m.Topic.size() < 6 || m.Topic.substr(m.Topic.size() - 6) != "/event")
            continue;
        const auto seq = JsonNumber(m.Payload, "seq");
        if (!seq)
            continue;
        ++r.Count[*seq];
        r.Payload[*seq] = m.Payload;
        if (*seq < last[m.Topic] && r.Count[*seq] == 1)
            r.InOrder = false;
        last[m.Topic] = std::max(last[m.Topic], *seq);
    }
    return r;
}

// Waits until every record of the journal has arrived; the records missing then.
std::vector<long long> Missing(TTestSubscriber& sub, const std::string& dir) {
    std::vector<long long> missing;
    sub.WaitFor(
        [&](const auto& m) {
            const auto journal = JournalJsonBySeq(dir);
            const TReceived got = Received(m);
            missing.clear();
            for (const auto& [seq, json] : journal)
                if (!got.Count.count(seq))
                    missing.push_back(seq);
            return missing.empty();
        },
        60s);
    return missing;
}

TEST_F(MqttServer, EventsReachASubscriberAsTheJournalHasThemAcrossABrokerOutage) {
    ASSERT_NO_FATAL_FAILURE(Open("persistence true\npersistence_location " + Dir + "/\n", "head-office-e2e"));
    TTestBroker& broker = *Broker;
    TTestSubscriber& sub = *Sub;
    TEcrRig& rig = *Rig;
    auto client = rig.ConnectHolding({{1, 7}});
    ASSERT_TRUE(client) << rig.Failure();

    rig.SendOnlines(7, 5, "A", 60s);
    EXPECT_TRUE(Missing(sub, rig.DataDir()).empty()) << sub.Output();
    // The payload is the journal's own JSON of the record, byte for byte.
    const auto journal = JournalJsonBySeq(rig.DataDir());
    const TReceived first = Received(sub.Messages());
    for (const auto& [seq, json] : journal)
        EXPECT_EQ(first.Payload.count(seq) ? first.Payload.at(seq) : "", json) << "seq " << seq;
    EXPECT_NE(Payloads(sub.Messages(), "shop/1/ecr/7/event").size(), 0U);

    broker.Stop(); // the subscriber's session is saved with the broker
    ASSERT_TRUE(rig.WaitLog("is lost", Bound)) << rig.Log();
    const std::size_t before = JournalJsonBySeq(rig.DataDir()).size();
    rig.SendOnlines(7, 20, "B", 60s); // the line goes on while the broker is away
    const std::size_t during = JournalJsonBySeq(rig.DataDir()).size() - before;
    EXPECT_GE(during, 20U);
    ASSERT_TRUE(broker.Start()) << broker.Output();
    rig.SendOnlines(7, 5, "C", 60s);
    const auto missing = Missing(sub, rig.DataDir());
    EXPECT_TRUE(missing.empty()) << missing.size() << " missing, the first " << (missing.empty() ? 0 : missing[0])
                                 << "\n"
                                 << rig.Log();
    EXPECT_TRUE(Received(sub.Messages()).InOrder) << sub.Output();
    EXPECT_TRUE(rig.WaitLog("records caught up", Bound)) << rig.Log();
}

TEST_F(MqttServer, NothingIsMissingAfterKillMinusNineAndARestart) {
    ASSERT_NO_FATAL_FAILURE(Open());
    TTestSubscriber& sub = *Sub;
    TEcrRig& rig = *Rig;
    auto client = rig.ConnectHolding({{1, 7}});
    ASSERT_TRUE(client) << rig.Failure();
    rig.SendOnlines(7, 10, "K", 60s);
    rig.StopServer(SIGKILL); // records may be in flight, unacknowledged
    client.reset();
    ASSERT_TRUE(rig.StartServer()) << rig.Failure();
    client = rig.ConnectHolding({{1, 7}});
    ASSERT_TRUE(client) << rig.Failure();
    rig.SendOnlines(7, 3, "L", 60s);
    const auto missing = Missing(sub, rig.DataDir());
    EXPECT_TRUE(missing.empty()) << missing.size() << " missing\n" << rig.Log();
    EXPECT_TRUE(Received(sub.Messages()).InOrder);
}

} // namespace
} // namespace pellix::test

// The head-office recipe of docs/mqtt.md, run: Pellix publishes to the shop's
// broker, which is bridged to the head office's broker (clean session off,
// QoS 1); the example subscriber (docs/examples/mqtt_subscriber.py) holds a
// persistent session at the head office. The head office's broker is
// restarted mid-run; the subscriber still prints every record of the journal,
// each once.
#include "support/e2e_ecr_rig.h"
#include "support/journal_read.h"
#include "support/mqtt_broker.h"
#include "support/test_paths.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>

namespace pellix::test {
namespace {

using namespace std::chrono_literals;

TEST(MqttHeadOffice, ABridgedSubscriberWithAPersistentSessionGetsEveryRecordOnce) {
    const std::string dir = MakeTempDir("pellix-mqtt-head-office");
    const std::string persist = "persistence true\npersistence_location " + dir + "/\n";
    TTestBroker office(dir, persist);
    ASSERT_TRUE(office.Start()) << office.Output();
    TTestBroker shop(dir, "connection head-office\naddress 127.0.0.1:" + std::to_string(office.Port()) +
                              "\ntopic shop/# out 1\ncleansession false\nremote_clientid shop-1-bridge\n"
                              "restart_timeout 1\n");
    ASSERT_TRUE(shop.Start()) << shop.Output();

    TChildProcess subscriber({"/usr/bin/python3", SourceDir() + "/docs/examples/mqtt_subscriber.py", "--port",
                              std::to_string(office.Port()), "--topic", "shop/+/ecr/+/event", "--client-id",
                              "head-office-test", "--state", dir + "/subscriber-state.json"});
    // The session holds the subscription from its first SUBACK on: only then
    // is everything after kept for it.
    ASSERT_TRUE(subscriber.WaitForLineContaining("subscribed to shop/+/ecr/+/event", 30s)) << subscriber.Output();
    TEcrRigConfig config;
    config.Options = {{"MqttBroker", "127.0.0.1:" + std::to_string(shop.Port())}, {"MqttTopic", "shop/1"}};
    TEcrRig rig(config);
    ASSERT_TRUE(rig.Start()) << rig.Failure();
    auto client = rig.ConnectHolding({{1, 7}});
    ASSERT_TRUE(client) << rig.Failure();

    const auto printed = [&] {
        std::map<long long, int> seqs;
        for (const std::string& line : subscriber.Lines())
            if (const auto seq = JsonNumber(line, "seq"))
                ++seqs[*seq];
        return seqs;
    };
    rig.SendOnlines(7, 5, "A", 60s);
    ASSERT_TRUE(WaitUntil([&] { return printed().size() >= 5; }, 60s))
        << subscriber.Output() << shop.Output() << "\n--- office\n"
        << office.Output();

    office.Stop(); // saves the subscriber's and the bridge's sessions
    rig.SendOnlines(7, 15, "B", 60s);
    ASSERT_TRUE(office.Start()) << office.Output();
    rig.SendOnlines(7, 5, "C", 60s);

    std::map<long long, std::string> journal;
    const bool all = WaitUntil(
        [&] {
            journal = JournalJsonBySeq(rig.DataDir());
            const auto got = printed();
            for (const auto& [seq, json] : journal)
                if (seq > 0 && !got.count(seq))
                    return false;
            return !journal.empty();
        },
        60s);
    const auto got = printed();
    std::size_t missing = 0;
    for (const auto& [seq, json] : journal)
        missing += got.count(seq) ? 0 : 1;
    EXPECT_TRUE(all) << missing << " records missing\n" << subscriber.Output() << "\n" << shop.Output();
    for (const auto& [seq, times] : got)
        EXPECT_EQ(times, 1) << "seq " << seq << " printed more than once";
    EXPECT_GE(got.size(), 25U);
    subscriber.Signal(SIGTERM);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

} // namespace
} // namespace pellix::test

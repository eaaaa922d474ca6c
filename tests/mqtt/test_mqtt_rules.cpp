// The publisher's pure rules: broker addresses, topic prefixes and defaults,
// the topic of a record, and the acknowledged mark with acknowledgements out
// of order.
#include "mqtt/ack_window.h"
#include "mqtt/mqtt_settings.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace pellix;

TEST(MqttSettings, BrokerAddresses) {
    struct TCase {
        const char* Text;
        bool Ok;
        const char* Host;
        int Port;
    };
    const TCase cases[] = {
        {"broker.shop.lan", true, "broker.shop.lan", 0},
        {"10.1.2.3:1884", true, "10.1.2.3", 1884},
        {"[fd00::1]:8883", true, "fd00::1", 8883},
        {"[::1]", true, "::1", 0},
        {"fd00::1", true, "fd00::1", 0},
        {"host:", false, "", 0},
        {"host:0", false, "", 0},
        {"host:65536", false, "", 0},
        {"host:12x", false, "", 0},
        {"ho st", false, "", 0},
        {"", false, "", 0},
        {"[fd00::1", false, "", 0},
        {"[fd00::1]x", false, "", 0},
        {"a/b:1883", false, "", 0},
    };
    for (const TCase& c : cases) {
        std::string why;
        const auto broker = ParseMqttBroker(c.Text, why);
        EXPECT_EQ(broker.has_value(), c.Ok) << c.Text << ": " << why;
        if (broker && c.Ok) {
            EXPECT_EQ(broker->Host, c.Host) << c.Text;
            EXPECT_EQ(broker->Port, c.Port) << c.Text;
        }
        if (!c.Ok) {
            EXPECT_FALSE(why.empty()) << c.Text;
        }
    }
}

TEST(MqttSettings, PortDefaultsByTransportAndTextOfTheBroker) {
    TMqttSettings s;
    s.Broker = {"h", 0};
    EXPECT_EQ(s.Port(), 1883);
    s.CaFile = "/ca.pem";
    EXPECT_EQ(s.Port(), 8883);
    s.Broker.Port = 9999;
    EXPECT_EQ(s.Port(), 9999);
    EXPECT_EQ(MqttBrokerText({"fd00::1", 0}, true), "[fd00::1]:8883");
    EXPECT_EQ(MqttBrokerText({"h", 0}, false), "h:1883");
}

TEST(MqttSettings, TopicPrefixesAndDefaults) {
    std::string why;
    EXPECT_EQ(CheckMqttTopic("shops/7/", why).value_or("?"), "shops/7");
    EXPECT_FALSE(CheckMqttTopic("shops/+/x", why));
    EXPECT_FALSE(CheckMqttTopic("shops/#", why));
    EXPECT_FALSE(CheckMqttTopic("", why));
    EXPECT_FALSE(CheckMqttTopic("/", why));
    EXPECT_EQ(DefaultMqttTopic("till-host", "/var/lib/pellix/"), "pellix/till-host/pellix");
    EXPECT_EQ(DefaultMqttTopic("a+b", "/d/line #2"), "pellix/a_b/line__2");
    EXPECT_EQ(DefaultMqttClientId("h", "/srv/line1"), "pellix-h-line1");
}

TEST(MqttSettings, TopicOfARecord) {
    TJournalRecord r;
    r.Ecr = 12;
    EXPECT_EQ(MqttEventTopic("p/q", r), "p/q/ecr/12/event");
    r.Ecr.reset();
    EXPECT_EQ(MqttEventTopic("p/q", r), "p/q/event");
}

TEST(AckWindow, TheMarkIsTheHighestSeqWithEverythingBeforeItAcknowledged) {
    TAckWindow w;
    w.Reset(10);
    // Seq need not be contiguous (the journal skips numbers after a crash).
    w.Sent(11, 1);
    w.Sent(12, 2);
    w.Sent(20, 3);
    w.Sent(21, 4);
    EXPECT_EQ(w.LastSent(), 21U);
    EXPECT_EQ(w.InFlight(), 4U);

    EXPECT_TRUE(w.Acked(3)); // 20 before 11 and 12: the mark stays
    EXPECT_EQ(w.Mark(), 10U);
    EXPECT_TRUE(w.Acked(2));
    EXPECT_EQ(w.Mark(), 10U);
    EXPECT_TRUE(w.Acked(1)); // 11 closes the hole: 11, 12 and 20 are done
    EXPECT_EQ(w.Mark(), 20U);
    EXPECT_FALSE(w.Acked(1)) << "an acknowledgement counts once";
    EXPECT_FALSE(w.Acked(99)) << "not ours";
    EXPECT_EQ(w.InFlight(), 1U);
    EXPECT_TRUE(w.Acked(4));
    EXPECT_EQ(w.Mark(), 21U);
    EXPECT_EQ(w.InFlight(), 0U);

    w.Reset(w.Mark()); // a new connection: sending resumes after the mark
    EXPECT_EQ(w.LastSent(), 21U);
    EXPECT_THROW(w.Sent(21, 5), std::logic_error);
}

// The termios serial port on a real pseudo-terminal.
#include "platform/serial_port.h"
#include "support/line_pty.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <thread>

namespace pellix {
namespace {

using test::LineMsSince;
using test::LineWaitFor;
using test::TLinePtyPeer;
using Clock = std::chrono::steady_clock;

TEST(TtyPortNames, DeviceNameForPort) {
    struct Case {
        const char* port;
        const char* device;
    } cases[] = {
        {"COM1", "/dev/ttyS0"},       {"COM2", "/dev/ttyS1"},  {"COM99", "/dev/ttyS98"},    {"com3", "/dev/ttyS2"},
        {"/dev/pts/7", "/dev/pts/7"}, {"/tmp/x", "/tmp/x"},    {"ttyUSB0", "/dev/ttyUSB0"}, {"COM0", "/dev/COM0"},
        {"COM100", "/dev/COM100"},    {"COM01", "/dev/COM01"}, {"COMX", "/dev/COMX"},       {"COM", "/dev/COM"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DeviceNameForPort(c.port), c.device) << c.port;
}

class TtyPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Port->Open(Peer.SlavePath())) << Port->LastError();
        ASSERT_TRUE(Port->Configure(4800)) << Port->LastError();
    }
    TLinePtyPeer Peer;
    std::unique_ptr<TSerialPort> Port = CreateSystemSerialPort();
};

TEST_F(TtyPortTest, OpensExclusively) {
    EXPECT_TRUE(Port->IsOpen());
    auto other = CreateSystemSerialPort();
    EXPECT_FALSE(other->Open(Peer.SlavePath()));
    EXPECT_FALSE(other->IsOpen());
    EXPECT_NE(other->LastError(), 0);
    Port->Close();
    EXPECT_FALSE(Port->IsOpen());
    EXPECT_TRUE(other->Open(Peer.SlavePath())) << other->LastError();
}

TEST(TtyPortOpen, MissingDeviceFails) {
    auto port = CreateSystemSerialPort();
    EXPECT_FALSE(port->Open("/dev/pellix-no-such-port"));
    EXPECT_EQ(port->LastError(), ENOENT);
    EXPECT_FALSE(port->Configure(4800));
    std::uint8_t b;
    EXPECT_EQ(port->ReadByte(b, 10), -1);
    const std::uint8_t data[1] = {1};
    EXPECT_EQ(port->Write(data, 1), -1);
}

TEST_F(TtyPortTest, EveryByteValuePassesUnchangedBothWays) {
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    EXPECT_EQ(Port->Write(reinterpret_cast<const std::uint8_t*>(all.data()), all.size()), 256);
    EXPECT_EQ(TLinePtyPeer::Hex(Peer.Read(256, 5000)), TLinePtyPeer::Hex(all));
    EXPECT_EQ(Peer.ReadFor(50), ""); // no echo, no added CR

    Peer.Write(all);
    std::string got;
    std::uint8_t b;
    while (got.size() < all.size() && Port->ReadByte(b, 2000) == 1)
        got += static_cast<char>(b);
    EXPECT_EQ(TLinePtyPeer::Hex(got), TLinePtyPeer::Hex(all));
}

TEST_F(TtyPortTest, ReadByteTakesAPresentByteAtOnceAndWaitsOtherwise) {
    Peer.Write("xyz");
    ASSERT_TRUE(LineWaitFor([&] { return Peer.SlaveInputPending() == 3; }, 5000));
    std::uint8_t b = 0;
    const auto start = Clock::now();
    for (char expected : std::string("xyz")) {
        ASSERT_EQ(Port->ReadByte(b, 60000), 1);
        EXPECT_EQ(b, static_cast<std::uint8_t>(expected));
    }
    EXPECT_LT(LineMsSince(start), 30000); // not the wait of 60 s

    const auto idle = Clock::now();
    EXPECT_EQ(Port->ReadByte(b, 60), 0);
    const double waited = LineMsSince(idle);
    EXPECT_GE(waited, 55);
    EXPECT_LT(waited, 30000);

    // A byte that comes during the wait ends it.
    auto later = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Peer.Write("q");
    });
    const auto wait = Clock::now();
    EXPECT_EQ(Port->ReadByte(b, 60000), 1);
    EXPECT_EQ(b, 'q');
    EXPECT_LT(LineMsSince(wait), 30000);
    later.get();
}

TEST_F(TtyPortTest, PurgeInputDropsWhatCame) {
    Peer.Write("stale");
    ASSERT_TRUE(LineWaitFor([&] { return Peer.SlaveInputPending() == 5; }, 5000));
    EXPECT_TRUE(Port->PurgeInput());
    std::uint8_t b;
    EXPECT_EQ(Port->ReadByte(b, 50), 0);
}

// Reading one byte may take more from the device at once: those count as
// received and not yet read, and a purge drops them as well.
TEST_F(TtyPortTest, PurgeInputAlsoDropsWhatAReadTookAhead) {
    Peer.Write("abc");
    ASSERT_TRUE(LineWaitFor([&] { return Peer.SlaveInputPending() == 3; }, 5000));
    std::uint8_t b = 0;
    ASSERT_EQ(Port->ReadByte(b, 1000), 1);
    EXPECT_EQ(b, 'a');
    EXPECT_TRUE(Port->PurgeInput());
    EXPECT_EQ(Port->ReadByte(b, 50), 0) << "b and c were dropped";
    Peer.Write("d");
    ASSERT_EQ(Port->ReadByte(b, 5000), 1);
    EXPECT_EQ(b, 'd');
    // A byte that is there is taken even without time to wait.
    Peer.Write("e");
    ASSERT_TRUE(LineWaitFor([&] { return Peer.SlaveInputPending() == 1; }, 5000));
    ASSERT_EQ(Port->ReadByte(b, 0), 1);
    EXPECT_EQ(b, 'e');
    EXPECT_EQ(Port->ReadByte(b, 0), 0);
}

TEST_F(TtyPortTest, PurgeOutputKeepsBytesThePeerHasNotReadYet) {
    // On a pseudo-terminal written bytes are already at the peer.
    const std::uint8_t ack[2] = {0xFF, 0x06};
    EXPECT_EQ(Port->Write(ack, 2), 2);
    EXPECT_TRUE(Port->PurgeOutput());
    EXPECT_EQ(TLinePtyPeer::Hex(Peer.Read(2, 5000)), "FF 06");
}

TEST_F(TtyPortTest, LargeWriteGoesOutWhole) {
    std::string data(40000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    auto reader = std::async(std::launch::async, [&] { return Peer.Read(data.size(), 20000); });
    EXPECT_EQ(Port->Write(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()),
              static_cast<long>(data.size()));
    EXPECT_TRUE(reader.get() == data);
}

TEST_F(TtyPortTest, WriteThatNobodyTakesFailsInsteadOfHanging) {
    const std::string data(4 << 20, 'x');
    const auto start = Clock::now();
    const long n = Port->Write(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    EXPECT_LT(n, static_cast<long>(data.size()));
    EXPECT_EQ(Port->LastError(), ETIMEDOUT);
    EXPECT_LT(LineMsSince(start), 15000);
}

TEST_F(TtyPortTest, ReadAfterHangUpFailsWithoutSpinning) {
    Peer.CloseMaster();
    std::uint8_t b;
    const auto start = Clock::now();
    EXPECT_EQ(Port->ReadByte(b, 50), -1);
    EXPECT_NE(Port->LastError(), 0);
    EXPECT_GE(LineMsSince(start), 45);
}

} // namespace
} // namespace pellix

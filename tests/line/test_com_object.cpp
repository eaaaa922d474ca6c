// The line driver against a raw peer on a real pseudo-terminal, with the real
// time-outs.
#include "line/block_crc.h"
#include "line/com_object.h"
#include "line/ticks.h"
#include "support/line_pty.h"
#include "support/virtual_ticks.h"

#include "base/event_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace pellix {
namespace {

using test::LineMsSince;
using test::LineWaitFor;
using test::TLinePtyPeer;
using Clock = std::chrono::steady_clock;

const std::string kAck("\xFF\x06", 2), kNak("\xFF\x15", 2);
const std::string kRelease("\xFF\xFF\xFF\xFF\x13\x13", 6);

class ComObjectTest : public ::testing::Test {
protected:
    std::unique_ptr<TSimpleComObject> Open(std::uint32_t speed = 4800) {
        auto com = std::make_unique<TSimpleComObject>();
        com->PortName = Peer.SlavePath();
        com->SetSpeed(speed);
        com->OpenPort();
        return com;
    }
    // Writes bytes and waits until the driver's side has them, so that they
    // count as "already there" for the driver.
    void Arrive(const std::string& bytes) {
        const int before = Peer.SlaveInputPending();
        Peer.Write(bytes);
        ASSERT_TRUE(
            LineWaitFor([&] { return Peer.SlaveInputPending() >= before + static_cast<int>(bytes.size()); }, 5000));
    }
    TLinePtyPeer Peer;
};

// --------------------------------------------------------------- time

TEST(ComObjectTime, TransmitTimeRoundsUp) {
    struct Case {
        std::uint32_t speed, bytes, ms;
    } cases[] = {{1200, 6, 50}, {4800, 6, 13}, {38400, 6, 2}, {4800, 2, 5}, {9600, 6, 7}, {4800, 0, 0}, {4800, 11, 23}};
    for (const Case& c : cases) {
        TSimpleComObject com;
        com.SetSpeed(c.speed);
        EXPECT_EQ(com.TransmitTime(c.bytes), c.ms) << c.speed << " baud, " << c.bytes << " bytes";
    }
    TSimpleComObject com;
    com.SetSpeed(4800);
    EXPECT_EQ(com.Speed, 4800);
    EXPECT_EQ(com.ByteTime, 20833u);
    com.SetSpeed(0); // no division by zero
    EXPECT_EQ(com.ByteTime, 0u);
    EXPECT_EQ(com.TransmitTime(100), 0u);
}

TEST(ComObjectTime, TickArithmeticWrapsAround) {
    struct Case {
        std::uint32_t ref, now, elapsed;
    } cases[] = {
        {1000, 1500, 500},
        {0xFFFFFFF0u, 0x00000010u, 0x20}, // across the wrap
        {0xFFFFFFFFu, 0x00000000u, 1},
        {1500, 1000, 0},               // reference ahead of now
        {0x00000010u, 0xFFFFFFF0u, 0}, // ahead across the wrap
        {0, 0x80000000u, 0x80000000u}, // exactly 2^31 still counts
        {0, 0x80000001u, 0},           // beyond 2^31: ahead
    };
    for (const Case& c : cases)
        EXPECT_EQ(TicksElapsed(c.ref, c.now), c.elapsed) << std::hex << c.ref << " " << c.now;
    // A deadline is reached only when the elapsed time is strictly greater.
    EXPECT_FALSE(TicksElapsed(0xFFFFFFFAu, 0x00000004u) > 10u);
    EXPECT_TRUE(TicksElapsed(0xFFFFFFFAu, 0x00000005u) > 10u);
}

// --------------------------------------------------------------- frames

TEST_F(ComObjectTest, SelectFramesAndBlockIsTaken) {
    auto com = Open();
    for (int ecr : {7, 42, 99}) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%.2d", ecr);
        const std::string select = std::string("\xFF\xFF\x11\x11", 4) + digits;
        std::string buffer;
        auto result = std::async(std::launch::async, [&] { return com->TakeEcr(ecr, buffer, 255); });
        EXPECT_EQ(TLinePtyPeer::Hex(Peer.Read(6, 5000)), TLinePtyPeer::Hex(select));
        Peer.Write(TLinePtyPeer::Block(std::string("S") + digits));
        EXPECT_EQ(result.get(), crOK);
        EXPECT_EQ(buffer, std::string("S") + digits);
        EXPECT_EQ(TLinePtyPeer::Hex(Peer.Read(2, 5000)), TLinePtyPeer::Hex(kAck));
    }
}

TEST_F(ComObjectTest, FreeEcrSendsRelease) {
    auto com = Open();
    com->FreeEcr();
    EXPECT_EQ(TLinePtyPeer::Hex(Peer.Read(6, 5000)), TLinePtyPeer::Hex(kRelease));
    EXPECT_EQ(com->LastWriteTime(), 13u);
}

TEST_F(ComObjectTest, SendBlockPadsBySpeed) {
    // PadCount per speed; unlisted speeds take the row of the highest listed
    // speed below them (1 below 1200).
    struct Case {
        std::uint32_t speed, pads;
    } cases[] = {{1200, 1},  {2400, 2},   {4800, 4},   {9600, 9}, {14400, 4}, {19200, 7},
                 {28800, 9}, {38400, 15}, {57600, 15}, {600, 1},  {3600, 2}};
    for (const Case& c : cases) {
        auto com = Open(c.speed);
        EXPECT_EQ(com->PadCount(), c.pads) << c.speed;
        const std::string expected = std::string(c.pads, '\xFF') + std::string("\x0A\x61\x62\x63\x0D\x3C\xDE", 7);
        auto result = std::async(std::launch::async, [&] { return com->SendBlock("abc"); });
        EXPECT_EQ(TLinePtyPeer::Hex(Peer.Read(expected.size(), 5000)), TLinePtyPeer::Hex(expected)) << c.speed;
        Peer.Write("\x06");
        EXPECT_EQ(result.get(), crOK) << c.speed;
        com->ClosePort();
        Peer.Read(6, 5000); // the release frame of ClosePort
    }
}

TEST_F(ComObjectTest, SendBlockAt4800IsTheKnownFrame) {
    auto com = Open(4800);
    auto result = std::async(std::launch::async, [&] { return com->SendBlock("abc"); });
    EXPECT_EQ(TLinePtyPeer::Hex(Peer.Read(11, 5000)), "FF FF FF FF 0A 61 62 63 0D 3C DE");
    Peer.Write("\x06");
    EXPECT_EQ(result.get(), crOK);
    EXPECT_EQ(com->SpeedIndex(), 2);
    EXPECT_EQ(com->LastWriteTime(), 23u); // eleven bytes at 4800 baud
}

TEST_F(ComObjectTest, SendBlockCutsLongTextTo255PlusCrc) {
    auto com = Open(4800);
    const std::string text(300, 'x');
    std::string body = text + "\r";
    body.resize(255);
    const std::uint16_t crc = BlockCrc(body);
    const std::string expected = (std::string(4, '\xFF') + "\n" + body).substr(0, 255) + static_cast<char>(crc >> 8) +
                                 static_cast<char>(crc & 0xFF);
    auto result = std::async(std::launch::async, [&] { return com->SendBlock(text); });
    const std::string got = Peer.Read(257, 5000);
    EXPECT_EQ(got.size(), 257u);
    EXPECT_EQ(TLinePtyPeer::Hex(got), TLinePtyPeer::Hex(expected));
    Peer.Write("\x06");
    EXPECT_EQ(result.get(), crOK);
}

TEST_F(ComObjectTest, SendBlockResendsOnNakAtMostNineTimes) {
    auto com = Open(4800);
    auto result = std::async(std::launch::async, [&] { return com->SendBlock("abc"); });
    for (int send = 1; send <= 9; ++send) {
        EXPECT_EQ(TLinePtyPeer::Hex(Peer.Read(11, 5000)), "FF FF FF FF 0A 61 62 63 0D 3C DE") << "send " << send;
        Peer.Write("\x15");
    }
    EXPECT_EQ(result.get(), crNAK);
    EXPECT_EQ(Peer.ReadFor(300), "");
}

TEST_F(ComObjectTest, SendBlockNakThenAckAndStrayBytes) {
    auto com = Open(4800);
    auto result = std::async(std::launch::async, [&] { return com->SendBlock("abc"); });
    Peer.Read(11, 5000);
    Peer.Write("\x15");
    Peer.Read(11, 5000);
    Peer.Write("x\x13\x06"); // bytes other than ACK and NAK are ignored
    EXPECT_EQ(result.get(), crOK);
}

TEST_F(ComObjectTest, SendBlockLateAckIsTimeOut) {
    // Eleven bytes at 4800 take 23 ms: the ACK must come within 223 ms of the
    // start of the write. On the virtual clock the ACK comes 224 ms after it.
    test::TVirtualTime time;
    auto com = Open(4800);
    auto result = std::async(std::launch::async, [&] { return com->SendBlock("abc"); });
    Peer.Read(11, 30000);
    test::VirtualSleep(224);
    Peer.Write("\x06");
    EXPECT_EQ(result.get(), crTimeOut);
}

TEST_F(ComObjectTest, SendBlockAckAtTheEndOfTheWindowIsTaken) {
    test::TVirtualTime time;
    auto com = Open(4800);
    auto result = std::async(std::launch::async, [&] { return com->SendBlock("abc"); });
    Peer.Read(11, 30000);
    test::VirtualSleep(223);
    Peer.Write("\x06");
    EXPECT_EQ(result.get(), crOK);
}

TEST_F(ComObjectTest, SendBlockSilentPeerTimesOutNearTheWindow) {
    auto com = Open(4800);
    const auto start = Clock::now();
    EXPECT_EQ(com->SendBlock("abc"), crTimeOut);
    const double ms = LineMsSince(start);
    EXPECT_GE(ms, 215);
    EXPECT_LT(ms, 3000);
}

// --------------------------------------------------------------- GetBlock

std::string BodyWithCrcByte(std::uint8_t value) {
    for (int i = 0; i < 100000; ++i) {
        const std::string body = "b" + std::to_string(i);
        const std::uint16_t crc = BlockCrc(body + "\r");
        if ((crc >> 8) == value || (crc & 0xFF) == value)
            return body;
    }
    return "";
}

std::string Corrupt(std::string block) {
    block.back() = static_cast<char>(block.back() ^ 0x01);
    return block;
}

TEST_F(ComObjectTest, GetBlockCases) {
    const std::string crc0A = BodyWithCrcByte(0x0A), crc0D = BodyWithCrcByte(0x0D);
    ASSERT_FALSE(crc0A.empty());
    ASSERT_FALSE(crc0D.empty());
    struct Case {
        const char* name;
        std::string wire;
        int maxLen;
        int result;
        std::string buffer;
        std::string answers;
    } cases[] = {
        {"plain", TLinePtyPeer::Block("hello"), 255, crOK, "hello", kAck},
        {"bytes before LF ignored", "xy\x13\xFF" + TLinePtyPeer::Block("hello"), 255, crOK, "hello", kAck},
        {"LF inside the body restarts", "\nabc" + TLinePtyPeer::Block("hello"), 255, crOK, "hello", kAck},
        {"CRC byte 0A", TLinePtyPeer::Block(crc0A), 255, crOK, crc0A, kAck},
        {"CRC byte 0D", TLinePtyPeer::Block(crc0D), 255, crOK, crc0D, kAck},
        {"empty body", TLinePtyPeer::Block(""), 255, crOK, "", kAck},
        {"cut to MaxLen", TLinePtyPeer::Block("0123456789"), 4, crOK, "0123", kAck},
        {"cut to 255", TLinePtyPeer::Block(std::string(300, 'a')), 1000, crOK, std::string(255, 'a'), kAck},
        {"bad CRC, NAK, then good", Corrupt(TLinePtyPeer::Block("bad")) + TLinePtyPeer::Block("good"), 255, crOK,
         "good", kNak + kAck},
    };
    auto com = Open(4800);
    for (const Case& c : cases) {
        Peer.Write(c.wire);
        std::string buffer = "stale";
        EXPECT_EQ(com->GetBlock(buffer, c.maxLen, 3000), c.result) << c.name;
        EXPECT_EQ(buffer, c.buffer) << c.name;
        EXPECT_EQ(TLinePtyPeer::Hex(Peer.Read(c.answers.size(), 5000)), TLinePtyPeer::Hex(c.answers)) << c.name;
    }
}

TEST_F(ComObjectTest, GetBlockNinthBadBlockEndsWithNakResultAndNoAnswer) {
    auto com = Open(4800);
    std::string wire;
    for (int i = 0; i < 9; ++i)
        wire += Corrupt(TLinePtyPeer::Block("bad" + std::to_string(i)));
    wire += TLinePtyPeer::Block("too late"); // a tenth, good block is not read any more
    Peer.Write(wire);
    std::string buffer = "stale";
    EXPECT_EQ(com->GetBlock(buffer, 255, 3000), crNAK);
    EXPECT_EQ(buffer, "");
    std::string naks;
    for (int i = 0; i < 8; ++i)
        naks += kNak;
    EXPECT_EQ(TLinePtyPeer::Hex(Peer.Read(16, 5000)), TLinePtyPeer::Hex(naks));
    EXPECT_EQ(Peer.ReadFor(300), "");
}

TEST_F(ComObjectTest, GetBlockWithoutLfTimesOutWithEmptyBuffer) {
    auto com = Open(4800);
    com->FreeEcr(); // LastWriteTime 13 ms: the window is 300 + 13 ms from that write
    Peer.Read(6, 5000);
    Peer.Write("no line feed here");
    std::string buffer = "stale";
    const auto start = Clock::now();
    EXPECT_EQ(com->GetBlock(buffer, 255, 300), crTimeOut);
    const double ms = LineMsSince(start);
    EXPECT_EQ(buffer, "");
    EXPECT_GE(ms, 280);
    EXPECT_LT(ms, 3000);
    EXPECT_EQ(Peer.ReadFor(100), ""); // neither ACK nor NAK
}

TEST_F(ComObjectTest, GetBlockGapOver100MsInsideTheBlockTimesOut) {
    auto com = Open(4800);
    const std::string block = TLinePtyPeer::Block("slow");
    Peer.Write(block.substr(0, 3));
    std::string buffer;
    auto result = std::async(std::launch::async, [&] { return com->GetBlock(buffer, 255, 3000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(400)); // the gap under test
    Peer.Write(block.substr(3));
    EXPECT_EQ(result.get(), crTimeOut);
    EXPECT_EQ(buffer, "");
}

// --------------------------------------------------------------- TakeEcr

TEST_F(ComObjectTest, TakeEcrGivesUpAfterTwiceTheSelectTimePlus50) {
    // Six bytes at 4800 take 13 ms: no LF within 13 + 13 + 50 = 76 ms of the
    // start of the select frame is a time-out.
    auto com = Open(4800);
    std::string buffer = "stale";
    const auto start = Clock::now();
    EXPECT_EQ(com->TakeEcr(7, buffer, 255), crTimeOut);
    const double ms = LineMsSince(start);
    EXPECT_EQ(buffer, "");
    EXPECT_GE(ms, 74);
    EXPECT_LT(ms, 2000);
    EXPECT_EQ(TLinePtyPeer::Hex(Peer.Read(6, 5000)), "FF FF 11 11 30 37");
}

TEST_F(ComObjectTest, TakeEcrDropsWhatCameBeforeTheSelectFrame) {
    auto com = Open(4800);
    Arrive(TLinePtyPeer::Block("old") + "trailing");
    std::string buffer;
    auto result = std::async(std::launch::async, [&] { return com->TakeEcr(7, buffer, 255); });
    EXPECT_EQ(Peer.Read(6, 5000).size(), 6u);
    Peer.Write(TLinePtyPeer::Block("new"));
    EXPECT_EQ(result.get(), crOK);
    EXPECT_EQ(buffer, "new");
}

TEST_F(ComObjectTest, TakeEcrRefusesNumbersWithoutTwoDigitFrame) {
    auto com = Open(4800);
    std::string buffer;
    EXPECT_THROW(com->TakeEcr(0, buffer, 255), std::invalid_argument);
    EXPECT_THROW(com->TakeEcr(100, buffer, 255), std::invalid_argument);
    EXPECT_EQ(Peer.ReadFor(100), "");
}

// --------------------------------------------------------------- open and close

// A port whose device is fixed, whatever name the driver asks for.
class TRedirectPort : public TSerialPort {
public:
    explicit TRedirectPort(std::string path) : Path(std::move(path)), Inner(CreateSystemSerialPort()) {}
    bool Open(const std::string&) override { return Inner->Open(Path); }
    bool Configure(std::uint32_t speed) override { return Inner->Configure(speed); }
    void Close() override { Inner->Close(); }
    bool IsOpen() const override { return Inner->IsOpen(); }
    bool PurgeInput() override { return Inner->PurgeInput(); }
    bool PurgeOutput() override { return Inner->PurgeOutput(); }
    bool WaitSent() override { return Inner->WaitSent(); }
    long Discard(std::size_t n, int ms) override { return Inner->Discard(n, ms); }
    int ReadByte(std::uint8_t& b, int ms) override { return Inner->ReadByte(b, ms); }
    long Write(const std::uint8_t* d, std::size_t n) override { return Inner->Write(d, n); }
    int LastError() const override { return Inner->LastError(); }

private:
    std::string Path;
    std::unique_ptr<TSerialPort> Inner;
};

std::string ErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const ECommError& e) {
        return e.what();
    }
    return "(no ECommError)";
}

TEST_F(ComObjectTest, ClosedDriverRefusesLineOperations) {
    TSimpleComObject com;
    com.PortName = "COM1";
    com.SetSpeed(4800);
    std::string buffer = "kept";
    EXPECT_EQ(ErrorOf([&] { com.TakeEcr(7, buffer, 255); }), "Port not open COM1!");
    EXPECT_EQ(ErrorOf([&] { com.FreeEcr(); }), "Port not open COM1!");
    EXPECT_EQ(ErrorOf([&] { com.SendBlock("abc"); }), "Port not open COM1!");
    EXPECT_EQ(ErrorOf([&] { com.GetBlock(buffer, 255, 100); }), "Port not open COM1!");
    EXPECT_EQ(buffer, "kept");
    EXPECT_NO_THROW(com.ClosePort());
    EXPECT_NO_THROW(com.StartNoise());
    EXPECT_NO_THROW(com.StopNoise());
}

TEST_F(ComObjectTest, OpenTwiceIsAlreadyTakenAndStaysOpen) {
    const std::string path = Peer.SlavePath();
    TSimpleComObject com([path] { return std::make_unique<TRedirectPort>(path); });
    com.PortName = "COM1";
    com.SetSpeed(4800);
    com.OpenPort();
    EXPECT_EQ(ErrorOf([&] { com.OpenPort(); }), "Port COM1 already taken!");
    EXPECT_TRUE(com.IsOpen());
    com.FreeEcr();
    EXPECT_EQ(TLinePtyPeer::Hex(Peer.Read(6, 5000)), TLinePtyPeer::Hex(kRelease));
}

TEST_F(ComObjectTest, OpenFailures) {
    TSimpleComObject missing;
    missing.PortName = "/dev/pellix-no-such-port";
    missing.SetSpeed(4800);
    EXPECT_EQ(ErrorOf([&] { missing.OpenPort(); }),
              "Unable to open port /dev/pellix-no-such-port! /dev/pellix-no-such-port: No such file or directory");
    EXPECT_FALSE(missing.IsOpen());
    // A COM name says which device it tried.
    TSimpleComObject com99;
    com99.PortName = "COM99";
    const std::string why = ErrorOf([&] { com99.OpenPort(); });
    EXPECT_EQ(why.rfind("Unable to open port COM99! /dev/ttyS98: ", 0), 0u) << why;

    // The line is used exclusively: a second driver cannot open it.
    auto first = Open(4800);
    TSimpleComObject second;
    second.PortName = Peer.SlavePath();
    second.SetSpeed(4800);
    EXPECT_EQ(ErrorOf([&] { second.OpenPort(); }),
              "Unable to open port " + Peer.SlavePath() + "! " + Peer.SlavePath() + ": Device or resource busy");
    first->ClosePort();
    EXPECT_NO_THROW(second.OpenPort());
}

class TUnconfigurablePort : public TSerialPort {
public:
    explicit TUnconfigurablePort(bool* closed) : Closed(closed) {}
    bool Open(const std::string&) override { return Opened = true; }
    bool Configure(std::uint32_t) override { return false; }
    void Close() override { *Closed = true; }
    bool IsOpen() const override { return Opened && !*Closed; }
    bool PurgeInput() override { return true; }
    bool PurgeOutput() override { return true; }
    bool WaitSent() override { return true; }
    long Discard(std::size_t, int) override { return 0; }
    int ReadByte(std::uint8_t&, int) override { return 0; }
    long Write(const std::uint8_t*, std::size_t n) override { return static_cast<long>(n); }
    int LastError() const override { return 22; }

private:
    bool* Closed;
    bool Opened = false;
};

TEST_F(ComObjectTest, ConfigureFailureClosesThePortAgain) {
    bool closed = false;
    TSimpleComObject com([&] { return std::make_unique<TUnconfigurablePort>(&closed); });
    com.PortName = "ttyX";
    com.SetSpeed(4800);
    EXPECT_EQ(ErrorOf([&] { com.OpenPort(); }), "Unable to configure port ttyX! /dev/ttyX: Invalid argument (22)");
    EXPECT_TRUE(closed);
    EXPECT_FALSE(com.IsOpen());
    EXPECT_EQ(ErrorOf([&] { com.FreeEcr(); }), "Port not open ttyX!");
}

TEST_F(ComObjectTest, ClosePortReleasesTheLineAndAllowsReopen) {
    auto com = Open(4800);
    com->ClosePort();
    EXPECT_FALSE(com->IsOpen());
    EXPECT_EQ(TLinePtyPeer::Hex(Peer.Read(6, 5000)), TLinePtyPeer::Hex(kRelease));
    com->ClosePort(); // nothing the second time
    EXPECT_EQ(Peer.ReadFor(100), "");
    com->OpenPort();
    EXPECT_TRUE(com->IsOpen());
    com.reset(); // destruction closes: one more release frame
    EXPECT_EQ(TLinePtyPeer::Hex(Peer.Read(6, 5000)), TLinePtyPeer::Hex(kRelease));
}

TEST_F(ComObjectTest, HungUpLineIsLostAndTheDriverStaysOpen) {
    auto com = Open(4800);
    Peer.CloseMaster();
    std::string buffer;
    EXPECT_EQ(com->TakeEcr(7, buffer, 255), crTimeOut);
    EXPECT_TRUE(com->LineLost());
    EXPECT_TRUE(com->IsOpen());
    EXPECT_NO_THROW(com->FreeEcr()); // nothing to write to, no error
    com->ClosePort();
    EXPECT_FALSE(com->IsOpen());
}

// --------------------------------------------------------------- log texts

// A port whose reads and writes fail with fixed error numbers (none of them
// one that means the device is gone).
class TFailingPort : public TSerialPort {
public:
    bool Open(const std::string&) override { return true; }
    bool Configure(std::uint32_t) override { return true; }
    void Close() override {}
    bool IsOpen() const override { return true; }
    bool PurgeInput() override { return true; }
    bool PurgeOutput() override { return true; }
    bool WaitSent() override { return true; }
    long Discard(std::size_t, int) override { return 0; }
    int ReadByte(std::uint8_t&, int ms) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms)); // a failed read still takes its time
        Error = 11;
        return -1;
    }
    long Write(const std::uint8_t*, std::size_t) override {
        Error = 110; // ETIMEDOUT: a device that takes nothing
        return -1;
    }
    int LastError() const override { return Error; }

private:
    int Error = 0;
};

class TTempLog {
public:
    TTempLog() {
        std::string pattern = (std::filesystem::temp_directory_path() / "pellix-line-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        Dir = pattern;
        CloseLog();
        SetLogLocation(Dir + "/linetest", "linetest.exe");
        OpenLog();
    }
    ~TTempLog() {
        CloseLog();
        std::error_code ec;
        std::filesystem::remove_all(Dir, ec);
    }
    std::string Contents() const {
        std::ifstream in(Dir + "/linetest.log", std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    std::string Dir;
};

TEST(ComObjectLog, FailedPortAccessIsLoggedWithErrnoAndPlace) {
    TTempLog log;
    TSimpleComObject com([] { return std::make_unique<TFailingPort>(); });
    com.PortName = "COM3";
    com.SetSpeed(4800);
    com.OpenPort();
    std::string buffer;
    EXPECT_EQ(com.TakeEcr(7, buffer, 255), crTimeOut);
    com.FreeEcr();
    com.AckNak(ACK);
    EXPECT_EQ(com.SendBlock("abc"), crTimeOut);
    EXPECT_EQ(com.LastWriteTime(), 0u); // nothing was written
    com.StartNoise();
    ASSERT_TRUE(LineWaitFor([&] { return log.Contents().find("! NoiseThread") != std::string::npos; }, 5000));
    com.ClosePort();
    const std::string text = log.Contents();
    for (const char* line : {"linetest: Write error 110! TakeEcr\n", "linetest: Read error 11! GetBlock\n",
                             "linetest: WriteFileCs error 110! FreeEcr\n", "linetest: Write error 110! AckNak\n",
                             "linetest: Read error 11! SendBlock\n", "linetest: WriteFileCs error 110! NoiseThread\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text.substr(0, 2000);
}

} // namespace
} // namespace pellix

// The line driver on a virtual clock: a device that goes away and comes
// back, what the log keeps of it, blocks that never end, and the order of
// the calls on the port.
#include "base/event_log.h"
#include "line/block_crc.h"
#include "line/com_object.h"
#include "line/ticks.h"
#include "support/virtual_ticks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <stdlib.h>

namespace pellix {
namespace {

using test::TVirtualTime;
using test::VirtualNow;
using test::VirtualSleep;

// ---------------------------------------------------------------- a device that can vanish

// What the ports of one device share: whether it is there, what it sends,
// and every call made on any port opened on it.
struct TDevice {
    std::mutex M;
    bool Present = true;
    std::string Incoming; // played back, byte after byte, then again ("" nothing)
    std::size_t Pos = 0;
    std::optional<std::uint32_t> At; // virtual tick from which Incoming can be read
    std::vector<std::string> Calls;
    std::vector<std::uint32_t> OpenAttempts; // virtual ticks
    std::vector<std::string> OpenedNames;

    void Call(const std::string& c) {
        std::lock_guard<std::mutex> lk(M);
        Calls.push_back(c);
    }
};

class TDevicePort : public TSerialPort {
public:
    explicit TDevicePort(std::shared_ptr<TDevice> d) : Dev(std::move(d)) {}
    bool Open(const std::string& name) override {
        std::lock_guard<std::mutex> lk(Dev->M);
        Dev->OpenAttempts.push_back(TickCount());
        Dev->OpenedNames.push_back(name);
        Opened = Dev->Present;
        Error = Opened ? 0 : ENOENT;
        return Opened;
    }
    bool Configure(std::uint32_t) override { return true; }
    void Close() override { Opened = false; }
    bool IsOpen() const override { return Opened; }
    bool PurgeInput() override { return Step("PurgeInput"); }
    bool PurgeOutput() override { return Step("PurgeOutput"); }
    bool WaitSent() override { return Step("WaitSent"); }
    long Discard(std::size_t n, int ms) override {
        if (!Step("Discard " + std::to_string(n) + " " + std::to_string(ms)))
            return -1;
        VirtualSleep(static_cast<std::uint32_t>(ms));
        return 0;
    }
    int ReadByte(std::uint8_t& b, int ms) override {
        std::lock_guard<std::mutex> lk(Dev->M);
        if (!Dev->Present) {
            Error = EIO;
            VirtualSleep(static_cast<std::uint32_t>(ms));
            return -1;
        }
        const std::uint32_t wait = Dev->At ? *Dev->At - TickCount() : 0;
        if (Dev->Incoming.empty() || (wait > 0 && wait < 0x80000000u && wait > static_cast<std::uint32_t>(ms))) {
            VirtualSleep(static_cast<std::uint32_t>(ms));
            return 0;
        }
        if (wait > 0 && wait < 0x80000000u)
            VirtualSleep(wait); // complete at At, within this read
        else
            VirtualSleep(2); // one after the other: a byte at 4800 baud
        b = static_cast<std::uint8_t>(Dev->Incoming[Dev->Pos++ % Dev->Incoming.size()]);
        return 1;
    }
    long Write(const std::uint8_t*, std::size_t n) override {
        if (!Step("Write " + std::to_string(n)))
            return -1;
        return static_cast<long>(n);
    }
    int LastError() const override { return Error; }

private:
    bool Step(const std::string& call) {
        Dev->Call(call);
        std::lock_guard<std::mutex> lk(Dev->M);
        Error = Dev->Present ? 0 : EIO;
        return Dev->Present;
    }
    std::shared_ptr<TDevice> Dev;
    bool Opened = false;
    int Error = 0;
};

class TTempLog {
public:
    TTempLog() {
        std::string pattern = (std::filesystem::temp_directory_path() / "pellix-loss-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        Dir = pattern;
        CloseLog();
        SetLogLocation(Dir + "/losstest", "losstest.exe");
        OpenLog();
    }
    ~TTempLog() {
        CloseLog();
        std::error_code ec;
        std::filesystem::remove_all(Dir, ec);
    }
    std::vector<std::string> Lines() const {
        std::ifstream in(Dir + "/losstest.log", std::ios::binary);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    std::size_t Count(const std::string& text) const {
        std::size_t n = 0;
        for (const auto& l : Lines())
            n += l.find(text) != std::string::npos;
        return n;
    }
    std::string All() const {
        std::string s;
        for (const auto& l : Lines())
            s += l + "\n";
        return s;
    }

private:
    std::string Dir;
};

class ComObjectLossTest : public ::testing::Test {
protected:
    ComObjectLossTest() : Com([d = Dev] { return std::make_unique<TDevicePort>(d); }) {
        Com.PortName = "/dev/serial/by-id/test-line";
        Com.SetSpeed(4800);
    }
    void SetPresent(bool present) {
        std::lock_guard<std::mutex> lk(Dev->M);
        Dev->Present = present;
    }
    // Polls as the poll thread does for ms of virtual time; the results.
    std::vector<int> PollFor(std::uint32_t ms) {
        std::vector<int> results;
        const std::uint32_t end = VirtualNow.load() + ms;
        while (static_cast<std::int32_t>(VirtualNow.load() - end) < 0) {
            std::string block;
            results.push_back(Com.TakeEcr(7, block, 255));
            Com.FreeEcr();
        }
        return results;
    }

    TVirtualTime Time;
    TTempLog Log;
    std::shared_ptr<TDevice> Dev = std::make_shared<TDevice>();
    TSimpleComObject Com;
};

TEST_F(ComObjectLossTest, TenMinutesDownKeepTheLogShortAndTheLineComesBackByItself) {
    Com.OpenPort();
    const std::size_t before = Log.Lines().size();
    SetPresent(false);
    const std::uint32_t lostAt = VirtualNow.load();
    const auto down = PollFor(10 * 60 * 1000);
    for (int r : down)
        ASSERT_EQ(r, crTimeOut);
    EXPECT_TRUE(Com.LineLost());
    EXPECT_TRUE(Com.IsOpen());

    // At most one line of the access that failed (the drain before the
    // select notices it here, and has no line of its own), one that the line
    // is lost (with the reason), then one summary a minute.
    const auto lines = Log.Lines();
    EXPECT_LE(Log.Count(" error 5!"), 1u) << Log.All();
    EXPECT_EQ(Log.Count("Line lost on /dev/serial/by-id/test-line: Input/output error (5)"), 1u) << Log.All();
    const std::size_t summaries = Log.Count("Line still down on /dev/serial/by-id/test-line for ");
    EXPECT_GE(summaries, 9u) << Log.All();
    EXPECT_LE(summaries, 10u) << Log.All();
    EXPECT_LE(lines.size() - before, 2 + summaries + 1) << Log.All();
    // A failed poll (select and release) waits at most 100 ms per operation.
    EXPECT_GE(down.size(), 10u * 60 * 1000 / 200 - 10);

    // Attempts to open the device again, the pause doubling from 0.5 s to 5 s,
    // each by the configured name.
    std::vector<std::uint32_t> attempts;
    {
        std::lock_guard<std::mutex> lk(Dev->M);
        attempts = Dev->OpenAttempts;
        for (const auto& n : Dev->OpenedNames)
            EXPECT_EQ(n, "/dev/serial/by-id/test-line");
    }
    ASSERT_GE(attempts.size(), 6u);
    EXPECT_EQ(attempts[1] - lostAt >= 500 && attempts[1] - lostAt < 700, true) << attempts[1] - lostAt;
    const std::uint32_t expectedGaps[] = {1000, 2000, 4000, 5000, 5000};
    for (std::size_t i = 0; i < 5; ++i) {
        const std::uint32_t gap = attempts[i + 2] - attempts[i + 1];
        EXPECT_GE(gap, expectedGaps[i]) << "attempt " << i + 2;
        EXPECT_LE(gap, expectedGaps[i] + 100) << "attempt " << i + 2;
    }
    EXPECT_LE(attempts.size(), 2u + 4 + 600 / 5) << "no attempt faster than every 5 s once the pause is at its top";

    // Back: the next attempt opens it, within the longest pause.
    SetPresent(true);
    {
        std::lock_guard<std::mutex> lk(Dev->M);
        Dev->Incoming = std::string("\n") + "123;" + "\r";
        const std::uint16_t crc = BlockCrc("123;\r");
        Dev->Incoming += static_cast<char>(crc >> 8);
        Dev->Incoming += static_cast<char>(crc & 0xFF);
    }
    const std::uint32_t backAt = VirtualNow.load();
    std::string block;
    int result = crTimeOut;
    while (result != crOK && VirtualNow.load() - backAt < 20000) {
        {
            std::lock_guard<std::mutex> lk(Dev->M);
            Dev->Pos = 0;
        }
        result = Com.TakeEcr(7, block, 255);
    }
    EXPECT_EQ(result, crOK);
    EXPECT_EQ(block, "123;");
    EXPECT_LE(VirtualNow.load() - backAt, TSimpleComObject::ReopenMaxMs + 300);
    EXPECT_FALSE(Com.LineLost());
    EXPECT_EQ(Log.Count("Line back on /dev/serial/by-id/test-line after 6"), 1u) << Log.All();

    // Lost again: the first line of the failure is written again.
    SetPresent(false);
    PollFor(1000);
    EXPECT_EQ(Log.Count("Line lost on "), 2u) << Log.All();
}

TEST_F(ComObjectLossTest, AFailingWriteAlsoLosesTheLineAndTheNoiseThreadStaysQuietWhileDown) {
    Com.OpenPort();
    SetPresent(false);
    Com.FreeEcr();
    EXPECT_TRUE(Com.LineLost());
    EXPECT_EQ(Log.Count("WriteFileCs error 5! FreeEcr"), 1u) << Log.All();
    EXPECT_EQ(Log.Count("Line lost on "), 1u) << Log.All();
    // While down the writes of the idle pattern are not tried, nor logged.
    EXPECT_FALSE(Com.WriteFileCs(reinterpret_cast<const std::uint8_t*>("\xFE\xFE"), 2));
    EXPECT_EQ(Log.Count("NoiseThread"), 0u);
    Com.ClosePort(); // no release frame to a missing device, no attempt to reopen
    EXPECT_FALSE(Com.IsOpen());
    std::lock_guard<std::mutex> lk(Dev->M);
    EXPECT_EQ(Dev->OpenAttempts.size(), 1u);
}

TEST_F(ComObjectLossTest, FailuresThatRepeatOnEveryPollAreSummarisedOnceAMinute) {
    // A failure that is no device loss (here: a refused write) repeats on
    // every poll: its line is written once, then once a minute with a count.
    class TRefusingPort : public TDevicePort {
    public:
        using TDevicePort::TDevicePort;
        long Write(const std::uint8_t*, std::size_t) override { return -1; }
        int LastError() const override { return EAGAIN; }
    };
    TSimpleComObject com([d = Dev] { return std::make_unique<TRefusingPort>(d); });
    com.PortName = "ttyS0";
    com.SetSpeed(4800);
    com.OpenPort();
    const std::uint32_t end = VirtualNow.load() + 5 * 60 * 1000 + 500;
    while (static_cast<std::int32_t>(VirtualNow.load() - end) < 0) {
        std::string block;
        com.TakeEcr(7, block, 255);
        com.FreeEcr();
    }
    const std::string text = "Write error " + std::to_string(EAGAIN) + "! TakeEcr";
    EXPECT_EQ(Log.Count(text), 6u) << Log.All(); // the first, then five summaries
    EXPECT_EQ(Log.Count(text + " ("), 5u) << Log.All();
    EXPECT_FALSE(com.LineLost());
}

// Line faults that the ECRs cause: each is logged at its first poll, then at
// most once a minute with a count, however fast it repeats.
TEST_F(ComObjectLossTest, LineFaultsAreLoggedOnceThenOnceAMinuteWithACount) {
    std::string badCrc = "\n123;\r";
    const std::uint16_t crc = BlockCrc("123;\r") ^ 0x0100;
    badCrc += static_cast<char>(crc >> 8);
    badCrc += static_cast<char>(crc & 0xFF);
    struct TCase {
        const char* Name;
        std::string Bytes; // played back without end
        std::string Text;  // the log line's text
    } cases[] = {
        // First: the other two leave bytes outside blocks too.
        {"bytes outside blocks", "a", "Bytes outside any block on the line, dropped"},
        {"bad CRC storm", badCrc, "Block with a bad CRC from ECR 7: refused with NAK"},
        {"babbling ECR", "\naaaaaaaa", "ECR 7 sent a block that did not end within "},
    };
    Com.OpenPort();
    for (const TCase& c : cases) {
        {
            std::lock_guard<std::mutex> lk(Dev->M);
            Dev->Incoming = c.Bytes;
            Dev->Pos = 0;
        }
        std::string block;
        EXPECT_NE(Com.TakeEcr(7, block, 255), crOK) << c.Name;
        Com.FreeEcr();
        EXPECT_EQ(Log.Count(c.Text), 1u) << c.Name << " is logged at its first poll\n" << Log.All();
        PollFor(5 * 60 * 1000 + 500);
        {
            std::lock_guard<std::mutex> lk(Dev->M);
            Dev->Incoming.clear();
        }
        // Two quiet minutes: the count still owed is written, then no more.
        PollFor(2 * 60 * 1000 + 500);
        const std::size_t lines = Log.Count(c.Text);
        EXPECT_GE(lines, 6u) << c.Name << "\n" << Log.All(); // the first, then one each minute
        EXPECT_LE(lines, 7u) << c.Name << "\n" << Log.All();
        const auto all = Log.Lines();
        const auto last = std::find_if(all.rbegin(), all.rend(),
                                       [&](const std::string& l) { return l.find(c.Text) != std::string::npos; });
        ASSERT_NE(last, all.rend());
        EXPECT_NE(last->find(" more times in "), std::string::npos) << c.Name << ": " << *last;
    }
}

// ---------------------------------------------------------------- bounded receive

TEST_F(ComObjectLossTest, ABlockThatNeverEndsIsGivenUpWithinItsLongestTransmission) {
    Com.OpenPort();
    struct TCase {
        const char* Name;
        std::string Bytes;
    } cases[] = {{"text without end", "\na"}, {"line feeds without end", "\n\n\na"}, {"junk without LF", "a"}};
    for (const TCase& c : cases) {
        {
            std::lock_guard<std::mutex> lk(Dev->M);
            Dev->Incoming = c.Bytes;
            Dev->Pos = 0;
        }
        const std::uint32_t t0 = VirtualNow.load();
        std::string buffer;
        EXPECT_EQ(Com.GetBlock(buffer, 255, 8000), crTimeOut) << c.Name;
        EXPECT_EQ(buffer, "") << c.Name;
        const std::uint32_t took = VirtualNow.load() - t0;
        const std::uint32_t bound =
            c.Bytes[0] == '\n' ? Com.TransmitTime(TSimpleComObject::MaxBlockBytes) + TSimpleComObject::BlockSlackMs + 20
                               : 8000 + 20;
        EXPECT_LE(took, bound) << c.Name;
    }
}

TEST_F(ComObjectLossTest, CancelledWaitsEndAtOnce) {
    Com.OpenPort();
    Com.CancelWaits(true);
    const std::uint32_t t0 = VirtualNow.load();
    std::string buffer;
    EXPECT_EQ(Com.GetBlock(buffer, 255, 8000), crTimeOut);
    EXPECT_EQ(Com.SendBlock("abc"), crTimeOut);
    EXPECT_LE(VirtualNow.load() - t0, 50u);
    Com.CancelWaits(false);
}

// ---------------------------------------------------------------- windows to the millisecond

TEST_F(ComObjectLossTest, AnswersCountUpToTheLastMillisecondOfTheirWindow) {
    // At 4800 baud: SendBlock("abc") is 11 bytes, 23 ms, so its ACK must come
    // within 223 ms of the write; a select frame is 13 ms, so the ECR's LF
    // within 13 + 13 + 50 = 76 ms of it (the drain before takes 1 ms here).
    std::string block = "\n123;\r";
    const std::uint16_t crc = BlockCrc("123;\r");
    block += static_cast<char>(crc >> 8);
    block += static_cast<char>(crc & 0xFF);
    struct TCase {
        const char* Name;
        bool Select;
        std::uint32_t At;
        int Result;
    } cases[] = {{"ACK at 223 ms", false, 223, crOK},
                 {"ACK at 224 ms", false, 224, crTimeOut},
                 {"LF at 76 ms", true, 1 + 76, crOK},
                 {"LF at 77 ms", true, 1 + 77, crTimeOut}};
    Com.OpenPort();
    for (const TCase& c : cases) {
        const std::uint32_t t0 = VirtualNow.load();
        {
            std::lock_guard<std::mutex> lk(Dev->M);
            Dev->Incoming = c.Select ? block : std::string("\x06");
            Dev->Pos = 0;
            Dev->At = t0 + c.At;
        }
        std::string buffer;
        EXPECT_EQ(c.Select ? Com.TakeEcr(7, buffer, 255) : Com.SendBlock("abc"), c.Result) << c.Name;
        {
            std::lock_guard<std::mutex> lk(Dev->M);
            Dev->Incoming.clear();
        }
        VirtualSleep(1000);
    }
}

// ---------------------------------------------------------------- order of port calls

TEST_F(ComObjectLossTest, WritesWaitForTheLastOneToLeaveBeforeThePurgeAndTakeEcrDrainsInOneRead) {
    Com.OpenPort();
    {
        std::lock_guard<std::mutex> lk(Dev->M);
        Dev->Calls.clear();
    }
    Com.FreeEcr();
    Com.AckNak(ACK);
    std::string block;
    Com.TakeEcr(7, block, 255);
    std::lock_guard<std::mutex> lk(Dev->M);
    const std::vector<std::string> expected{"WaitSent",    "PurgeOutput", "Write 6",    "WaitSent",
                                            "PurgeOutput", "Write 2",     "PurgeInput", "Discard 2048 1",
                                            "WaitSent",    "PurgeOutput", "Write 6"};
    EXPECT_EQ(Dev->Calls, expected);
}

} // namespace
} // namespace pellix

namespace pellix {
namespace {

// A device that is not there at the start: OpenPort fails as before;
// OpenPortOrWait opens as a lost line without a log line of its own, tries
// the device with the pauses of a loss, and the line comes up when it appears.
TEST_F(ComObjectLossTest, MissingDeviceAtTheStartIsWaitedForWithTheSamePauses) {
    SetPresent(false);
    EXPECT_THROW(Com.OpenPort(), ECommError);
    EXPECT_FALSE(Com.IsOpen());

    const std::size_t before = Log.Lines().size();
    const std::uint32_t startAt = VirtualNow.load();
    EXPECT_FALSE(Com.OpenPortOrWait());
    EXPECT_TRUE(Com.IsOpen());
    EXPECT_TRUE(Com.LineLost());
    EXPECT_NE(Com.LossReason().find("/dev/serial/by-id/test-line"), std::string::npos) << Com.LossReason();
    EXPECT_EQ(Log.Lines().size(), before) << "the caller says it, once";

    for (int r : PollFor(20000))
        EXPECT_EQ(r, crTimeOut);
    std::vector<std::uint32_t> attempts;
    {
        std::lock_guard<std::mutex> lk(Dev->M);
        attempts = Dev->OpenAttempts;
    }
    // Two failed opens (OpenPort, OpenPortOrWait) at the start, then the
    // pauses of a loss: 0.5 s, 1 s, 2 s, 4 s, 5 s.
    ASSERT_GE(attempts.size(), 7u);
    EXPECT_EQ(attempts[1], startAt);
    const std::uint32_t expectedGaps[] = {500, 1000, 2000, 4000, 5000};
    for (std::size_t i = 0; i < 5; ++i) {
        const std::uint32_t gap = attempts[i + 2] - attempts[i + 1];
        EXPECT_GE(gap, expectedGaps[i]) << "attempt " << i + 2;
        EXPECT_LE(gap, expectedGaps[i] + 100) << "attempt " << i + 2;
    }

    SetPresent(true);
    const std::uint32_t backAt = VirtualNow.load();
    std::string block;
    while (Com.LineLost() && VirtualNow.load() - backAt < 20000)
        Com.TakeEcr(7, block, 255);
    EXPECT_FALSE(Com.LineLost());
    EXPECT_TRUE(Com.LossReason().empty());
    EXPECT_LE(VirtualNow.load() - backAt, TSimpleComObject::ReopenMaxMs + 300);
    EXPECT_EQ(Log.Count("Line back on /dev/serial/by-id/test-line after "), 1u) << Log.All();
    Com.ClosePort();
}

// A device that is there but cannot be opened for another reason is no
// device to wait for: OpenPortOrWait throws as OpenPort does.
TEST(ComObjectOpenOrWait, OtherOpenFailuresStillThrow) {
    struct TDeniedPort : public TSerialPort {
        bool Open(const std::string&) override { return false; }
        bool Configure(std::uint32_t) override { return true; }
        void Close() override {}
        bool IsOpen() const override { return false; }
        bool PurgeInput() override { return false; }
        bool PurgeOutput() override { return false; }
        bool WaitSent() override { return false; }
        long Discard(std::size_t, int) override { return -1; }
        int ReadByte(std::uint8_t&, int) override { return -1; }
        long Write(const std::uint8_t*, std::size_t) override { return -1; }
        int LastError() const override { return EACCES; }
    };
    TSimpleComObject com([] { return std::make_unique<TDeniedPort>(); });
    com.PortName = "/dev/ttyS9";
    com.SetSpeed(4800);
    EXPECT_THROW(com.OpenPortOrWait(), ECommError);
    EXPECT_FALSE(com.IsOpen());
}

} // namespace
} // namespace pellix

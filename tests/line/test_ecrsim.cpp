// The ECR line simulator against the real line driver on its pseudo-terminal.
#include "ecrsim/ecr_sim.h"
#include "line/block_crc.h"
#include "line/com_object.h"
#include "support/e2e_process.h"
#include "support/line_pty.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <set>

namespace pellix {
namespace {

using test::LineMsSince;
using Clock = std::chrono::steady_clock;

// Bound of every wait for the simulator's record: it only matters when the
// awaited frame or event never comes, so it is generous for a busy machine.
constexpr int WaitMs = 30000;

std::string Block(const std::string& body) {
    const std::uint16_t crc = BlockCrc(body + "\r");
    return "\n" + body + "\r" + static_cast<char>(crc >> 8) + static_cast<char>(crc & 0xFF);
}

class EcrSimTest : public ::testing::Test {
protected:
    void Start(TSimOptions options = {}) {
        Sim = std::make_unique<TEcrSim>(options);
        Sim->AddEcr(7, "1234");
        Sim->AddEcr(42, "555");
        std::string error;
        ASSERT_TRUE(Sim->Start(&error)) << error;
        Com.PortName = Sim->SlavePath();
        Com.SetSpeed(options.Baud);
        Com.OpenPort();
    }
    void TearDown() override {
        Com.ClosePort();
        if (Sim)
            Sim->Stop();
    }
    int Count(const std::string& kind, int ecr) const {
        const auto events = Sim->Events();
        return static_cast<int>(std::count_if(events.begin(), events.end(),
                                              [&](const TSimEvent& e) { return e.Kind == kind && e.Ecr == ecr; }));
    }
    int FramesNoted(const std::string& prefix, bool fromPc) const {
        const auto frames = Sim->Frames();
        return static_cast<int>(std::count_if(frames.begin(), frames.end(), [&](const TSimFrame& f) {
            return f.FromPc == fromPc && f.Note.rfind(prefix, 0) == 0;
        }));
    }
    // Selects ecr and returns its block. When a block is expected, a select
    // that gets none is released and sent again: the driver waits only two
    // frame times + 50 ms for the answer, and on a busy machine the
    // simulator's thread may run after that. The ECR's block stays the same
    // (an unacknowledged block is kept pending). Fails after WaitMs.
    std::string Take(int ecr, int expected = crOK) {
        std::string buffer;
        if (expected != crOK) {
            EXPECT_EQ(Com.TakeEcr(ecr, buffer, 255), expected) << "ECR " << ecr;
            return buffer;
        }
        const auto giveUp = Clock::now() + std::chrono::milliseconds(WaitMs);
        int result;
        while ((result = Com.TakeEcr(ecr, buffer, 255)) != crOK && Clock::now() < giveUp)
            Com.FreeEcr();
        EXPECT_EQ(result, crOK) << "ECR " << ecr;
        return buffer;
    }
    // The frames from the last select of ecr on: the exchange that Take
    // completed, without the attempts it released.
    std::vector<TSimFrame> LastExchange(int ecr) const {
        const auto frames = Sim->Frames();
        const std::string select = "select " + std::string(ecr < 10 ? "0" : "") + std::to_string(ecr);
        const auto last = std::find_if(frames.rbegin(), frames.rend(),
                                       [&](const TSimFrame& f) { return f.FromPc && f.Note == select; });
        return last == frames.rend() ? std::vector<TSimFrame>{}
                                     : std::vector<TSimFrame>(std::prev(last.base()), frames.end());
    }

    std::unique_ptr<TEcrSim> Sim;
    TSimpleComObject Com;
};

TEST_F(EcrSimTest, AnswersItsSelectAndRecordsTheFrames) {
    Start();
    EXPECT_EQ(Take(7), "1234;");
    ASSERT_TRUE(Sim->WaitForEvent("status", 7, WaitMs));
    Com.FreeEcr();
    ASSERT_TRUE(Sim->WaitFor(
        [](const auto& frames, const auto&) { return !frames.empty() && frames.back().Note == "release"; }, WaitMs));
    const auto frames = LastExchange(7);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_TRUE(frames[0].FromPc);
    EXPECT_EQ(frames[0].Bytes, std::string("\xFF\xFF\x11\x11\x30\x37", 6));
    EXPECT_EQ(frames[0].Note, "select 07");
    EXPECT_FALSE(frames[1].FromPc);
    EXPECT_EQ(frames[1].Bytes, Block("1234;"));
    EXPECT_EQ(frames[1].Note, "block 07 \"1234;\"");
    EXPECT_EQ(frames[2].Note.rfind("ACK", 0), 0u) << frames[2].Note; // "(late: ...)" on a stalled machine
    EXPECT_EQ(frames[2].Bytes, "\xFF\x06");
    EXPECT_EQ(frames[3].Note, "release");
    EXPECT_LE(frames[0].Time, frames[1].Time);
    const std::string trace = Sim->HexTrace();
    EXPECT_NE(trace.find(" PC>  FF FF 11 11 30 37   select 07\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find(" ECR> 0A 31 32 33 34 3B 0D "), std::string::npos) << trace;
}

TEST_F(EcrSimTest, OtherEcrNumbersAreSilent) {
    Start();
    EXPECT_EQ(Take(8, crTimeOut), "");
    EXPECT_EQ(Take(42), "555;");
}

TEST_F(EcrSimTest, OnlineMessageWithSequenceNumbersAndAnswer) {
    Start();
    Sim->QueueOnline(7, "1", "some;data;");
    Sim->QueueOnline(7, "0", "x;");
    EXPECT_EQ(Take(7), "1234;0;1;some;data;");
    EXPECT_EQ(Com.SendBlock("answer;"), crOK);
    TSimEvent ev;
    ASSERT_TRUE(Sim->WaitForEvent("answer", 7, WaitMs, 0, &ev));
    EXPECT_EQ(ev.Text, "answer;");
    Com.FreeEcr();
    EXPECT_EQ(Take(7), "1234;1;0;x;");
    Com.FreeEcr(); // no answer this time
    ASSERT_TRUE(Sim->WaitForEvent("no-answer", 7, WaitMs, 0, &ev));
    EXPECT_EQ(ev.Text, "1234;1;0;x;");
    EXPECT_EQ(Sim->PendingOnline(7), 0u);
    EXPECT_EQ(Take(7), "1234;"); // queue empty: status again
}

TEST_F(EcrSimTest, SequenceNumbersWrapAndCanRepeat) {
    Start();
    Sim->SetNextSeq(7, 9);
    for (int i = 0; i < 4; ++i)
        Sim->QueueOnline(7, "0", "");
    Sim->RepeatSeq(7, 0);
    EXPECT_EQ(Take(7), "1234;9;0;");
    Com.FreeEcr();
    EXPECT_EQ(Take(7), "1234;0;0;");
    Com.FreeEcr();
    Sim->RepeatSeq(7, 1);
    EXPECT_EQ(Take(7), "1234;0;0;"); // the old number once more
    Com.FreeEcr();
    EXPECT_EQ(Take(7), "1234;1;0;");
}

TEST_F(EcrSimTest, UnacknowledgedMessageIsSentAgainUnchanged) {
    Start();
    Sim->QueueOnline(7, "7", "ask;");
    Sim->SetFault(7, TSimFault::BadCrc, -1);
    EXPECT_EQ(Take(7, crNAK), ""); // eight NAKs, the ninth bad block goes unanswered
    EXPECT_EQ(Count("nak-received", 7), 8);
    Sim->ClearFaults(7);
    Com.FreeEcr();
    ASSERT_TRUE(Sim->WaitForEvent("no-ack", 7, WaitMs));
    EXPECT_EQ(Take(7), "1234;0;7;ask;");
}

// Every third select goes unanswered. Read from the simulator's own record
// (a select the driver gave up on early still counts as answered there).
TEST_F(EcrSimTest, PeriodicFaultHitsEveryKthOccasion) {
    Start();
    Sim->SetPeriodicFault(7, TSimFault::Silence, 3);
    for (int i = 1; i <= 7; ++i) {
        std::string buffer;
        Com.TakeEcr(7, buffer, 255);
        Com.FreeEcr();
    }
    // Per select of ECR 7: '.' when its block followed, 'x' when nothing did.
    auto outcomes = [](const std::vector<TSimFrame>& frames) {
        std::string hits;
        for (const TSimFrame& f : frames) {
            if (f.FromPc && f.Note == "select 07")
                hits += 'x';
            else if (!f.FromPc && f.Note.rfind("block 07", 0) == 0 && !hits.empty())
                hits.back() = '.';
        }
        return hits;
    };
    ASSERT_TRUE(Sim->WaitFor(
        [&](const auto& frames, const auto&) {
            const std::string hits = outcomes(frames);
            return hits.size() == 7 && hits.back() == '.';
        },
        WaitMs))
        << outcomes(Sim->Frames());
    EXPECT_EQ(outcomes(Sim->Frames()), "..x..x.");
    EXPECT_EQ(Count("fault", 7), 2);
}

TEST_F(EcrSimTest, InlineCommandGetsTheConfiguredReply) {
    Start();
    struct Case {
        const char* reply;
    } cases[] = {{nullptr}, {"E12;"}};
    for (const Case& c : cases) {
        if (c.reply)
            Sim->SetReply(7, c.reply);
        const std::size_t from = Sim->EventCount();
        EXPECT_EQ(Take(7), "1234;");
        EXPECT_EQ(Com.SendBlock("I01;"), crOK);
        std::string reply;
        EXPECT_EQ(Com.GetBlock(reply, 255, 8000), crOK);
        EXPECT_EQ(reply, c.reply ? c.reply : "OK");
        TSimEvent ev;
        ASSERT_TRUE(Sim->WaitForEvent("command", 7, WaitMs, from, &ev));
        EXPECT_EQ(ev.Text, "I01;");
        ASSERT_TRUE(Sim->WaitForEvent("reply", 7, WaitMs, from, &ev));
        EXPECT_EQ(ev.Text, reply);
        Com.FreeEcr();
        Com.FreeEcr();
    }
}

TEST_F(EcrSimTest, FiscalPrinterAsksUntilStoppedAndConfirmsWithNextSequence) {
    Start();
    Sim->SetPrinter(7, "5");
    EXPECT_EQ(Take(7), "1234;0;5;");
    EXPECT_EQ(Com.SendBlock("abc;"), crOK);
    TSimEvent ev;
    ASSERT_TRUE(Sim->WaitForEvent("answer", 7, WaitMs, 0, &ev));
    EXPECT_EQ(ev.Text, "abc;");
    Com.FreeEcr();
    EXPECT_EQ(Take(7), "1234;1;5;"); // the next number confirms the command
    Com.FreeEcr();
    Sim->RepeatSeq(7, 1);
    EXPECT_EQ(Take(7), "1234;1;5;"); // deliberately not confirmed
    Com.FreeEcr();
    Sim->SetPrinter(7, "A", "9;");
    EXPECT_EQ(Take(7), "1234;2;A;9;");
    Com.FreeEcr();
    Sim->SetPrinter(7, "");
    EXPECT_EQ(Take(7), "1234;");
}

TEST_F(EcrSimTest, ShortOnlineTextsArePaddedToEightBytes) {
    Start();
    Sim->AddEcr(3, "1");
    Sim->QueueOnline(3, "5", "");
    EXPECT_EQ(Take(3), "1;0;5;;;");
}

TEST_F(EcrSimTest, OwnBlockFaults) {
    struct Case {
        const char* name;
        TSimFault fault;
        int count;
        int result;
        int naksFromPc;
    } cases[] = {
        {"silence", TSimFault::Silence, 1, crTimeOut, 0},
        {"badcrc twice", TSimFault::BadCrc, 2, crOK, 2},
        {"junk", TSimFault::Junk, 1, crOK, 0},
        {"second LF", TSimFault::SecondLf, 1, crOK, 0},
        {"slow", TSimFault::Slow, 1, crTimeOut, 0},
    };
    Start();
    for (const Case& c : cases) {
        Sim->ClearRecord();
        Sim->SetFault(7, c.fault, c.count, c.fault == TSimFault::Slow ? 200 : 0);
        std::string buffer;
        EXPECT_EQ(Com.TakeEcr(7, buffer, 255), c.result) << c.name;
        EXPECT_EQ(buffer, c.result == crOK ? "1234;" : "") << c.name;
        Com.FreeEcr();
        // A release sent while the slow block still goes out collides with
        // it: the simulator records it as lost.
        const std::string last = c.fault == TSimFault::Slow ? "lost: sent while an ECR talked" : "release";
        ASSERT_TRUE(Sim->WaitFor(
            [&](const auto& frames, const auto&) { return !frames.empty() && frames.back().Note == last; }, WaitMs))
            << c.name;
        EXPECT_EQ(FramesNoted("NAK", true), c.naksFromPc) << c.name;
        EXPECT_GE(Count("fault", 7), 1) << c.name;
        // The fault is used up: the next poll is answered normally.
        EXPECT_EQ(Take(7), "1234;") << c.name;
        Com.FreeEcr();
    }
}

TEST_F(EcrSimTest, FaultsOnThePcsBlocks) {
    Start();
    // Two refusals: the PC sends the block three times, then it is taken.
    Sim->SetFault(7, TSimFault::Nak, 2);
    EXPECT_EQ(Take(7), "1234;");
    Sim->ClearRecord();
    EXPECT_EQ(Com.SendBlock("I01;"), crOK);
    std::string reply;
    EXPECT_EQ(Com.GetBlock(reply, 255, 8000), crOK);
    EXPECT_EQ(FramesNoted("block \"I01;\"", true), 3);
    Com.FreeEcr();

    // No acknowledgement at all: time-out.
    Sim->SetFault(7, TSimFault::NoAck, 1);
    EXPECT_EQ(Take(7), "1234;");
    EXPECT_EQ(Com.SendBlock("I02;"), crTimeOut);
    Com.FreeEcr();

    // Refused every time: nine sends, result NAK.
    Sim->SetFault(7, TSimFault::Nak, -1);
    EXPECT_EQ(Take(7), "1234;");
    Sim->ClearRecord();
    EXPECT_EQ(Com.SendBlock("I03;"), crNAK);
    EXPECT_EQ(FramesNoted("block \"I03;\"", true), 9);
    Com.FreeEcr();
}

// Plays the PC by hand on the simulator's line, to send what the driver never
// sends: a block with a broken CRC.
TEST(EcrSimRaw, BadCrcFromThePcIsRefusedAndTheResendTaken) {
    TEcrSim sim;
    sim.AddEcr(7, "1234");
    std::string error;
    ASSERT_TRUE(sim.Start(&error)) << error;
    auto port = CreateSystemSerialPort();
    ASSERT_TRUE(port->Open(sim.SlavePath()));
    ASSERT_TRUE(port->Configure(4800));
    auto send = [&](const std::string& bytes) {
        ASSERT_EQ(port->Write(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                  static_cast<long>(bytes.size()));
    };
    auto read = [&](std::size_t n) {
        std::string got;
        std::uint8_t b;
        while (got.size() < n && port->ReadByte(b, WaitMs) == 1)
            got += static_cast<char>(b);
        return got;
    };
    send(std::string("\xFF\xFF\x11\x11\x30\x37", 6));
    EXPECT_EQ(read(9), Block("1234;"));
    send("\xFF\x06");
    std::string bad = std::string(4, '\xFF') + Block("R1;");
    bad.back() = static_cast<char>(bad.back() ^ 0x40);
    send(bad);
    EXPECT_EQ(read(1), "\x15");
    send(std::string(4, '\xFF') + Block("R1;"));
    EXPECT_EQ(read(1), "\x06");
    EXPECT_EQ(read(Block("OK").size()), Block("OK")); // the reply to the command
    send("\xFF\x06");
    TSimEvent ev;
    ASSERT_TRUE(sim.WaitForEvent("bad-crc", 7, WaitMs, 0, &ev));
    EXPECT_EQ(ev.Text, "R1;");
    ASSERT_TRUE(sim.WaitForEvent("command", 7, WaitMs, 0, &ev));
    EXPECT_EQ(ev.Text, "R1;");
    ASSERT_TRUE(sim.WaitForEvent("reply", 7, WaitMs, 0, &ev));
    EXPECT_EQ(ev.Text, "OK");
    port->Close();
    sim.Stop();
}

TEST_F(EcrSimTest, IdlePatternIsRecognisedAndHarmless) {
    Start();
    Com.StartNoise();
    ASSERT_TRUE(Sim->WaitFor(
        [](const auto& frames, const auto&) {
            return std::any_of(frames.begin(), frames.end(), [](const TSimFrame& f) { return f.Note == "idle"; });
        },
        WaitMs));
    EXPECT_EQ(Take(7), "1234;");
    Com.StopNoise();
    EXPECT_EQ(Count("unexpected", 0) + Count("unexpected", 7), 0);
}

TEST_F(EcrSimTest, PacedAtTheLineSpeed) {
    // At 1200 baud a byte takes 8.3 ms: the select frame (6 bytes) is
    // complete 41.7 ms after its first byte, and the status block (9 bytes)
    // needs 75 ms on the wire.
    TSimOptions options;
    options.Baud = 1200;
    options.Pace = true;
    Start(options);
    const auto start = Clock::now();
    EXPECT_EQ(Take(7), "1234;");
    EXPECT_GE(LineMsSince(start), 100);
    const auto frames = Sim->Frames();
    ASSERT_GE(frames.size(), 2u);
    EXPECT_GE(frames[1].Time - frames[0].Time, 0.040);
}

TEST(EcrSimFormat, TraceAndEventLines) {
    EXPECT_EQ(TEcrSim::FormatFrame({12.345, true, std::string("\xFF\xFF\x11\x11\x30\x37", 6), "select 07"}),
              "+12.345000 PC>  FF FF 11 11 30 37   select 07");
    EXPECT_EQ(TEcrSim::FormatFrame({0.5, false, "\x06", "ACK 07"}), "+0.500000 ECR> 06   ACK 07");
    EXPECT_EQ(TEcrSim::FormatEvent({1.25, "answer", 7, "a\\b\x01;"}), "+1.250 answer 7 a\\\\b\\x01;");
    EXPECT_EQ(TEcrSim::FormatEvent({2, "no-answer", 42, ""}), "+2.000 no-answer 42");
}

TEST(EcrSimConfig, RefusesUnknownEcrs) {
    TEcrSim sim;
    EXPECT_THROW(sim.AddEcr(0, "1"), std::invalid_argument);
    EXPECT_THROW(sim.AddEcr(100, "1"), std::invalid_argument);
    EXPECT_THROW(sim.QueueOnline(5, "1", ""), std::invalid_argument);
    sim.AddEcr(5, "12345678");
    EXPECT_TRUE(sim.HasEcr(5));
    EXPECT_FALSE(sim.HasEcr(6));
}

// Two ECRs on one number: both answer every select, the line carries one
// block in turn, and both take the ACK as their own, so the block that lost
// the collision is gone. Whatever selects a busy machine repeats, every
// message is either received or reported lost, never both.
TEST_F(EcrSimTest, TwinsOnOneNumberTakeTurnsAndLoseTheOthersMessage) {
    Start();
    Sim->SetTwin(7, "999");
    std::set<std::string> sent;
    for (const char* data : {"m1;", "m2;"}) {
        Sim->QueueOnline(7, "0", data);
        Sim->QueueTwinOnline(7, "0", std::string("t") + (data + 1));
    }
    std::set<std::string> received, serials;
    const auto lostIn = [](const std::vector<TSimEvent>& events) {
        std::set<std::string> lost;
        for (const TSimEvent& e : events)
            if (e.Kind == "lost" && e.Ecr == 7)
                lost.insert(e.Text);
        return lost;
    };
    const auto lostTexts = [&] { return lostIn(Sim->Events()); };
    for (int i = 0; i < 40 && received.size() + lostTexts().size() < 4; ++i) {
        const std::string block = Take(7);
        serials.insert(block.substr(0, block.find(';')));
        if (block.size() > 7)
            received.insert(block);
        Com.FreeEcr();
    }
    // The lost event comes as the ACK is taken, after TakeEcr returned.
    ASSERT_TRUE(Sim->WaitFor(
        [&](const auto&, const auto& events) { return received.size() + lostIn(events).size() >= 4; }, WaitMs))
        << Sim->HexTrace();
    const std::set<std::string> lost = lostTexts();
    EXPECT_FALSE(lost.empty());
    EXPECT_FALSE(received.empty());
    for (const std::string& r : received)
        EXPECT_EQ(lost.count(r), 0u) << r;
    std::set<std::string> all = received;
    all.insert(lost.begin(), lost.end());
    const std::set<std::string> expected{"1234;0;0;m1;", "1234;1;0;m2;", "999;0;0;t1;", "999;1;0;t2;"};
    EXPECT_EQ(all, expected);
    EXPECT_EQ(serials, (std::set<std::string>{"1234", "999"})) << "the line carries each in turn";
    EXPECT_EQ(Sim->PendingOnline(7), 0u);

    Sim->SetTwin(7, "");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Take(7), "1234;") << "without its twin the ECR answers alone";
        Com.FreeEcr();
    }
}

// One pass of a poll loop over two ECRs, the second of which gets an inline
// command; the trace is printed for the reader. The exchanges compared are
// the ones that succeeded (a select the driver gave up on is sent again).
TEST_F(EcrSimTest, PollPassOverTwoEcrsWithInlineCommand) {
    Start();
    Com.FreeEcr();
    for (int ecr : {7, 42}) {
        ASSERT_FALSE(Take(ecr).empty()) << "ECR " << ecr;
        if (ecr == 42) {
            ASSERT_EQ(Com.SendBlock("I01;"), crOK);
            std::string reply;
            ASSERT_EQ(Com.GetBlock(reply, 255, 8000), crOK);
            EXPECT_EQ(reply, "OK");
        }
        Com.FreeEcr();
        Com.FreeEcr();
    }
    // The frames from the last select of `from` up to the next select of `to` (or the end).
    auto exchange = [](const std::vector<TSimFrame>& frames, const std::string& from, const std::string& to) {
        std::vector<std::string> notes;
        auto it = std::find_if(frames.rbegin(), frames.rend(),
                               [&](const TSimFrame& f) { return f.FromPc && f.Note == from; });
        if (it == frames.rend())
            return notes;
        for (auto f = std::prev(it.base()); f != frames.end(); ++f) {
            if (!notes.empty() && f->FromPc && f->Note == to)
                break;
            notes.push_back((f->FromPc ? "PC " : "ECR ") + f->Note);
        }
        return notes;
    };
    const std::vector<std::string> first = {"PC select 07", "ECR block 07 \"1234;\"", "PC ACK", "PC release",
                                            "PC release"};
    const std::vector<std::string> second = {
        "PC select 42", "ECR block 42 \"555;\"", "PC ACK", "PC block \"I01;\" crc ok",
        "ECR ACK 42",   "ECR block 42 \"OK\"",   "PC ACK", "PC release",
        "PC release"};
    ASSERT_TRUE(Sim->WaitFor(
        [&](const auto& frames, const auto&) { return exchange(frames, "select 42", "").size() >= second.size(); },
        WaitMs));
    const auto frames = Sim->Frames();
    EXPECT_EQ(exchange(frames, "select 07", "select 42"), first);
    EXPECT_EQ(exchange(frames, "select 42", ""), second);
    std::cout << Sim->HexTrace();
}

} // namespace
} // namespace pellix

namespace pellix {
namespace {

// The line taken away and given back at the same link, and an ECR that
// talks without end, as the driver sees them.
TEST_F(EcrSimTest, VanishReturnAndBabble) {
    const std::string dir = test::MakeTempDir("pellix-sim-link");
    TSimOptions options;
    options.Link = dir + "/line";
    Start(options);
    Com.ClosePort();
    Com.PortName = options.Link;
    Com.OpenPort();
    EXPECT_EQ(Take(7), "1234;");

    Sim->Vanish();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(options.Link)));
    Take(7, crTimeOut);
    EXPECT_TRUE(Com.LineLost());

    ASSERT_TRUE(Sim->Return());
    EXPECT_EQ(std::filesystem::read_symlink(options.Link).string(), Sim->SlavePath());
    std::string buffer;
    EXPECT_TRUE(test::WaitUntil([&] { return Com.TakeEcr(7, buffer, 255) == crOK; }, std::chrono::seconds(15)));
    EXPECT_EQ(buffer, "1234;");
    Com.FreeEcr();

    Sim->SetBabble(42, true);
    const auto t0 = std::chrono::steady_clock::now();
    Take(42, crTimeOut);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20)); // not held for good
    EXPECT_EQ(Count("fault", 42), 1);
    EXPECT_EQ(Take(7), "1234;") << "the others still answer while 42 talks";
    Sim->SetBabble(42, false);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

} // namespace
} // namespace pellix

namespace pellix {
namespace {

// --quiet: the first event of a kind, ECR and text is printed; the same one
// again only after a minute of simulator time, with how many were left out;
// another text, ECR or kind is printed at once.
TEST(EcrSimQuietOutput, RepeatsArePrintedOnceAMinuteWithTheirCount) {
    TEventThrottle throttle;
    const struct {
        double Time;
        const char* Kind;
        int Ecr;
        const char* Text;
        const char* Printed; // empty: only counted
    } cases[] = {
        {0.5, "no-answer", 3, "5", "+0.500 no-answer 3 5"},
        {0.7, "no-answer", 3, "5", ""},
        {30.0, "no-answer", 3, "5", ""},
        {31.0, "no-answer", 2, "5", "+31.000 no-answer 2 5"},
        {32.0, "no-answer", 3, "A", "+32.000 no-answer 3 A"},
        {33.0, "answer", 3, "5", "+33.000 answer 3 5"},
        {60.4, "no-answer", 3, "5", ""},
        {60.5, "no-answer", 3, "5", "+60.500 no-answer 3 5 (3 more since +0.500)"},
        {61.0, "no-answer", 3, "5", ""},
        {200.0, "no-answer", 3, "5", "+200.000 no-answer 3 5 (1 more since +60.500)"},
        {300.0, "no-answer", 3, "5", "+300.000 no-answer 3 5"},
    };
    for (const auto& c : cases) {
        const TSimEvent e{c.Time, c.Kind, c.Ecr, c.Text};
        EXPECT_EQ(throttle.Pass(e), c.Printed) << c.Time << " " << c.Kind << " " << c.Ecr;
    }
}

} // namespace
} // namespace pellix

// The simulator as the server's independent peer: its own CRC and pad table
// agree with the driver's, and it holds the PC to the wire format and to the
// acknowledgement and answer windows, reporting each breach as an event.
#include "ecrsim/ecr_sim.h"
#include "ecrsim/sim_wire.h"
#include "line/block_crc.h"
#include "line/com_object.h"
#include "line/line_frames.h"
#include "platform/serial_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace pellix {
namespace {

std::string AllBytes() {
    std::string s;
    for (int i = 0; i < 256; ++i)
        s += static_cast<char>(i);
    return s;
}

TEST(EcrSimWire, CrcAgreesWithTheServersOnKnownBlocks) {
    struct TCase {
        std::string BodyWithCr;
        int Known; // -1: no published value, the driver's is the reference
    };
    const TCase cases[] = {
        {"123456789", 0xA829},
        {"\r", 0x8009},
        {"abc\r", 0x3CDE},
        {"", 0},
        {"1234;\r", -1},
        {"1234;0;1;some;data;\r", -1},
        {std::string("\xFF\xFE\x0A\x0D\x00\x80", 6), -1},
        {AllBytes(), -1},
        {std::string(254, 'x') + "\r", -1},
        {std::string(1000, '\x5A'), -1},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(simwire::Crc(c.BodyWithCr), BlockCrc(c.BodyWithCr)) << simwire::Crc(c.BodyWithCr);
        if (c.Known >= 0) {
            EXPECT_EQ(simwire::Crc(c.BodyWithCr), c.Known);
        }
        // The check the driver makes of a received block: shifting body, CR and
        // both CRC bytes of the simulator's block through its division ends at 0.
        if (!c.BodyWithCr.empty() && c.BodyWithCr.back() == '\r') {
            const std::string block =
                simwire::EcrBlock(std::string_view(c.BodyWithCr).substr(0, c.BodyWithCr.size() - 1));
            std::uint16_t reg = 0;
            for (std::size_t i = 1; i < block.size(); ++i) // after the LF
                reg = CrcShiftIn(reg, static_cast<std::uint8_t>(block[i]));
            EXPECT_EQ(reg, 0) << "block of " << c.BodyWithCr.size() << " bytes";
        }
    }
}

TEST(EcrSimWire, PadsPerSpeedAgreeWithTheServers) {
    for (const TSpeedRow& row : SpeedTable)
        EXPECT_EQ(simwire::BlockPads(row.Speed), static_cast<int>(row.PadCount)) << row.Speed;
    EXPECT_EQ(simwire::BlockPads(57600), -1);
    EXPECT_EQ(SelectFrame(7), std::string(simwire::SelectPads, '\xFF') + "\x11\x11" + "07");
}

// Plays the PC by hand, to send what the driver never sends.
class EcrSimStrictTest : public ::testing::Test {
protected:
    void Start(const TSimOptions& options = {}) {
        Sim = std::make_unique<TEcrSim>(options);
        Sim->AddEcr(7, "1234");
        std::string error;
        ASSERT_TRUE(Sim->Start(&error)) << error;
        Port = CreateSystemSerialPort();
        ASSERT_TRUE(Port->Open(Sim->SlavePath()));
        ASSERT_TRUE(Port->Configure(options.Baud));
    }
    void TearDown() override {
        if (Port)
            Port->Close();
        if (Sim)
            Sim->Stop();
    }
    void Send(const std::string& bytes) {
        ASSERT_EQ(Port->Write(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                  static_cast<long>(bytes.size()));
    }
    std::string Read(std::size_t n) {
        std::string got;
        std::uint8_t b;
        while (got.size() < n && Port->ReadByte(b, 5000) == 1)
            got += static_cast<char>(b);
        return got;
    }
    std::vector<TSimEvent> EventsOf(const std::string& kind, std::size_t from) const {
        std::vector<TSimEvent> out;
        const auto all = Sim->Events();
        for (std::size_t i = from; i < all.size(); ++i)
            if (all[i].Kind == kind)
                out.push_back(all[i]);
        return out;
    }
    std::unique_ptr<TEcrSim> Sim;
    std::unique_ptr<TSerialPort> Port;
};

TEST_F(EcrSimStrictTest, FramesWithOtherPadCountsAreFaults) {
    Start();
    const std::string ff(1, '\xFF');
    struct TCase {
        std::string Bytes;
        int Ecr;
        std::string Fault; // empty: an exact frame, no fault
    };
    const TCase cases[] = {
        {ff + ff + "\x11\x11" + "08", 8, ""},
        {ff + ff + ff + "\x11\x11" + "08", 8, "select after 3 FF, not 2"},
        {ff + "\x11\x11" + "08", 8, "select after 1 FF, not 2"},
        {ff + ff + ff + ff + "\x13\x13", 0, ""},
        {ff + ff + ff + "\x13\x13", 0, "release after 3 FF, not 4"},
        {ff + ff + ff + ff + ff + "\x13\x13", 0, "release after 5 FF, not 4"},
        {ff + "\x06", 0, ""},
        {ff + ff + "\x06", 0, "ACK after 2 FF, not 1"},
        {ff + ff + "\x15", 0, "NAK after 2 FF, not 1"},
        {std::string(4, '\xFF') + simwire::EcrBlock("X;"), 0, ""},
        {std::string(3, '\xFF') + simwire::EcrBlock("X;"), 0, "block after 3 FF, not 4"},
        {std::string(15, '\xFF') + simwire::EcrBlock("X;"), 0, "block after 15 FF, not 4"},
        {"\x01", 0, "no frame: \\x01"},
        {"\xFE\x01", 0, "no frame: \\xFE"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(TEcrSim::Escape(c.Bytes));
        const std::size_t mark = Sim->EventCount();
        Send(c.Bytes);
        // A fault of its own behind each case: the first fault from the mark
        // on is the case's own, or the marker when the case was exact.
        Send(std::string(1, '\x02'));
        TSimEvent ev;
        ASSERT_TRUE(Sim->WaitForEvent("bad-frame", 0, 5000, mark, &ev));
        if (c.Fault.empty()) {
            EXPECT_EQ(ev.Text, "no frame: \\x02");
        } else {
            EXPECT_EQ(ev.Text, c.Fault);
            EXPECT_EQ(ev.Ecr, c.Ecr);
        }
        ASSERT_TRUE(Sim->WaitFor(
            [&](const auto&, const auto& events) {
                return std::any_of(events.begin() + static_cast<std::ptrdiff_t>(mark), events.end(),
                                   [](const TSimEvent& e) { return e.Text == "no frame: \\x02"; });
            },
            5000));
    }
}

TEST_F(EcrSimStrictTest, TheDriversFramesAreExactAtEverySpeed) {
    for (const TSpeedRow& row : SpeedTable) {
        SCOPED_TRACE(row.Speed);
        TSimOptions options;
        options.Baud = row.Speed;
        auto sim = std::make_unique<TEcrSim>(options);
        sim->AddEcr(7, "1234");
        sim->QueueOnline(7, "1", "data;");
        std::string error;
        ASSERT_TRUE(sim->Start(&error)) << error;
        TSimpleComObject com;
        com.PortName = sim->SlavePath();
        com.SetSpeed(row.Speed);
        com.OpenPort();
        std::string buffer;
        ASSERT_EQ(com.TakeEcr(7, buffer, 255), crOK);
        EXPECT_EQ(com.SendBlock("answer;"), crOK);
        ASSERT_TRUE(sim->WaitForEvent("answer", 7, 5000));
        com.FreeEcr();
        ASSERT_EQ(com.TakeEcr(7, buffer, 255), crOK); // status: an inline command and its reply
        EXPECT_EQ(com.SendBlock("I1;"), crOK);
        EXPECT_EQ(com.GetBlock(buffer, 255, 5000), crOK);
        EXPECT_EQ(buffer, "OK");
        com.FreeEcr();
        ASSERT_TRUE(sim->WaitFor(
            [](const auto& frames, const auto&) { return !frames.empty() && frames.back().Note == "release"; }, 5000));
        com.ClosePort();
        sim->Stop();
        for (const TSimEvent& e : sim->Events())
            EXPECT_NE(e.Kind, "bad-frame") << e.Text;
    }
}

TEST_F(EcrSimStrictTest, LateAcknowledgementIsAFaultAndStillTaken) {
    Start();
    Send(std::string("\xFF\xFF\x11\x11\x30\x37", 6));
    ASSERT_EQ(Read(9), simwire::EcrBlock("1234;"));
    // Past the window on any machine: the fault is what is being made here.
    std::this_thread::sleep_for(std::chrono::milliseconds(simwire::AckWindowMs + 150));
    Send("\xFF\x06");
    TSimEvent ev;
    ASSERT_TRUE(Sim->WaitForEvent("late-ack", 7, 5000, 0, &ev));
    EXPECT_EQ(ev.Text, "1234;");
    ASSERT_TRUE(Sim->WaitForEvent("status", 7, 5000)); // taken all the same
    const auto frames = Sim->Frames();
    EXPECT_TRUE(std::any_of(frames.begin(), frames.end(),
                            [](const TSimFrame& f) { return f.Note.rfind("ACK (late: ", 0) == 0; }));
}

TEST_F(EcrSimStrictTest, AnswerAfterThePcsWaitIsAFaultAndStillTaken) {
    TSimOptions options;
    options.AnswerWindowMs = 1000; // the PC's 6000 ms, shortened
    Start(options);
    auto exchange = [&](int seq, const std::string& answer, int delayMs) {
        const std::size_t from = Sim->EventCount();
        Send(std::string("\xFF\xFF\x11\x11\x30\x37", 6));
        const std::string message = "1234;" + std::to_string(seq) + ";1;x;";
        EXPECT_EQ(Read(simwire::EcrBlock(message).size()), simwire::EcrBlock(message));
        Send("\xFF\x06");
        ASSERT_TRUE(Sim->WaitForEvent("online", 7, 5000, from));
        if (delayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        Send(std::string(4, '\xFF') + simwire::EcrBlock(answer));
        EXPECT_EQ(Read(1), "\x06");
        Send(std::string("\xFF\xFF\xFF\xFF\x13\x13", 6));
    };
    Sim->QueueOnline(7, "1", "x;");
    Sim->QueueOnline(7, "1", "x;");
    std::size_t mark = Sim->EventCount();
    exchange(0, "prompt;", 0); // at once: well inside the window
    TSimEvent ev;
    ASSERT_TRUE(Sim->WaitForEvent("answer", 7, 5000, mark, &ev));
    EXPECT_EQ(ev.Text, "prompt;");
    EXPECT_TRUE(EventsOf("late-answer", mark).empty());

    mark = Sim->EventCount();
    exchange(1, "late;", options.AnswerWindowMs + simwire::AnswerAllowanceMs + 300);
    ASSERT_TRUE(Sim->WaitForEvent("late-answer", 7, 5000, mark, &ev));
    EXPECT_EQ(ev.Text, "late;");
    ASSERT_TRUE(Sim->WaitForEvent("answer", 7, 5000, mark, &ev));
    EXPECT_EQ(ev.Text, "late;");
}

// A frame of the PC that asks for an answer (select, block, NAK), taken by
// the simulator only after the PC had given up on it and sent its next frames
// (as when the simulator's thread is held up on a busy machine; here they come
// in one write), is not answered: what the PC reads after its last select is
// that ECR's own block, never a late answer to the exchange it left. The idle
// pattern is no next frame.
TEST_F(EcrSimStrictTest, FrameTakenAfterThePcWentOnIsNotAnswered) {
    Start();
    Sim->AddEcr(9, "999");
    const auto select = [](int ecr) {
        return std::string("\xFF\xFF\x11\x11", 4) + static_cast<char>('0' + ecr / 10) +
               static_cast<char>('0' + ecr % 10);
    };
    const std::string release("\xFF\xFF\xFF\xFF\x13\x13", 6), ack("\xFF\x06", 2), nak("\xFF\x15", 2);
    const std::string pads(static_cast<std::size_t>(simwire::BlockPads(4800)), '\xFF');
    struct TCase {
        const char* Name;
        std::function<void()> Before; // brings the ECR to where the frame is asked for
        std::string Bytes;            // the frame and, behind it, the PC's next frames
        std::string First;            // what the PC reads first
        int MissedEcr;                // 0: nothing missed
        std::string MissedText;
    };
    const TCase cases[] = {
        {"select", [] {}, select(9) + release + select(7), simwire::EcrBlock("1234;"), 9, "select"},
        {"select, then the idle pattern", [] {}, select(7) + "\xFE\xFE", simwire::EcrBlock("1234;"), 0, ""},
        {"NAK",
         [&] {
             Sim->SetFault(7, TSimFault::BadCrc, 1);
             Send(select(7));
             EXPECT_EQ(Read(9).size(), 9u);
         },
         nak + release + select(9), simwire::EcrBlock("999;"), 7, "NAK"},
        {"block",
         [&] {
             Send(select(7));
             EXPECT_EQ(Read(9), simwire::EcrBlock("1234;"));
             Send(ack); // a command may follow the status block
         },
         pads + simwire::EcrBlock("IC;") + release + release + select(9), simwire::EcrBlock("999;"), 7, "block IC;"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::size_t mark = Sim->EventCount(), frameMark = Sim->Frames().size();
        c.Before();
        Send(c.Bytes);
        EXPECT_EQ(TEcrSim::Escape(Read(c.First.size())), TEcrSim::Escape(c.First));
        // ECR 5 is not simulated: its select is a marker behind the case,
        // after which nothing more comes back.
        Send(ack + release + select(5));
        ASSERT_TRUE(Sim->WaitFor(
            [&](const auto& frames, const auto&) {
                return std::any_of(frames.begin() + static_cast<std::ptrdiff_t>(std::min(frameMark, frames.size())),
                                   frames.end(), [](const TSimFrame& f) { return f.Note == "select 05"; });
            },
            5000));
        Port->PurgeInput();
        const auto missed = EventsOf("missed", mark);
        if (c.MissedEcr == 0) {
            EXPECT_TRUE(missed.empty());
        } else {
            EXPECT_EQ(missed.size(), 1u);
            for (const TSimEvent& e : missed) {
                EXPECT_EQ(e.Ecr, c.MissedEcr);
                EXPECT_EQ(e.Text, c.MissedText);
            }
        }
        EXPECT_TRUE(EventsOf("command", mark).empty()) << "a command the PC gave up on is no command";
    }
}

// Online messages of two ECRs while the PC gives up on a select of one and
// selects the other: neither message is lost, each is taken by its own ECR
// only when its own block was acknowledged.
TEST_F(EcrSimStrictTest, NoMessageIsLostToASelectThePcGaveUpOn) {
    Start();
    Sim->AddEcr(9, "999");
    Sim->QueueOnline(7, "0", "from 7;");
    Sim->QueueOnline(9, "0", "from 9;");
    const std::string sel7("\xFF\xFF\x11\x11\x30\x37", 6), sel9("\xFF\xFF\x11\x11\x30\x39", 6);
    const std::string release("\xFF\xFF\xFF\xFF\x13\x13", 6), ack("\xFF\x06", 2);
    // The PC gave up on 9 and selected 7; the simulator takes all at once.
    Send(sel9 + release + sel7);
    const std::string block7 = simwire::EcrBlock("1234;0;0;from 7;");
    ASSERT_EQ(TEcrSim::Escape(Read(block7.size())), TEcrSim::Escape(block7));
    Send(ack + release + sel9);
    const std::string block9 = simwire::EcrBlock("999;0;0;from 9;");
    ASSERT_EQ(TEcrSim::Escape(Read(block9.size())), TEcrSim::Escape(block9));
    Send(ack + release);
    ASSERT_TRUE(Sim->WaitFor(
        [](const auto& frames, const auto&) { return !frames.empty() && frames.back().Note == "release"; }, 5000));
    const auto online = EventsOf("online", 0);
    ASSERT_EQ(online.size(), 2u);
    EXPECT_EQ(online[0].Ecr, 7);
    EXPECT_EQ(online[0].Text, "1234;0;0;from 7;");
    EXPECT_EQ(online[1].Ecr, 9);
    EXPECT_EQ(online[1].Text, "999;0;0;from 9;");
    EXPECT_EQ(Sim->PendingOnline(7) + Sim->PendingOnline(9), 0u);
}

TEST(EcrSimRecord, KeepsABoundedWindowAndTheSinkSeesEverything) {
    TSimOptions options;
    options.RecordLimit = 8;
    TEcrSim sim(options);
    sim.AddEcr(7, "1234");
    std::size_t sunk = 0;
    sim.SetFrameSink([&](const TSimFrame&) { ++sunk; });
    std::string error;
    ASSERT_TRUE(sim.Start(&error)) << error;
    TSimpleComObject com;
    com.PortName = sim.SlavePath();
    com.SetSpeed(4800);
    com.OpenPort();
    const int polls = 30;
    for (int i = 0; i < polls; ++i) {
        std::string buffer;
        ASSERT_EQ(com.TakeEcr(7, buffer, 255), crOK);
        com.FreeEcr();
        ASSERT_TRUE(sim.WaitForEvent("status", 7, 5000, static_cast<std::size_t>(i)));
    }
    ASSERT_TRUE(sim.WaitFor([](const auto& frames, const auto&) { return frames.back().Note == "release"; }, 5000));
    com.ClosePort();
    sim.Stop();
    EXPECT_GE(sunk, static_cast<std::size_t>(4 * polls)); // select, block, ACK, release each
    EXPECT_LE(sim.Frames().size(), 2 * options.RecordLimit);
    EXPECT_GE(sim.Frames().size(), options.RecordLimit);
    EXPECT_LE(sim.Events().size(), 2 * options.RecordLimit);
    // Event indices go on counting what was dropped: the newest are still
    // found under their own index, the oldest are gone.
    EXPECT_EQ(sim.EventCount(), static_cast<std::size_t>(polls));
    TSimEvent ev;
    std::size_t index = 0;
    ASSERT_TRUE(sim.WaitForEvent("status", 7, 0, polls - 1, &ev, &index));
    EXPECT_EQ(index, static_cast<std::size_t>(polls - 1));
    ASSERT_TRUE(sim.WaitForEvent("status", 7, 0, 0, &ev, &index));
    EXPECT_GE(index, static_cast<std::size_t>(polls) - 2 * options.RecordLimit);
}

} // namespace
} // namespace pellix

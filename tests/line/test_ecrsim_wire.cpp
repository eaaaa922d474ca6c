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
    void Start(TSimOptions options = {}) {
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

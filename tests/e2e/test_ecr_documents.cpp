// Document and line numbers across a stop and start of the real server: the
// settings file is written when a document closes, so the numbering goes on
// after a normal stop and after the process was killed. Whether a document
// end closes the document, with amounts in the user's number format.
#include "ecr/counters.h"
#include "service/client_msg.h"
#include "support/e2e_ecr_rig.h"

#include <gtest/gtest.h>

#include <csignal>

namespace pellix::test {
namespace {

using namespace std::chrono_literals;
using client::TPellixClient;

constexpr auto Bound = 15s;

// Queues an online message of ECR 7 and returns what set 1's client receives
// for it, next to the serial and sequence numbers of the message ("" when the
// ECR's message was not taken).
struct TRelay {
    std::string SerialSeq;
    std::string Msg;
};
TRelay Relay(TEcrRig& rig, TPellixClient& c, const std::string& kind, const std::string& data) {
    const std::size_t mark = rig.EventMark();
    EXPECT_TRUE(rig.Sim("online 7 " + kind + " " + data));
    const auto sent = rig.WaitEvent(
        "online", 7, [&](const std::string& t) { return GetField(t, 3) == kind; }, mark, Bound);
    EXPECT_TRUE(sent) << rig.Diagnostics();
    if (!sent)
        return {};
    return {SerialSeq(sent->Text), Show(NextMsg(c, Bound))};
}

struct TStopCase {
    const char* Name;
    int Signal;
    int ExitCode;
    std::uint16_t LineAfterStart;   // the open document's line number after the start
    std::int32_t NextDocAfterStart; // the next document number after the start
};

class EcrDocumentsAcrossRestart : public ::testing::TestWithParam<TStopCase> {};

// The document is closed and saved at once, with the new document's first
// line numbers reserved (the file's line number is the mark above them); a
// line taken after that is covered by the mark. After SIGKILL the next start
// goes on from the mark (a gap, never a line told before); a clean stop gives
// the reserve back, and the next start goes on without a gap. Document
// numbers are reserved ahead the same way: while the server runs, the file's
// next document number is DocReserve above the first one it handed out.
TEST_P(EcrDocumentsAcrossRestart, NumberingContinuesFromTheSavedSettings) {
    const TStopCase& sc = GetParam();
    TEcrRigConfig config;
    config.NextDocNo = 41;
    TEcrRig rig(config);
    ASSERT_TRUE(rig.Start()) << rig.Failure();
    {
        auto a = rig.ConnectHolding({{1, 7}});
        ASSERT_TRUE(a) << rig.Failure();
        TRelay r = Relay(rig, *a, "0", "A;");
        EXPECT_EQ(r.Msg, MsgLine(1, 128, 7, 0, r.SerialSeq + "A;1;41;"));
        r = Relay(rig, *a, "3", "4;R;");
        EXPECT_EQ(r.Msg, MsgLine(1, 137, 7, 0, r.SerialSeq + "R;2;41;"));

        // Saved when the document closed, while the server runs on.
        TServerSettings saved;
        ASSERT_TRUE(rig.ReadSavedSettings(saved));
        EXPECT_EQ(saved.NextDocNo.load(), 41 + DocReserve);
        EXPECT_EQ(saved.EcrState[7].DocNo.load(), 42u);
        EXPECT_EQ(saved.EcrState[7].LineNo.load(), 1u + LineReserve);

        r = Relay(rig, *a, "0", "B;");
        EXPECT_EQ(r.Msg, MsgLine(1, 128, 7, 0, r.SerialSeq + "B;1;42;"));
        EXPECT_EQ(rig.StopServer(sc.Signal), sc.ExitCode) << rig.ServerOutput();
    }
    TServerSettings saved;
    ASSERT_TRUE(rig.ReadSavedSettings(saved));
    EXPECT_EQ(saved.NextDocNo.load(), sc.NextDocAfterStart);
    EXPECT_EQ(saved.EcrState[7].DocNo.load(), 42u);
    EXPECT_EQ(saved.EcrState[7].LineNo.load(), sc.LineAfterStart);

    ASSERT_TRUE(rig.StartServer()) << rig.Failure();
    auto a = rig.ConnectHolding({{1, 7}});
    ASSERT_TRUE(a) << rig.Failure();
    const std::string line = std::to_string(sc.LineAfterStart);
    TRelay r = Relay(rig, *a, "0", "C;");
    EXPECT_EQ(r.Msg, MsgLine(1, 128, 7, 0, r.SerialSeq + "C;" + line + ";42;")) << rig.Diagnostics();
    r = Relay(rig, *a, "3", "4;R;");
    EXPECT_EQ(r.Msg, MsgLine(1, 137, 7, 0, r.SerialSeq + "R;" + std::to_string(sc.LineAfterStart + 1) + ";42;"));
    r = Relay(rig, *a, "0", "D;");
    EXPECT_EQ(r.Msg, MsgLine(1, 128, 7, 0, r.SerialSeq + "D;1;" + std::to_string(sc.NextDocAfterStart) + ";"));
}

// Amounts of a document end written with the user's decimal separator: the
// server runs under a comma locale (as Qt takes it from the environment) and
// still reads "10,00" as ten, so a document paid 10 of 20 stays open; under
// "C" the same text is no number, the amount counts as 0 and the document
// closes. Amounts with "." are read under any locale.
struct TAmountCase {
    const char* Locale;
    const char* Data;        // after kind "3": sub-kind 1, fields 5 and 6 set, field 10 and field 19
    std::uint8_t Op;         // 0x8A open, 0x8B closed
    const char* NextLineDoc; // line and document of the next message
};

TEST(EcrDocuments, AmountsReadWithTheUsersDecimalSeparator) {
    const TAmountCase cases[] = {
        {"de_DE.UTF-8", "1;R;P5;P6;;;;20,00;;;;;;;;;10,00;", 0x8A, "3;41;"},
        {"de_DE.UTF-8", "1;R;P5;P6;;;;20,00;;;;;;;;;20,00;", 0x8B, "1;42;"},
        {"de_DE.UTF-8", "1;R;P5;P6;;;;20.00;;;;;;;;;10.00;", 0x8A, "3;41;"},
        {"C", "1;R;P5;P6;;;;20,00;;;;;;;;;10,00;", 0x8B, "1;42;"},
        {"C", "1;R;P5;P6;;;;20.00;;;;;;;;;10.00;", 0x8A, "3;41;"},
    };
    for (const TAmountCase& c : cases) {
        SCOPED_TRACE(std::string(c.Locale) + " " + c.Data);
        TEcrRigConfig config;
        config.NextDocNo = 41;
        config.ServerEnv = {std::string("LC_ALL=") + c.Locale};
        TEcrRig rig(config);
        ASSERT_TRUE(rig.Start()) << rig.Failure();
        auto a = rig.ConnectHolding({{1, 7}});
        ASSERT_TRUE(a) << rig.Failure();
        TRelay r = Relay(rig, *a, "0", "A;");
        EXPECT_EQ(r.Msg, MsgLine(1, 128, 7, 0, r.SerialSeq + "A;1;41;"));
        r = Relay(rig, *a, "3", c.Data);
        EXPECT_EQ(r.Msg, MsgLine(1, c.Op, 7, 0, r.SerialSeq + c.Data + "2;41;")) << rig.Diagnostics();
        r = Relay(rig, *a, "0", "B;");
        EXPECT_EQ(r.Msg, MsgLine(1, 128, 7, 0, r.SerialSeq + "B;" + c.NextLineDoc));
    }
}

INSTANTIATE_TEST_SUITE_P(Stops, EcrDocumentsAcrossRestart,
                         ::testing::Values(TStopCase{"Sigterm", SIGTERM, 0, 2, 43},
                                           TStopCase{"Sigkill", SIGKILL, 128 + SIGKILL, 1 + LineReserve,
                                                     41 + DocReserve}),
                         [](const ::testing::TestParamInfo<TStopCase>& info) { return std::string(info.param.Name); });

} // namespace
} // namespace pellix::test

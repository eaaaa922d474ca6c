// The code table named in the options file, end to end: the ECR's 7-bit
// characters reach the client as the PC's national letters, and the client's
// reply reaches the ECR in the ECR's code.
#include "service/client_msg.h"
#include "support/e2e_ecr_rig.h"

#include <gtest/gtest.h>

namespace pellix::test {
namespace {

using namespace std::chrono_literals;

constexpr auto Bound = 15s;

struct TTableCase {
    const char* Name;
    int LanguageId;
    std::string EcrText;     // sent by the ECR (simulator escapes)
    std::string PcText;      // what the client receives for it
    std::string Reply;       // the client's reply, PC bytes
    std::string EcrReceives; // the reply in the ECR's code
};

class EcrCodeTables : public ::testing::TestWithParam<TTableCase> {};

TEST_P(EcrCodeTables, QuestionAndReplyAreConvertedWithTheConfiguredTable) {
    const TTableCase& tc = GetParam();
    TEcrRigConfig config;
    config.LanguageId = tc.LanguageId;
    TEcrRig rig(config);
    ASSERT_TRUE(rig.Start()) << rig.Failure();
    auto a = rig.ConnectHolding({{1, 7}});
    ASSERT_TRUE(a) << rig.Failure();

    const std::size_t mark = rig.EventMark();
    ASSERT_TRUE(rig.Sim("online 7 1 " + tc.EcrText + ";"));
    std::size_t at = 0;
    const auto sent = rig.WaitEvent("online", 7, {}, mark, Bound, &at);
    ASSERT_TRUE(sent) << rig.Diagnostics();
    EXPECT_EQ(Show(NextMsg(*a, Bound)),
              MsgLine(1, 129, 7, 0, "123;" + GetField(sent->Text, 2) + ";" + tc.PcText + ";1;1;"));

    ASSERT_TRUE(a->Send(1, 4, 7, tc.Reply));
    const auto answer = rig.WaitEvent("answer", 7, {}, at, Bound);
    ASSERT_TRUE(answer) << rig.Diagnostics();
    EXPECT_EQ(answer->Text, tc.EcrReceives);
    EXPECT_EQ(Show(NextMsg(*a, Bound)), MsgLine(1, 4, 7, 0, tc.Reply)) << "the client's answer carries its own text";
}

INSTANTIATE_TEST_SUITE_P(Tables, EcrCodeTables,
                         ::testing::Values(
                             // Bulgarian: small letters of the ECR are Cyrillic capitals of the PC;
                             // both Cyrillic cases of the PC go back as the ECR's small letters.
                             TTableCase{"Bulgarian", 1, "`az{|}~&", "\xC0\xC1\xDA\xDC\xDE\xDF\xDB\xB9",
                                        "\xC0\xE1\xFA\xDB abc;", "`az~ ABC;"},
                             // Estonian: brackets and their small-letter places are national letters.
                             TTableCase{"Estonian", 7, "[\\x5C]^`a{&", "\xC4\xD6\xDC\xD5\x40\x41\xC4\xB9",
                                        "\xC4\xD6\xDC\xD5\xE4\xF6{\x80;", "[\\]^[\\( ;"}),
                         [](const ::testing::TestParamInfo<TTableCase>& info) { return std::string(info.param.Name); });

} // namespace
} // namespace pellix::test

#include "app/param_list.h"

#include <gtest/gtest.h>

namespace pellix {
namespace {

struct ParamCase {
    std::vector<std::string> args;
    const char* name;
    bool found;
    const char* value;
};

class ParamListCases : public ::testing::TestWithParam<ParamCase> {};

TEST_P(ParamListCases, FindsSwitchAndValue) {
    const ParamCase& c = GetParam();
    TParamList list;
    list.Fill(c.args);
    std::string value = "untouched";
    EXPECT_EQ(list.FindParam(c.name, value), c.found);
    if (c.found)
        EXPECT_EQ(value, c.value);
    else
        EXPECT_EQ(value, "untouched");
}

INSTANTIATE_TEST_SUITE_P(
    StopSwitch, ParamListCases,
    ::testing::Values(ParamCase{{"/Q:secret"}, "Q", true, "secret"}, // slash, capital Q
                      ParamCase{{"-q:Secret"}, "q", true, "Secret"}, // dash, small q; value keeps its case
                      ParamCase{{"/Q"}, "Q", true, ""},              // no colon: empty value
                      ParamCase{{"/Q:a:b:c"}, "Q", true, "a:b:c"},   // further colons belong to the value
                      ParamCase{{"Q:plain"}, "Q", true, "plain"},    // no leading dash or slash
                      ParamCase{{"-X:1", "-Q:first", "-Q:second"}, "Q", true, "first"}, // first match wins
                      ParamCase{{"-QUIT:x"}, "Q", false, ""}, ParamCase{{""}, "Q", false, ""},
                      ParamCase{{}, "Q", false, ""}));

TEST(ParamList, EmptyArgumentGivesEmptyItem) {
    TParamList list;
    list.Fill({"", "-a:1"});
    ASSERT_EQ(list.Items().size(), 2u);
    EXPECT_EQ(list.Items()[0].Switch, "");
    EXPECT_EQ(list.Items()[0].Value, "");
    EXPECT_EQ(list.Items()[1].Switch, "A");
    EXPECT_EQ(list.Items()[1].Value, "1");
    std::string v;
    EXPECT_TRUE(list.FindParam("", v)); // an empty switch is a switch like any other
}

} // namespace
} // namespace pellix

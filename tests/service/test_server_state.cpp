#include "service/server_state.h"

#include "support/settings_store_ref.h"
#include "support/settings_test_files.h"

#include <gtest/gtest.h>

namespace pellix {
namespace {

// A state saves its own record through the store it was given, and nothing
// without one.
TEST(ServerState, SavesItsRecordThroughItsStoreOnly) {
    testfiles::TTempDir dir;
    const std::string name = dir.File("pellix.STG");
    TServerState state;
    state.Settings.NextDocNo = 31337;
    EXPECT_FALSE(state.SaveSettings(true));
    EXPECT_EQ(state.SaveFault(), "");
    {
        TCodeStru store(name, state.Settings);
        state.SetStore(&store);
        EXPECT_TRUE(state.SaveSettings());
        EXPECT_EQ(state.SaveFault(), "");
        const auto r = storeref::ReadFile(testfiles::ReadBytes(name));
        ASSERT_TRUE(r);
        EXPECT_EQ(storeref::GetLE(*r, 21, 4), 31337u);
        state.SetStore(nullptr);
    }
    EXPECT_FALSE(state.SaveSettings(true));

    // Another state's record is not the one saved.
    TServerState other;
    other.Settings.NextDocNo = 7;
    TCodeStru store(name, state.Settings);
    state.SetStore(&store);
    EXPECT_TRUE(state.SaveSettings());
    const auto r = storeref::ReadFile(testfiles::ReadBytes(name));
    ASSERT_TRUE(r);
    EXPECT_EQ(storeref::GetLE(*r, 21, 4), 31337u);
    EXPECT_FALSE(other.SaveSettings(true));
    state.SetStore(nullptr);
}

} // namespace
} // namespace pellix

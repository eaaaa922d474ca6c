// An online message that takes numbers: they are saved after the table lock
// is let go and before any client hears of them; meanwhile other clients are
// served, and a message for a client that left meanwhile reaches nobody.
#include "base/settings_record.h"
#include "base/settings_store.h"
#include "ecr/counters.h"
#include "ecr/ecr_events.h"
#include "service/client_msg.h"
#include "support/ecr_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace pellix::test {
namespace {

using namespace std::chrono_literals;

constexpr auto Bound = 20s;

// Holds the first sync of a save until the test lets it go.
class TBlockingIo : public TStoreIo {
public:
    int Sync(TFile& file) override {
        {
            std::unique_lock<std::mutex> lock(M);
            Entered = true;
            Changed.notify_all();
            Changed.wait(lock, [this] { return Released; });
        }
        return TStoreIo::Sync(file);
    }
    bool WaitEntered() {
        std::unique_lock<std::mutex> lock(M);
        return Changed.wait_for(lock, Bound, [this] { return Entered; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(M);
        Released = true;
        Changed.notify_all();
    }

private:
    std::mutex M;
    std::condition_variable Changed;
    bool Entered = false;
    bool Released = false;
};

class EcrEventsTest : public TEcrTest {
protected:
    void SetUp() override {
        TEcrTest::SetUp();
        Store = std::make_unique<TCodeStru>(Dir + "/pellix.STG", Settings);
        ASSERT_TRUE(Store->IsOpen());
        Store->SetIo(&Io);
        InstallSettingsStore(Store.get());
        Settings.NextDocNo = 300;
        Hold(7, 1, 11);
    }
    void TearDown() override {
        Io.Release();
        if (PollThread.joinable())
            PollThread.join();
        InstallSettingsStore(nullptr);
        Store.reset();
        TEcrTest::TearDown();
    }
    // ECR 7 ends a document (kind 3, sub-kind 4) on a thread of its own: the
    // close is due to be saved, and the save blocks in Io.
    void CloseDocumentOnPollThread() {
        PollThread = std::thread([this] { ProcessOnlineMessage(Table, &Sender, &Poll, 7, "123;1;3;4;R;"); });
        ASSERT_TRUE(Io.WaitEntered()) << "the close must be saved";
    }
    std::string TakeSetRequest(std::uint8_t ecrNo) const { return BuildClientMsg(1, 1, 0, ecrNo, 0, ""); }

    TBlockingIo Io;
    std::unique_ptr<TCodeStru> Store;
    std::thread PollThread;
};

TEST_F(EcrEventsTest, OtherClientsAreServedWhileTheNumbersAreSavedAndNobodyHearsOfThemBefore) {
    CloseDocumentOnPollThread();

    // The table is free while the save waits for the disk.
    Table.DispatchClientMsg(&Sender, &Poll, 20, TakeSetRequest(8));
    ASSERT_EQ(Sender.SentTo(20).size(), 1u) << "another client's request waited for the disk";
    EXPECT_EQ(ParseClientMsg(Sender.SentTo(20)[0]).ResCode, 0);
    EXPECT_TRUE(Sender.SentTo(11).empty()) << "the closed document was told before it was saved";

    Io.Release();
    PollThread.join();
    const auto relays = Sender.SentTo(11);
    ASSERT_EQ(relays.size(), 1u);
    const TClientMsg relay = ParseClientMsg(relays[0]);
    EXPECT_EQ(relay.OpCode, 0x89);
    EXPECT_EQ(GetField(relay.Payload, 5), "300") << relay.Payload;

    // What the client was told is in the file.
    ResetToDefaults(Settings);
    Store.reset();
    TCodeStru reader(Dir + "/pellix.STG", Settings);
    ASSERT_TRUE(reader.IsOpen());
    reader.Load();
    EXPECT_EQ(Settings.EcrState[7].DocNo.load(), 301u);
    EXPECT_EQ(Settings.NextDocNo.load(), 302);
}

TEST_F(EcrEventsTest, AMessageForAClientThatLeftDuringTheSaveReachesNobody) {
    CloseDocumentOnPollThread();

    // Client 11 leaves; a new connection gets identifier 11 and takes the set.
    Table.ReleaseClient(&Poll, 11);
    Table.DispatchClientMsg(&Sender, &Poll, 11, TakeSetRequest(7));
    ASSERT_EQ(Sender.SentTo(11).size(), 1u);

    Io.Release();
    PollThread.join();
    EXPECT_EQ(Sender.SentTo(11).size(), 1u) << "the relay for the client that left reached its successor";
}

} // namespace
} // namespace pellix::test

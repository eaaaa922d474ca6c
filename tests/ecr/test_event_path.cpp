// The event path: an ECR event's outcome leaves in one order (number save,
// client messages, then the ECR's answer), the table is free while the save
// waits for the disk, a message for a client that left reaches nobody, and a
// save that fails holds the relay and the ECR's answer until a save works.
#include "base/settings_record.h"
#include "base/settings_store.h"
#include "ecr/counters.h"
#include "ecr/event_path.h"
#include "line/poll_thread.h"
#include "service/client_msg.h"
#include "support/ecr_fixture.h"
#include "support/virtual_ticks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace pellix::test {
namespace {

using namespace std::chrono_literals;

constexpr auto Bound = 20s;

// Store syncs that block (the first one, until Release) or fail (while Fail
// is set, as on a disk remounted read-only).
class TTestIo : public TStoreIo {
public:
    std::atomic<bool> Block{false};
    std::atomic<bool> Fail{false};

    int WriteAt(TFile& file, const std::uint8_t* data, std::size_t count, std::int64_t offset) override {
        if (Fail.load())
            return EROFS;
        return TStoreIo::WriteAt(file, data, count, offset);
    }
    int Sync(TFile& file) override {
        if (Fail.load())
            return EROFS;
        if (Block.load()) {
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

class EventPathTest : public TEcrTest {
protected:
    void SetUp() override {
        TEcrTest::SetUp();
        OpenStore();
        State.Settings.NextDocNo = 300;
        Hold(7, 1, 11);
    }
    void TearDown() override {
        Io.Fail = false;
        Io.Release();
        if (PollThread.joinable())
            PollThread.join();
        State.SetStore(nullptr);
        Store.reset();
        TEcrTest::TearDown();
    }
    // ECR 7 ends a document (kind 3, sub-kind 4): the close is due to be saved.
    static constexpr const char* CloseBlock = "123;1;3;4;R;";
    // The close on a thread of its own, its save blocked in Io.
    void CloseDocumentOnPollThread() {
        Io.Block = true;
        PollThread = std::thread([this] { Path.OnlineMessage(7, CloseBlock); });
        ASSERT_TRUE(Io.WaitEntered()) << "the close must be saved";
    }
    std::string TakeSetRequest(std::uint8_t ecrNo) const { return BuildClientMsg(1, 1, 0, ecrNo, 0, ""); }
    // The document numbers the settings file holds, as a start after a kill
    // reads them (the store is closed for that and opened again).
    std::pair<std::uint32_t, std::int32_t> FileDocNos() {
        State.SetStore(nullptr);
        Store.reset();
        std::pair<std::uint32_t, std::int32_t> held{};
        {
            TServerSettings loaded;
            ResetToDefaults(loaded);
            TCodeStru reader(Dir + "/pellix.STG", loaded);
            EXPECT_TRUE(reader.IsOpen());
            EXPECT_EQ(reader.Load(), TLoadResult::Loaded);
            held = {loaded.EcrState[7].DocNo.load(), loaded.NextDocNo.load()};
        }
        OpenStore();
        return held;
    }
    void OpenStore() {
        Store = std::make_unique<TCodeStru>(Dir + "/pellix.STG", State.Settings);
        ASSERT_TRUE(Store->IsOpen());
        Store->SetIo(&Io);
        State.SetStore(Store.get());
    }

    TTestIo Io;
    std::unique_ptr<TCodeStru> Store;
    TEventPath Path{Table, &Sender};
    std::thread PollThread;
};

TEST_F(EventPathTest, OtherClientsAreServedWhileTheNumbersAreSavedAndNobodyHearsOfThemBefore) {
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
    EXPECT_EQ(FileDocNos(), std::make_pair(301u, 302));
}

TEST_F(EventPathTest, AMessageForAClientThatLeftDuringTheSaveReachesNobody) {
    CloseDocumentOnPollThread();

    // Client 11 leaves; a new connection gets identifier 11 and takes the set.
    Table.ReleaseClient(&Poll, 11);
    Table.DispatchClientMsg(&Sender, &Poll, 11, TakeSetRequest(7));
    ASSERT_EQ(Sender.SentTo(11).size(), 1u);

    Io.Release();
    PollThread.join();
    EXPECT_EQ(Sender.SentTo(11).size(), 1u) << "the relay for the client that left reached its successor";
}

// A document close whose save fails is neither relayed nor answered: after a
// kill the file does not hold the close, and no client heard of it, so it
// cannot be closed twice. The ECR, let go, sends its block again (a repeat,
// not relayed again); once a save works the held relay goes out, once.
TEST_F(EventPathTest, AFailedSaveHoldsTheRelayAndTheAnswerUntilASaveWorks) {
    TVirtualTime clock(1000);
    ASSERT_TRUE(Path.MaySelect(7)) << "the marks are saved first";
    const auto before = FileDocNos();
    Io.Fail = true;

    EXPECT_EQ(Path.OnlineMessage(7, CloseBlock), Released());
    EXPECT_TRUE(Sender.SentTo(11).empty()) << "relayed although the close is not saved";
    EXPECT_TRUE(Path.Holding());
    EXPECT_EQ(FileDocNos(), before) << "a kill now loses the close: nobody may know of it";

    // The ECR was not answered: it sends the same block again.
    EXPECT_FALSE(Path.MaySelect(7)) << "no select while the save fails";
    VirtualSleep(SaveRetryMs);
    EXPECT_FALSE(Path.MaySelect(7)) << "the retry fails as well";
    EXPECT_EQ(Path.OnlineMessage(7, CloseBlock), Released());
    EXPECT_TRUE(Sender.SentTo(11).empty());

    Io.Fail = false;
    VirtualSleep(SaveRetryMs);
    EXPECT_TRUE(Path.MaySelect(7)) << "the save works again";
    EXPECT_FALSE(Path.Holding());
    const auto relays = Sender.SentTo(11);
    ASSERT_EQ(relays.size(), 1u) << "the close is relayed once";
    EXPECT_EQ(ParseClientMsg(relays[0]).OpCode, 0x89);
    EXPECT_EQ(GetField(ParseClientMsg(relays[0]).Payload, 5), "300");
    const auto after = FileDocNos();
    EXPECT_EQ(after.first, 301u) << "the file holds the close now";
    EXPECT_GE(after.second, 302);
}

// A subscriber hears of each outcome after its messages left; the journal
// step comes first and may hold an outcome back.
TEST_F(EventPathTest, JournalComesFirstAndSubscribersHearAfterTheMessagesLeft) {
    struct TJournal : TEventJournal {
        TFakeClientSender* Sender = nullptr;
        bool Accept = true;
        std::vector<std::size_t> SentBefore;
        bool Append(std::uint8_t, const TEcrOutcome&) override {
            SentBefore.push_back(Sender->Count());
            return Accept;
        }
    } journal;
    struct TSubscriber : TEventSubscriber {
        TFakeClientSender* Sender = nullptr;
        std::vector<std::pair<std::size_t, std::size_t>> Heard; // messages sent so far, messages of the event
        void EventLeft(std::uint8_t, const TLineDecision&, const std::vector<TClientMsgOut>& messages) override {
            Heard.emplace_back(Sender->Count(), messages.size());
        }
    } subscriber;
    journal.Sender = &Sender;
    subscriber.Sender = &Sender;
    Path.SetJournal(&journal);
    Path.Subscribe(&subscriber);

    journal.Accept = false;
    EXPECT_EQ(Path.OnlineMessage(7, "1;0;0;a;"), Released());
    EXPECT_EQ(Sender.Count(), 0u) << "left before the journal held it";
    EXPECT_TRUE(subscriber.Heard.empty());

    journal.Accept = true;
    EXPECT_EQ(Path.OnlineMessage(7, "1;1;0;b;"), Released());
    EXPECT_EQ(journal.SentBefore, (std::vector<std::size_t>{0, 0}));
    EXPECT_EQ(Sender.Count(), 2u) << "the held relay, then the new one";
    EXPECT_EQ(subscriber.Heard, (std::vector<std::pair<std::size_t, std::size_t>>{{1, 1}, {2, 1}}));
}

TEST_F(EventPathTest, AttachedEventsReachTheHandlers) {
    TPolThread poll;
    Path.Attach(poll);
    ASSERT_TRUE(poll.OnOnlineMessage && poll.OnInlineMessage && poll.OnInlineAnswerSent && poll.OnInlineReply &&
                poll.OnOnlineAnswerSent && poll.OnAnswerTimeout && poll.OnPollError && poll.OnBeforeSelect);
    Hold(7, 5, 51);
    Hold(7, 6, 52);
    const auto toSet5 = [](std::uint8_t op, std::uint8_t res, const std::string& payload) {
        return std::vector<TSentMsg>{SentMsg(51, 5, op, 7, res, payload), SentMsg(52, 5, op, 7, res, payload)};
    };

    // A question, forgotten by the answer time-out.
    EXPECT_TRUE(poll.OnBeforeSelect(poll, 7));
    EXPECT_EQ(poll.OnOnlineMessage(poll, 7, "4;0;1;q;"), AwaitsReply());
    EXPECT_EQ(TakeSent(), std::vector<TSentMsg>{SentMsg(11, 1, 0x81, 7, 0, "4;0;q;1;300;")});
    EXPECT_EQ(Table.Lock().AwaitedReply().EcrNo, 7);
    poll.OnAnswerTimeout(poll, 7, 0, 0);
    EXPECT_EQ(Table.Lock().AwaitedReply().EcrNo, 0);

    // A poll error changes nothing.
    poll.OnPollError(poll, 7, 3, 0);
    EXPECT_TRUE(TakeSent().empty());

    // An inline command whose send fails.
    TEcrTest::Store(7, 5, 4, "c;");
    EXPECT_EQ(poll.OnInlineMessage(poll, 7, "9;"), Answered("Rc;"));
    EXPECT_EQ(State.Settings.EcrState[7].SerialNo.load(), 9);
    EXPECT_EQ(Table.Lock().WaitRes().SetNo, 5);
    poll.OnInlineAnswerSent(poll, 7, 1);
    EXPECT_EQ(TakeSent(), toSet5(4, 17, "c;"));

    // An inline command answered with an overlong error reply.
    TEcrTest::Store(7, 5, 4, "c;");
    EXPECT_EQ(poll.OnInlineMessage(poll, 7, "9;"), Answered("Rc;"));
    poll.OnInlineAnswerSent(poll, 7, 0);
    EXPECT_TRUE(TakeSent().empty());
    const std::string reply = "E" + std::string(299, 'r');
    poll.OnInlineReply(poll, 7, reply, 0);
    EXPECT_EQ(TakeSent(), toSet5(4, 13, reply.substr(0, 250)));

    // An online answer delivered.
    Table.Lock().SetWaitRes(1, 4, 7, "ok;");
    poll.OnOnlineAnswerSent(poll, 7, 0);
    EXPECT_EQ(TakeSent(), std::vector<TSentMsg>{SentMsg(11, 1, 4, 7, 0, "ok;")});
}

} // namespace
} // namespace pellix::test

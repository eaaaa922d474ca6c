// The request table drives a real poll thread's list: takes, releases and
// disconnects decide which ECRs it visits. The thread is not started, and
// without a line driver its noise switches do nothing.
#include "line/poll_thread.h"
#include "service/request_table.h"
#include "support/service_table_fixture.h"

#include <gtest/gtest.h>

namespace pellix::test {
namespace {

class RequestTableWithPollThread : public TRequestTableTest {
protected:
    void SendToThread(std::uint16_t id, int setNo, int opCode, int ecrNo, const std::string& payload = {}) {
        Sender.Clear();
        Table.DispatchClientMsg(&Sender, &Thread, id, MsgBytes(setNo, opCode, 0, ecrNo, 0, payload));
    }
    TPolThread Thread;
};

using List = std::vector<std::int32_t>;

TEST_F(RequestTableWithPollThread, RegistrationsFillAndEmptyTheThreadsList) {
    Table.Lock().RegisterEcr(&Thread, 7);
    EXPECT_EQ(Thread.EcrList(), List{7});
    EXPECT_TRUE(Table.LineActive());
    Table.Lock().RegisterEcr(&Thread, 7);
    Table.Lock().RegisterEcr(&Thread, 3);
    EXPECT_EQ(Thread.EcrList(), (List{3, 7}));

    Table.Lock().UnregisterEcr(&Thread, 7);
    EXPECT_EQ(Thread.EcrList(), (List{3, 7})); // one user left
    Table.Lock().UnregisterEcr(&Thread, 7);
    EXPECT_EQ(Thread.EcrList(), List{3});
    EXPECT_TRUE(Table.LineActive());
    Table.Lock().UnregisterEcr(&Thread, 3);
    EXPECT_TRUE(Thread.EcrList().empty());
    EXPECT_FALSE(Table.LineActive());
    EXPECT_FALSE(Thread.Running());
}

TEST_F(RequestTableWithPollThread, ClientRequestsDecideWhichEcrsArePolled) {
    SendToThread(1, 3, 1, 7);
    ASSERT_EQ(Sender.Take(), (std::vector<TSentMsg>{{1, MsgBytes(3, 1, 0, 7, 0)}}));
    SendToThread(2, 5, 1, 7);
    SendToThread(2, 1, 1, 12);
    SendToThread(3, 2, 1, 40); // watching does not poll
    EXPECT_EQ(Thread.EcrList(), (List{7, 12}));

    SendToThread(1, 3, 2, 7);
    EXPECT_EQ(Thread.EcrList(), (List{7, 12})); // client 2 still uses ECR 7

    // A reply and a decline only signal the thread, which is not even running.
    Table.Lock().SetAwaitedReply(12, 1);
    SendToThread(2, 1, 4, 12, "ok;");
    EXPECT_TRUE(Sender.Take().empty());
    Table.Lock().SetAwaitedReply(12, 1);
    SendToThread(2, 1, 5, 12);
    EXPECT_EQ(Sender.Take(), (std::vector<TSentMsg>{{2, MsgBytes(1, 5, 0, 12, 0)}}));

    Table.ReleaseClient(&Thread, 2);
    EXPECT_TRUE(Thread.EcrList().empty());
    EXPECT_FALSE(Table.LineActive());
}

} // namespace
} // namespace pellix::test

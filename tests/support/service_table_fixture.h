// A GoogleTest fixture for tests that use the request table: each test gets a
// fresh table and empty set passwords, and the fixture offers a recording sender and poll control with short helpers to
// send requests and to spell expected messages byte by byte.
#pragma once

#include "base/settings_record.h"
#include "service/request_table.h"
#include "support/service_fakes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pellix::test {

// The message bytes (without length byte), spelled out independently of BuildClientMsg.
inline std::string MsgBytes(int setNo, int opCode, int spare, int ecrNo, int resCode, const std::string& payload = {}) {
    std::string m;
    for (int b : {setNo, opCode, spare, ecrNo, resCode})
        m.push_back(static_cast<char>(static_cast<std::uint8_t>(b)));
    return m + payload;
}

class TRequestTableTest : public ::testing::Test {
protected:
    void ClearPasswords() {
        for (std::string& pw : State.Settings.SetPasswords)
            pw.clear();
    }
    // Between the cases of one test: the table emptied by its own Reset, no
    // set passwords.
    void ResetAll() {
        Table.Reset();
        ClearPasswords();
    }

    // A request from client id, dispatched as the socket server would.
    void Send(std::uint16_t id, int setNo, int opCode, int ecrNo, const std::string& payload = {}, int spare = 0) {
        Table.DispatchClientMsg(&Sender, &Poll, id, MsgBytes(setNo, opCode, spare, ecrNo, 0, payload));
    }

    // Sends a request and returns what it caused to be sent, forgetting it.
    std::vector<TSentMsg> Exchange(std::uint16_t id, int setNo, int opCode, int ecrNo,
                                   const std::string& payload = {}) {
        Sender.Clear();
        Send(id, setNo, opCode, ecrNo, payload);
        return Sender.Take();
    }

    // Takes (odd set) or watches (even set) with an empty password; asserts success.
    void Hold(std::uint16_t id, int setNo, int ecrNo) {
        const std::vector<TSentMsg> sent = Exchange(id, setNo, 1, ecrNo);
        ASSERT_FALSE(sent.empty());
        ASSERT_EQ(sent.front().Id, id);
        ASSERT_EQ(sent.front().Msg, MsgBytes(setNo, 1, 0, ecrNo, 0)) << "take of set " << setNo << " ECR " << ecrNo;
    }

    // The table's records, read with its lock held by the caller's own
    // operation or with no other thread about (these tests have none).
    const TSetDescr& Slot(int ecrNo, int setNo) const { return Table.UnlockedEcrs()[ecrNo].Sets[setNo]; }
    const TEcr& Ecr(int ecrNo) const { return Table.UnlockedEcrs()[ecrNo]; }
    const TWaitRes& Waiting() const { return Table.UnlockedWaitRes(); }

    TServerState State; // this test's own
    TRequestTable Table{State};
    TFakeClientSender Sender;
    TFakePollControl Poll;
};

} // namespace pellix::test

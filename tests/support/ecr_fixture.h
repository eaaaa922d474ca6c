// Common ground of the ECR message processing tests: a fresh request table,
// the settings record reset before each test; a recording client sender and
// poll control (for client requests); an event log in a fresh temporary
// directory. The ECR handlers run without a poll thread: a message goes in,
// the decision and the client messages come out (Run).
#pragma once

#include "ecr/ecr_outcome.h"
#include "line/line_decision.h"
#include "service/request_table.h"
#include "support/service_fakes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace pellix::test {

class TEcrTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Client id holds set setNo of ecrNo (the slot only; nothing is registered).
    void Hold(std::uint8_t ecrNo, std::uint8_t setNo, std::uint16_t id);
    // Stores a request in a slot as the store operation would.
    void Store(std::uint8_t ecrNo, std::uint8_t setNo, std::uint8_t op, const std::string& text);

    // Runs an ECR handler (TEcrOutcome(TTableAccess&)) on the locked table;
    // its client messages go to Sender in order, its decision is returned
    // and kept in Decision.
    template <class THandler>
    TLineDecision Run(THandler handler) {
        TEcrOutcome out = [&] {
            TTableAccess table = Table.Lock();
            return handler(table);
        }();
        for (const TClientMsgOut& m : out.Messages.Take())
            Sender.SendData(m.ID, m.Msg);
        Decision = out.Decision;
        return Decision;
    }
    // HandleOnlineMessage through Run.
    TLineDecision Online(std::uint8_t ecrNo, const std::string& msg);
    // The other poll-thread handlers through Run.
    TLineDecision InlineMessage(std::uint8_t ecrNo, const std::string& msg);
    void InlineAnswerSent(std::uint8_t ecrNo, int res);
    void InlineReply(std::uint8_t ecrNo, int res, const std::string& msg);
    void OnlineAnswerSent(int res);
    void AnswerTimeout(std::uint8_t ecrNo);

    // The texts of the log lines written so far (after "pellix: ").
    std::vector<std::string> LogTexts() const;
    // How many log lines have exactly this text.
    int LogCount(const std::string& text) const;

    // Everything sent so far, and forgets it.
    std::vector<TSentMsg> TakeSent() { return Sender.Take(); }

    TServerState State; // this test's own: defaults, no store
    TRequestTable Table{State};
    TFakeClientSender Sender;
    TFakePollControl Poll;
    TLineDecision Decision; // of the last Run
    std::string Dir;        // a fresh temporary directory, removed afterwards
};

// One message as a client receives it.
TSentMsg SentMsg(std::uint16_t id, std::uint8_t setNo, std::uint8_t opCode, std::uint8_t ecrNo, std::uint8_t resCode,
                 const std::string& payload);

// Client-side poll call shorthands (the request handlers still call the poll
// thread: a client's reply, the end of a wait).
TPollCall CancelCall();
TPollCall OnlineAnswerCall(const std::string& text);

// Decision shorthands.
inline TLineDecision Released() { return TLineDecision::Release(); }
inline TLineDecision Answered(const std::string& text) { return TLineDecision::Answer(text); }
inline TLineDecision AwaitsReply() { return TLineDecision::AwaitReply(); }
// Prints a decision in test failures.
void PrintTo(const TLineDecision& d, std::ostream* os);

} // namespace pellix::test

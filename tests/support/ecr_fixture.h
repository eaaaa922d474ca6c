// Common ground of the ECR message processing tests: a fresh request table,
// the settings record reset before each test; a recording client sender and
// poll control; an event log in a fresh temporary directory.
#pragma once

#include "service/request_table.h"
#include "support/service_fakes.h"

#include <gtest/gtest.h>

#include <cstdint>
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

    // HandleOnlineMessage with the fakes.
    void Online(std::uint8_t ecrNo, const std::string& msg);

    // The texts of the log lines written so far (after "pellix: ").
    std::vector<std::string> LogTexts() const;
    // How many log lines have exactly this text.
    int LogCount(const std::string& text) const;

    // Everything sent so far, and forgets it.
    std::vector<TSentMsg> TakeSent() { return Sender.Take(); }

    TRequestTable Table;
    TFakeClientSender Sender;
    TFakePollControl Poll;
    std::string Dir; // a fresh temporary directory, removed afterwards
};

// One message as a client receives it.
TSentMsg SentMsg(std::uint16_t id, std::uint8_t setNo, std::uint8_t opCode, std::uint8_t ecrNo, std::uint8_t resCode,
                 const std::string& payload);

// Poll call shorthands.
TPollCall CancelCall();
TPollCall OnlineAnswerCall(const std::string& text);
TPollCall InlineAnswerCall(const std::string& text);

} // namespace pellix::test

// The client messages of one ECR event, held until the event path lets them
// go (after the numbers in them were saved). Each remembers the session of
// the client it was addressed to, taken under the table lock, so that it goes
// to that client or to nobody: an identifier the table let go meanwhile may
// belong to a newer connection.
#pragma once

#include "service/client_sender.h"
#include "service/request_table.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pellix {

class TClientOutbox : public TClientSender {
public:
    // Messages are taken while table is locked (the handler that sends holds
    // it); the table must outlive the outbox.
    explicit TClientOutbox(const TTableAccess& table) : Table(&table.Owner()) {}
    // Outside the handlers (the main thread's dispatch of a client message):
    // the password checks are passed on to passwords (may be null).
    TClientOutbox(const TRequestTable& table, TClientSender* passwords) : Table(&table), Passwords(passwords) {}

    void SendData(std::uint16_t id, const std::string& msg) override;
    bool PasswordCheckDue(std::uint16_t id) override { return Passwords == nullptr || Passwords->PasswordCheckDue(id); }
    void PasswordChecked(std::uint16_t id, bool right) override {
        if (Passwords != nullptr)
            Passwords->PasswordChecked(id, right);
    }
    const std::vector<TClientMsgOut>& Messages() const { return Held; }
    bool Empty() const { return Held.empty(); }
    // The messages, given up (for TRequestTable::SendToSessions).
    std::vector<TClientMsgOut> Take();

private:
    const TRequestTable* Table;
    TClientSender* Passwords = nullptr;
    std::vector<TClientMsgOut> Held;
};

} // namespace pellix

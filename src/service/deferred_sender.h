// A client sender that holds back what it is given: the ECR message handlers
// send through it while they hold the table lock, and the messages go out
// only when Flush is called, after the numbers in them were saved. Each
// message goes to the client it was addressed to, or nowhere when the table
// has let that client go meanwhile (its identifier may belong to a newer
// connection by then).
#pragma once

#include "service/client_sender.h"
#include "service/request_table.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pellix {

class TDeferredSender : public TClientSender {
public:
    // target may be null (nothing is sent).
    TDeferredSender(TRequestTable& table, TClientSender* target) : Table(table), Target(target) {}

    // Keeps the message. Called with the table lock held (by the handler that
    // sends).
    void SendData(std::uint16_t id, const std::string& msg) override;
    // Takes the table lock and sends the kept messages in order; the caller
    // must not hold it.
    void Flush();
    bool Empty() const { return Held.empty(); }

private:
    struct THeld {
        std::uint16_t ID;
        std::uint64_t Session;
        std::string Msg;
    };
    TRequestTable& Table;
    TClientSender* Target;
    std::vector<THeld> Held;
};

} // namespace pellix

// What the request table needs of the socket server: send one message to a
// connection by its client identifier. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace pellix {

class TClientSender {
public:
    virtual ~TClientSender() = default;
    // msg is the message without its length byte (at most 255 bytes).
    virtual void SendData(std::uint16_t id, const std::string& msg) = 0;
    // Whether a set password given on connection id may be checked now.
    // False: the request must be left alone now (no check, no answer); the
    // sender delivers it again when it is due. Main thread.
    virtual bool PasswordCheckDue(std::uint16_t /*id*/) { return true; }
    // A set password given on connection id was right or wrong (the sender
    // may log wrong ones and pace that address's checks). Main thread.
    virtual void PasswordChecked(std::uint16_t /*id*/, bool /*right*/) {}
};

} // namespace pellix

// A client of the Pellix TCP protocol on plain sockets (no Qt): one
// connection for a sequence of requests (sets belong to a connection), the
// framing of the server's length-prefixed messages however TCP cuts them, and
// waits with time-outs. One object is used by one thread at a time; separate
// objects may live on separate threads.
#pragma once

#include "service/client_msg.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pellix::client {

// A message as received: the parsed fields and the bytes after the length byte.
struct TReceivedMsg : TClientMsg {
    std::string Raw;
};

// Cuts a byte stream into messages (length byte + that many bytes).
class TMsgFramer {
public:
    void Feed(const char* data, std::size_t n);
    void Feed(const std::string& bytes) { Feed(bytes.data(), bytes.size()); }
    // Takes the next complete message (its bytes after the length byte).
    bool Next(std::string& msg);
    std::size_t ReadyCount() const { return Done.size(); }
    // Bytes of a message whose end has not come yet.
    std::size_t PendingBytes() const { return Partial.size(); }

private:
    std::string Partial;
    std::deque<std::string> Done;
};

class TPellixClient {
public:
    TPellixClient() = default;
    ~TPellixClient();
    TPellixClient(const TPellixClient&) = delete;
    TPellixClient& operator=(const TPellixClient&) = delete;

    // Connects to host (a name or an IPv4/IPv6 address) within timeout; false
    // with Error() on failure. Closes an earlier connection first.
    bool Connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout);
    void Close();
    bool Connected() const { return Fd >= 0; }
    // The server closed the connection (or it failed); messages already
    // received can still be taken.
    bool PeerClosed() const { return Closed; }
    const std::string& Error() const { return LastError; }

    // One request: header (SetNo, OpCode, Spare, EcrNo, ResCode 0) and payload
    // (cut so the message fits 255 bytes). False when it could not be written
    // within SendTimeout.
    bool Send(std::uint8_t setNo, std::uint8_t opCode, std::uint8_t ecrNo, const std::string& payload,
              std::uint8_t spare = 0);
    // Bytes as they are, for tests of the server's framing.
    bool SendBytes(const std::string& bytes);
    std::chrono::milliseconds SendTimeout{5000};

    // Waits until n messages have arrived (counting those received but not
    // yet taken), the time-out ends, the server closes or a signal arrives;
    // returns the messages taken, at most n, oldest first.
    std::vector<TReceivedMsg> WaitFor(std::size_t n, std::chrono::milliseconds timeout);
    // Waits for the first message for which pred holds and returns it (the
    // same ends as above give nullopt); messages before it are taken too and
    // put into skipped (when given).
    std::optional<TReceivedMsg> WaitFor(const std::function<bool(const TClientMsg&)>& pred,
                                        std::chrono::milliseconds timeout,
                                        std::vector<TReceivedMsg>* skipped = nullptr);
    // Messages received and not yet taken (reads what is ready without waiting).
    std::size_t Pending();

private:
    // Reads what arrives until deadline or until at least one more message is
    // complete; false on time-out or close.
    bool ReceiveSome(std::chrono::steady_clock::time_point deadline);
    TReceivedMsg TakeNext();
    int Fd = -1;
    bool Closed = false;
    std::string LastError;
    TMsgFramer Framer;
};

} // namespace pellix::client

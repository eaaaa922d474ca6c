// TSelfMessenger: carries a message code and a short text from one start of
// the program to the running instance that works on the same data directory.
//
// The channel is a local socket inside the data directory itself (the
// settings store's name with ".sock"), so every spelling of the directory's
// path, and any environment, leads to the same channel. Only the instance
// that holds the settings store listens. The socket is owner-only; the
// sender checks that it belongs to its own user, the receiver that the peer
// runs as its own user: the text (a password) never passes through memory
// or files that other users can read, and no other user can send, or take
// the channel's place.
//
// On the wire: the sender writes one frame (code byte, its process id as 4
// bytes little-endian, the text, at most 255 bytes) and ends its side. The
// receiver answers one byte with the outcome. After an accepted message the
// receiver keeps the connection open until its process ends, so the sender
// sees the end of the stream exactly when the running instance has exited.
// A query (status, trace) is answered with the outcome byte and a text, and
// the receiver then closes the connection.
//
// The receiver holds at most MaxConnections connections whose frame has not
// arrived whole; a new one beyond that ends the one held longest, and a
// connection whose frame is not whole within IdleTimeoutMs is ended. A
// sender sends its frame as soon as it has connected, so a flood of idle
// connections costs a few descriptors and never keeps a real request waiting
// for more than a moment.
#pragma once

#include <QObject>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

class QSocketNotifier;

namespace pellix {

constexpr int smQuit = 2;
constexpr int smStatus = 3; // text: empty; answer: the status as JSON
constexpr int smTrace = 4;  // text: "on [ECR...]" or "off"; answer: what is traced now

// What the receiver did with a message.
enum TSelfOutcome : char {
    soAccepted = 'A', // acted upon (a stop request: the program is closing)
    soRefused = 'R',  // not acted upon (a stop request: wrong password)
    soIgnored = 'I',  // nobody handles messages (yet)
};

// What a sender learnt.
enum class TSendResult {
    Done,       // accepted, and the receiving process has ended
    Refused,    // the receiver refused it
    Ignored,    // the receiver does not take messages
    NoReceiver, // nobody listens (no socket, or one left behind)
    Unsafe,     // the socket there is not an owner-only socket of this user
    NoEnd,      // accepted, but the receiver had not ended within the wait
    Failed,     // the channel failed (detail says how)
};

class TSelfMessenger : public QObject {
    Q_OBJECT
public:
    using TMyEvent =
        std::function<TSelfOutcome(TSelfMessenger& sender, int msgId, const std::string& txt, bool loopBack)>;

    // socketPath: the channel's socket file.
    explicit TSelfMessenger(std::string socketPath, QObject* parent = nullptr);
    ~TSelfMessenger() override;

    // Starts receiving (only the instance that holds the settings store
    // does). false, with the reason in error, when the socket cannot be made.
    bool Listen(std::string& error);

    // Raised in the receiving instance's main thread; its result goes back to
    // the sender. Without it every message is answered soIgnored.
    TMyEvent OnSelfEvent;
    // Queries: answers the text to send back, or nothing when msgId is no
    // query (then OnSelfEvent decides). Raised in the main thread.
    using TQueryEvent = std::function<std::optional<std::string>(int msgId, const std::string& txt)>;
    TQueryEvent OnQuery;

    const std::string& SocketPath() const { return Path; }

    // Connections held at once while their frame arrives.
    int MaxConnections = 8;
    // The time a connection has to send its whole frame.
    int IdleTimeoutMs = 3000;
    // Connections held now while their frame arrives.
    int WaitingConnections() const { return static_cast<int>(Connections.size()); }
    // Connections ended because they were idle too long, or made room for newer ones.
    std::uint64_t IdleConnectionsEnded() const { return IdleEnded; }

private:
    struct TConnection;
    void AcceptAll();
    void DropOldest();
    void ReadFrom(int fd);
    void Handle(int fd, const std::string& frame);
    void Drop(int fd);
    std::string Path;
    int ListenFd = -1;
    QSocketNotifier* ListenNotifier = nullptr;
    std::map<int, std::unique_ptr<TConnection>> Connections;
    std::uint64_t Accepted = 0; // connections accepted so far: the age of each
    std::uint64_t IdleEnded = 0;
    bool Busy = false;
};

// Sends one message to the instance listening on socketPath and waits for its
// outcome; after an accepted one, up to endWaitMs for that process to end.
// Creates no file. detail: the system's reason for NoReceiver and Failed.
TSendResult Broadcast(const std::string& socketPath, int msgId, const std::string& txt, int endWaitMs,
                      std::string& detail);
// Sends a query and reads its answer (Done with the answer, or as Broadcast).
TSendResult Query(const std::string& socketPath, int msgId, const std::string& txt, std::string& answer,
                  std::string& detail);

} // namespace pellix

// TSelfMessenger: carries a message code and a short text from one start of
// the program to the running instance of the same program file (or data
// directory). The channel is a local socket in a directory only this user can
// enter, created owner-only, and the receiver checks that the peer runs as the
// same user; the text (a password) never passes through memory or files that
// other users can read.
#pragma once

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QLocalServer;

namespace pellix {

constexpr int smQuit = 2;

class TSelfMessenger : public QObject {
    Q_OBJECT
public:
    using TMyEvent = std::function<void(TSelfMessenger& sender, int msgId, const std::string& txt, bool loopBack)>;

    // identity: the path that names the instance (the settings store's path).
    explicit TSelfMessenger(const std::string& identity, QObject* parent = nullptr);
    ~TSelfMessenger() override;

    // Starts receiving (only the instance that holds the settings store does).
    // false when the socket cannot be created.
    bool Listen();
    // Sends one message to the running instance, if any; does not wait for it
    // to be handled. false when no instance could be reached.
    bool Broadcast(int msgId, const std::string& txt);

    // Raised in the receiving instance's main thread; messages that arrive
    // while it is not assigned are swallowed.
    TMyEvent OnSelfEvent;

    std::string SocketPath() const { return Path; }

private:
    void Receive();
    std::string Path;
    std::unique_ptr<QLocalServer> Server;
    bool Busy = false;
};

// The directory for local sockets of this user: $XDG_RUNTIME_DIR when set,
// else /tmp/pellix-<uid>, created 0700 and refused unless owned by this user
// with no access for others.
std::string UserRuntimeDir();

} // namespace pellix

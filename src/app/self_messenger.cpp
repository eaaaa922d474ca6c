#include "app/self_messenger.h"

#include <QLocalServer>
#include <QLocalSocket>

#include <cstdio>
#include <cstdlib>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pellix {

namespace {

constexpr int MaxFrame = 1 + 4 + 255;

std::uint64_t Fnv1a(const std::string& s) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

bool PeerIsSameUser(QLocalSocket* sock) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    const int fd = static_cast<int>(sock->socketDescriptor());
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    return cred.uid == getuid();
}

} // namespace

std::string UserRuntimeDir() {
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg) {
        struct stat st {};
        if (stat(xdg, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0)
            return xdg;
    }
    const std::string dir = "/tmp/pellix-" + std::to_string(getuid());
    mkdir(dir.c_str(), 0700);
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0)
        return "";
    return dir;
}

TSelfMessenger::TSelfMessenger(const std::string& identity, QObject* parent) : QObject(parent) {
    const std::string dir = UserRuntimeDir();
    if (!dir.empty()) {
        char name[64];
        std::snprintf(name, sizeof name, "/pellix-%016llx.sock", static_cast<unsigned long long>(Fnv1a(identity)));
        Path = dir + name;
    }
}

TSelfMessenger::~TSelfMessenger() {
    if (Server)
        Server->close();
}

bool TSelfMessenger::Listen() {
    if (Path.empty())
        return false;
    Server = std::make_unique<QLocalServer>();
    Server->setSocketOptions(QLocalServer::UserAccessOption);
    // Only the holder of the settings store listens, so a socket file left
    // behind belongs to an instance that is gone.
    QLocalServer::removeServer(QString::fromStdString(Path));
    if (!Server->listen(QString::fromStdString(Path))) {
        Server.reset();
        return false;
    }
    connect(Server.get(), &QLocalServer::newConnection, this, &TSelfMessenger::Receive);
    return true;
}

void TSelfMessenger::Receive() {
    while (QLocalSocket* sock = Server->nextPendingConnection()) {
        connect(sock, &QLocalSocket::disconnected, sock, &QObject::deleteLater);
        if (!PeerIsSameUser(sock)) {
            sock->abort();
            continue;
        }
        connect(sock, &QLocalSocket::readyRead, this, [this, sock] {
            if (sock->bytesAvailable() > MaxFrame) {
                sock->abort();
                return;
            }
        });
        connect(sock, &QLocalSocket::disconnected, this, [this, sock] {
            const QByteArray data = sock->readAll();
            if (data.size() < 5 || data.size() > MaxFrame || Busy)
                return;
            const std::string frame(data.constData(), static_cast<std::size_t>(data.size()));
            const int msgId = static_cast<unsigned char>(frame[0]);
            std::uint32_t pid = 0;
            for (std::size_t i = 0; i < 4; ++i)
                pid |= static_cast<std::uint32_t>(static_cast<unsigned char>(frame[1 + i])) << (8 * i);
            std::string txt = frame.substr(5);
            if (const auto nul = txt.find('\0'); nul != std::string::npos)
                txt.resize(nul);
            if (!OnSelfEvent)
                return;
            Busy = true;
            OnSelfEvent(*this, msgId, txt, pid == static_cast<std::uint32_t>(getpid()));
            Busy = false;
        });
    }
}

bool TSelfMessenger::Broadcast(int msgId, const std::string& txt) {
    if (Path.empty())
        return false;
    QByteArray frame;
    frame.append(static_cast<char>(msgId));
    const auto pid = static_cast<std::uint32_t>(getpid());
    for (int i = 0; i < 4; ++i)
        frame.append(static_cast<char>((pid >> (8 * i)) & 0xFF));
    frame.append(txt.data(), static_cast<qsizetype>(std::min<std::size_t>(txt.size(), 255)));
    QLocalSocket sock;
    sock.connectToServer(QString::fromStdString(Path));
    if (!sock.waitForConnected(2000))
        return false;
    sock.write(frame);
    const bool ok = sock.waitForBytesWritten(2000);
    sock.disconnectFromServer();
    if (sock.state() != QLocalSocket::UnconnectedState)
        sock.waitForDisconnected(2000);
    return ok;
}

} // namespace pellix

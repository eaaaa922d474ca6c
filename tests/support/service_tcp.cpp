#include "support/service_tcp.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace pellix::test {

bool PumpUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (cond())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
}

void PumpFor(std::chrono::milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(1ms);
    }
}

namespace {

int Connect(const char* source, std::uint16_t port, int rcvBuf) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (source != nullptr) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
            ::close(fd);
            return -1;
        }
    }
    if (rcvBuf > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof rcvBuf);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int ConnectLoopback(std::uint16_t port, int rcvBuf) { return Connect(nullptr, port, rcvBuf); }

int ConnectFrom(const char* source, std::uint16_t port) { return Connect(source, port, 0); }

bool WriteAll(int fd, const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        const ssize_t r = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        off += static_cast<std::size_t>(r);
    }
    return true;
}

bool ReadExact(int fd, std::size_t n, std::string& out, std::chrono::milliseconds timeout) {
    out.clear();
    bool closed = false;
    PumpUntil(
        [&] {
            while (out.size() < n) {
                char buf[4096];
                const std::size_t want = std::min(sizeof buf, n - out.size());
                const ssize_t r = ::recv(fd, buf, want, MSG_DONTWAIT);
                if (r > 0) {
                    out.append(buf, static_cast<std::size_t>(r));
                    continue;
                }
                if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                    closed = true;
                break;
            }
            return out.size() >= n || closed;
        },
        timeout);
    return out.size() == n;
}

bool ReadMsg(int fd, std::string& msg, std::chrono::milliseconds timeout) {
    std::string len;
    if (!ReadExact(fd, 1, len, timeout))
        return false;
    return ReadExact(fd, static_cast<unsigned char>(len[0]), msg, timeout);
}

bool WaitPeerClosed(int fd, std::chrono::milliseconds timeout) {
    return PumpUntil(
        [&] {
            char buf[512];
            for (;;) {
                const ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                if (r > 0)
                    continue;
                if (r == 0)
                    return true;
                return errno == ECONNRESET || errno == EPIPE;
            }
        },
        timeout);
}

std::size_t Available(int fd) {
    int n = 0;
    if (::ioctl(fd, FIONREAD, &n) != 0)
        return 0;
    return static_cast<std::size_t>(n);
}

void CloseWithReset(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

int OpenFdCount() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        ::closedir(d);
        --n; // the directory stream itself
    }
    return n;
}

// ---- TServerLog ------------------------------------------------------------

std::vector<std::string> TServerLog::Events() const {
    std::lock_guard g(M);
    return Log;
}
std::vector<std::uint16_t> TServerLog::Connects() const {
    std::lock_guard g(M);
    return Conn;
}
std::vector<std::uint16_t> TServerLog::Disconnects() const {
    std::lock_guard g(M);
    return Disc;
}
std::vector<TServerLog::TData> TServerLog::Data() const {
    std::lock_guard g(M);
    return Dat;
}
std::vector<TServerLog::TError> TServerLog::Errors() const {
    std::lock_guard g(M);
    return Err;
}
std::vector<std::uint16_t> TServerLog::Ready() const {
    std::lock_guard g(M);
    return Rdy;
}
void TServerLog::Clear() {
    std::lock_guard g(M);
    Log.clear();
    Conn.clear();
    Disc.clear();
    Dat.clear();
    Err.clear();
    Rdy.clear();
}

void TServerLog::Attach(TSockServer& server,
                        std::function<void(TSockServer&, std::uint16_t, const std::string&)> onData) {
    server.OnConnect = [this](TSockServer&, std::uint16_t id) {
        std::lock_guard g(M);
        Conn.push_back(id);
        Log.push_back("connect " + std::to_string(id));
    };
    server.OnDisconnect = [this](TSockServer&, std::uint16_t id) {
        std::lock_guard g(M);
        Disc.push_back(id);
        Log.push_back("disconnect " + std::to_string(id));
    };
    server.OnReadyToSend = [this](TSockServer&, std::uint16_t id) {
        std::lock_guard g(M);
        Rdy.push_back(id);
        Log.push_back("ready " + std::to_string(id));
    };
    server.OnError = [this](TSockServer&, std::int32_t err, const std::string& txt) {
        std::lock_guard g(M);
        Err.push_back({err, txt});
        Log.push_back("error " + std::to_string(err) + " " + txt);
    };
    server.OnDataIn = [this, onData](TSockServer& s, std::uint16_t id, const std::string& data) {
        {
            std::lock_guard g(M);
            Dat.push_back({id, data});
            Log.push_back("data " + std::to_string(id) + " " + data);
        }
        if (onData)
            onData(s, id, data);
    };
}

// ---- TServerThread ---------------------------------------------------------

TServerThread::TServerThread(TReply reply) : Reply(std::move(reply)) {}

TServerThread::~TServerThread() {
    StopLoop = true;
    if (Worker.joinable())
        Worker.join();
}

bool TServerThread::StartServer() {
    Worker = std::thread([this] { Run(); });
    std::unique_lock lock(M);
    Cv.wait(lock, [this] { return Ready; });
    return BoundPort != 0;
}

void TServerThread::SendFromServer(std::uint16_t id, const std::string& msg) {
    std::lock_guard lock(M);
    Outbox.emplace_back(id, msg);
}

void TServerThread::Run() {
    QEventLoop loop;
    TSockServer server;
    server.LocalPort = 0;
    EventLog.Attach(server, [this](TSockServer& s, std::uint16_t id, const std::string& data) {
        if (Reply)
            for (const std::string& m : Reply(id, data))
                s.SendData(id, m);
    });
    server.StartListening();
    // The outbox is looked at by a timer of this thread (no queued calls
    // across threads, whose synchronisation ThreadSanitizer cannot see).
    QTimer outbox;
    QObject::connect(&outbox, &QTimer::timeout, [this, &server, &loop] {
        if (StopLoop)
            loop.quit();
        std::vector<std::pair<std::uint16_t, std::string>> out;
        {
            std::lock_guard lock(M);
            out.swap(Outbox);
        }
        for (const auto& [id, msg] : out)
            server.SendData(id, msg);
    });
    outbox.start(5);
    {
        std::lock_guard lock(M);
        BoundPort = server.BoundPort();
        Ready = true;
    }
    Cv.notify_all();
    if (server.Active())
        loop.exec();
}

} // namespace pellix::test

#include "client/pellix_client.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pellix::client {

using Clock = std::chrono::steady_clock;

namespace {

int MsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
        return 0;
    return left > 1000000 ? 1000000 : static_cast<int>(left);
}

// Non-blocking connect of one address within deadline; the socket or -1.
int ConnectOne(const addrinfo* ai, Clock::time_point deadline, std::string& error) {
    const int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            error = std::strerror(errno);
            ::close(fd);
            return -1;
        }
        for (;;) {
            pollfd p{fd, POLLOUT, 0};
            const int r = ::poll(&p, 1, MsUntil(deadline));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0) {
                error = r == 0 ? "connection timed out" : std::strerror(errno);
                ::close(fd);
                return -1;
            }
            break;
        }
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            error = std::strerror(err);
            ::close(fd);
            return -1;
        }
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

} // namespace

// ---- TMsgFramer ------------------------------------------------------------

void TMsgFramer::Feed(const char* data, std::size_t n) {
    std::size_t off = 0;
    while (off < n) {
        if (Partial.empty()) {
            const std::size_t len = static_cast<unsigned char>(data[off]);
            if (off + 1 + len <= n) {
                Done.emplace_back(data + off + 1, len);
                off += 1 + len;
                continue;
            }
        }
        const std::size_t total = static_cast<unsigned char>(Partial.empty() ? data[off] : Partial[0]) + 1u;
        const std::size_t take = std::min(total - Partial.size(), n - off);
        Partial.append(data + off, take);
        off += take;
        if (Partial.size() == total) {
            Done.push_back(Partial.substr(1));
            Partial.clear();
        }
    }
}

bool TMsgFramer::Next(std::string& msg) {
    if (Done.empty())
        return false;
    msg = std::move(Done.front());
    Done.pop_front();
    return true;
}

// ---- TPellixClient ---------------------------------------------------------

TPellixClient::~TPellixClient() { Close(); }

void TPellixClient::Close() {
    if (Fd >= 0)
        ::close(Fd);
    Fd = -1;
    Framer = TMsgFramer();
}

bool TPellixClient::Connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
    Close();
    Closed = false;
    LastError.clear();
    const auto deadline = Clock::now() + timeout;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    const int r = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (r != 0) {
        LastError = host + ": " + ::gai_strerror(r);
        return false;
    }
    std::string error = "no address";
    for (const addrinfo* ai = list; ai && Fd < 0; ai = ai->ai_next)
        Fd = ConnectOne(ai, deadline, error);
    ::freeaddrinfo(list);
    if (Fd < 0) {
        LastError = host + ":" + service + ": " + error;
        return false;
    }
    return true;
}

bool TPellixClient::Send(std::uint8_t setNo, std::uint8_t opCode, std::uint8_t ecrNo, const std::string& payload,
                         std::uint8_t spare) {
    return SendBytes(WireMsg(BuildClientMsg(setNo, opCode, spare, ecrNo, 0, payload)));
}

bool TPellixClient::SendBytes(const std::string& bytes) {
    if (Fd < 0) {
        LastError = "not connected";
        return false;
    }
    const auto deadline = Clock::now() + SendTimeout;
    std::size_t off = 0;
    while (off < bytes.size()) {
        const ssize_t r = ::send(Fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (r > 0) {
            off += static_cast<std::size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{Fd, POLLOUT, 0};
            if (::poll(&p, 1, MsUntil(deadline)) == 0) {
                LastError = "send timed out";
                return false;
            }
            continue;
        }
        LastError = std::string("send: ") + std::strerror(errno);
        Closed = true;
        return false;
    }
    return true;
}

bool TPellixClient::ReceiveSome(Clock::time_point deadline) {
    const std::size_t before = Framer.ReadyCount();
    while (Fd >= 0 && !Closed) {
        char buf[4096];
        const ssize_t r = ::recv(Fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r > 0) {
            Framer.Feed(buf, static_cast<std::size_t>(r));
            if (Framer.ReadyCount() > before)
                return true;
            continue;
        }
        if (r == 0) {
            Closed = true;
            LastError = "connection closed by the server";
            break;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            Closed = true;
            LastError = std::string("receive: ") + std::strerror(errno);
            break;
        }
        const int ms = MsUntil(deadline);
        if (ms == 0)
            break;
        pollfd p{Fd, POLLIN, 0};
        if (::poll(&p, 1, ms) < 0 && errno == EINTR)
            break; // a signal: let the caller look at it
    }
    return Framer.ReadyCount() > before;
}

TReceivedMsg TPellixClient::TakeNext() {
    TReceivedMsg m;
    Framer.Next(m.Raw);
    static_cast<TClientMsg&>(m) = ParseClientMsg(m.Raw);
    return m;
}

std::size_t TPellixClient::Pending() {
    ReceiveSome(Clock::now());
    return Framer.ReadyCount();
}

std::vector<TReceivedMsg> TPellixClient::WaitFor(std::size_t n, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::vector<TReceivedMsg> got;
    while (got.size() < n) {
        if (Framer.ReadyCount() == 0 && !ReceiveSome(deadline))
            break;
        while (got.size() < n && Framer.ReadyCount() > 0)
            got.push_back(TakeNext());
    }
    return got;
}

std::optional<TReceivedMsg> TPellixClient::WaitFor(const std::function<bool(const TClientMsg&)>& pred,
                                                   std::chrono::milliseconds timeout,
                                                   std::vector<TReceivedMsg>* skipped) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (Framer.ReadyCount() == 0 && !ReceiveSome(deadline))
            return std::nullopt;
        while (Framer.ReadyCount() > 0) {
            TReceivedMsg m = TakeNext();
            if (pred(m))
                return m;
            if (skipped)
                skipped->push_back(std::move(m));
        }
    }
}

} // namespace pellix::client

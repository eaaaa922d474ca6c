// TTcpListener and TTcpConnection over POSIX sockets.
#include "platform/tcp_socket.h"

#include "platform/log_file.h"

#include "platform/posix/tcp_peer_window.h"

#include <cerrno>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pellix {

namespace {

bool WouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

int Fd(TSocketHandle h) { return static_cast<int>(h); }

void CloseHandle(TSocketHandle& h) {
    if (h != NoSocket) {
        ::close(Fd(h));
        h = NoSocket;
    }
}

TIoResult Failure(int e) { return {WouldBlock(e) ? TIoResult::WouldBlock : TIoResult::Failed, -1, e}; }

// A listening address parsed: IPv4 or IPv6, port still 0.
struct TAddress {
    sockaddr_storage Storage{};
    socklen_t Length = 0;
    int Family = AF_UNSPEC;
};

bool ParseAddress(const std::string& text, TAddress& out) {
    out = TAddress{};
    if (text.empty() || text.find(':') == std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in*>(&out.Storage);
        a->sin_family = AF_INET;
        if (text.empty())
            a->sin_addr.s_addr = htonl(INADDR_ANY);
        else if (::inet_pton(AF_INET, text.c_str(), &a->sin_addr) != 1)
            return false;
        out.Length = sizeof(sockaddr_in);
        out.Family = AF_INET;
        return true;
    }
    auto* a = reinterpret_cast<sockaddr_in6*>(&out.Storage);
    a->sin6_family = AF_INET6;
    if (::inet_pton(AF_INET6, text.c_str(), &a->sin6_addr) != 1)
        return false;
    out.Length = sizeof(sockaddr_in6);
    out.Family = AF_INET6;
    return true;
}

void SetPort(TAddress& a, std::uint16_t port) {
    if (a.Family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(&a.Storage)->sin6_port = htons(port);
    else
        reinterpret_cast<sockaddr_in*>(&a.Storage)->sin_port = htons(port);
}

std::uint16_t PortOf(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
}

TSocketHandle OpenReserve() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return fd >= 0 ? fd : NoSocket;
}

} // namespace

// ---- TTcpConnection -------------------------------------------------------

TTcpConnection& TTcpConnection::operator=(TTcpConnection&& other) noexcept {
    if (this != &other) {
        Close();
        Sock = other.Sock;
        other.Sock = NoSocket;
    }
    return *this;
}

void TTcpConnection::Close() { CloseHandle(Sock); }

TIoResult TTcpConnection::Read(char* buffer, std::size_t size) {
    const ssize_t n = ::recv(Fd(Sock), buffer, size, 0);
    if (n < 0)
        return Failure(errno);
    if (n == 0)
        return {TIoResult::Closed, 0, 0};
    return {TIoResult::Done, static_cast<long>(n), 0};
}

TIoResult TTcpConnection::Write(const char* data, std::size_t size) {
    ssize_t n;
    do
        n = ::send(Fd(Sock), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return Failure(errno);
    return {TIoResult::Done, static_cast<long>(n), 0};
}

bool TTcpConnection::Closed() const {
    const int fd = Fd(Sock);
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && len > 0 && info.tcpi_state == TCP_CLOSE)
        return true;
    int err = 0;
    len = sizeof err;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0;
}

bool PeerEnded(TSocketHandle sock) {
    char c = 0;
    const ssize_t n = ::recv(Fd(sock), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0)
        return n == 0;
    return !WouldBlock(errno);
}

long TTcpConnection::Unsent() const {
    int n = 0;
    return ::ioctl(Fd(Sock), TIOCOUTQ, &n) == 0 ? n : 0;
}

long TTcpConnection::PeerWindow() const { return PeerReceiveWindow(Fd(Sock)); }

bool TTcpConnection::SetBuffers(int bytes) {
    return ::setsockopt(Fd(Sock), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0 &&
           ::setsockopt(Fd(Sock), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

void TTcpConnection::Gather(bool on) {
    const int v = on ? 1 : 0;
    ::setsockopt(Fd(Sock), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
}

bool TTcpConnection::SetKeepAlive(const TKeepAlive& k) {
    const int fd = Fd(Sock);
    const int one = 1;
    const unsigned int userTimeoutMs = static_cast<unsigned int>(k.TotalSeconds()) * 1000u;
    return ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &k.IdleSeconds, sizeof k.IdleSeconds) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &k.IntervalSeconds, sizeof k.IntervalSeconds) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &k.Count, sizeof k.Count) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs) == 0;
}

std::string TTcpConnection::PeerAddress() const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getpeername(Fd(Sock), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return {};
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a)->sin_addr, text, sizeof text);
    } else if (a.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&in6))
            ::inet_ntop(AF_INET, &in6.s6_addr[12], text, sizeof text);
        else
            ::inet_ntop(AF_INET6, &in6, text, sizeof text);
    }
    return text;
}

// ---- TTcpListener -----------------------------------------------------------

bool TTcpListener::ValidAddress(const std::string& address) {
    TAddress a;
    return ParseAddress(address, a);
}

TListenResult TTcpListener::Listen(const std::string& address, std::uint16_t port) {
    Close();
    TAddress addr;
    const bool addressOk = ParseAddress(address, addr);
    if (!addressOk)
        addr.Family = AF_INET;
    SetPort(addr, port);

    const int fd = ::socket(addr.Family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        const int e = errno;
        return {TListenResult::CreateFailed, e, SystemErrorText(e)};
    }
    TSocketHandle sock = fd;
    auto fail = [&](TListenResult::TStep step, int e) {
        CloseHandle(sock);
        return TListenResult{step, e, SystemErrorText(e)};
    };
    const int one = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
        return fail(TListenResult::NoDelayFailed, errno);
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0)
        return fail(TListenResult::KeepAliveFailed, errno);
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        return fail(TListenResult::ReuseAddressFailed, errno);
    if (!addressOk)
        return fail(TListenResult::BindFailed, EINVAL);
    if (addr.Family == AF_INET6) {
        // "::" serves IPv4 too; a particular IPv6 address only itself.
        const int zero = 0;
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0)
            return fail(TListenResult::BindFailed, errno);
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr.Storage), addr.Length) != 0)
        return fail(TListenResult::BindFailed, errno);
    if (::listen(fd, SOMAXCONN) != 0)
        return fail(TListenResult::ListenFailed, errno);

    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0)
        BoundPort = PortOf(bound);
    Sock = sock;
    Reserve = OpenReserve();
    return {};
}

void TTcpListener::Close() {
    CloseHandle(Sock);
    CloseHandle(Reserve);
    BoundPort = 0;
}

TSocketHandle TTcpListener::Release() {
    const TSocketHandle handle = Sock;
    Sock = NoSocket;
    CloseHandle(Reserve);
    return handle;
}

TIoResult TTcpListener::Accept(TTcpConnection& conn) {
    const int fd = ::accept4(Fd(Sock), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        if ((e == EMFILE || e == ENFILE) && Reserve != NoSocket) {
            // The waiting connection would keep the listener readable for
            // ever: give up the spare descriptor to take it and drop it.
            CloseHandle(Reserve);
            TSocketHandle shed = ::accept(Fd(Sock), nullptr, nullptr);
            if (shed < 0)
                shed = NoSocket;
            CloseHandle(shed);
            Reserve = OpenReserve();
        }
        return Failure(e);
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    conn = TTcpConnection(fd);
    return {TIoResult::Done, 0, 0};
}

} // namespace pellix

// TTcpListener and TTcpConnection over POSIX sockets.
#include "platform/tcp_socket.h"

#include <cerrno>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

// ---- TTcpListener -----------------------------------------------------------

TTcpListener::TListenResult TTcpListener::Listen(const std::string& address, std::uint16_t port) {
    Close();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    bool addressOk = true;
    if (address.empty())
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
    else
        addressOk = ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) == 1;

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Error = errno;
        return CreateFailed;
    }
    TSocketHandle sock = fd;
    auto fail = [&](TListenResult step, int e) {
        CloseHandle(sock);
        Error = e;
        return step;
    };
    const int one = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
        return fail(NoDelayFailed, errno);
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0)
        return fail(KeepAliveFailed, errno);
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        return fail(ReuseAddressFailed, errno);
    if (!addressOk)
        return fail(BindFailed, EINVAL);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return fail(BindFailed, errno);
    if (::listen(fd, SOMAXCONN) != 0)
        return fail(ListenFailed, errno);

    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0)
        BoundPort = ntohs(bound.sin_port);
    Sock = sock;
    Reserve = OpenReserve();
    Error = 0;
    return Listening;
}

void TTcpListener::Close() {
    CloseHandle(Sock);
    CloseHandle(Reserve);
    BoundPort = 0;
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

#include "platform/local_channel.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace pellix {

namespace {

// An address for path. A path too long for sun_path is reached through an
// open descriptor of its directory (/proc/self/fd/N/name); dirFd is then set
// and must be closed by the caller after bind or connect.
bool MakeAddress(const std::string& path, sockaddr_un& addr, int& dirFd) {
    dirFd = -1;
    addr = {};
    addr.sun_family = AF_UNIX;
    std::string target = path;
    if (target.size() >= sizeof addr.sun_path) {
        const auto slash = path.rfind('/');
        if (slash == std::string::npos)
            return false;
        dirFd = ::open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dirFd < 0)
            return false;
        target = "/proc/self/fd/" + std::to_string(dirFd) + path.substr(slash);
        if (target.size() >= sizeof addr.sun_path)
            return false;
    }
    std::memcpy(addr.sun_path, target.c_str(), target.size() + 1);
    return true;
}

void CloseIfOpen(int fd) {
    if (fd >= 0)
        ::close(fd);
}

} // namespace

int LocalListen(const std::string& path, int& err) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            err = EEXIST;
            return -1;
        }
        if (::unlink(path.c_str()) != 0) {
            err = errno;
            return -1;
        }
    }
    sockaddr_un addr;
    int dirFd;
    if (!MakeAddress(path, addr, dirFd)) {
        err = ENAMETOOLONG;
        CloseIfOpen(dirFd);
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = errno;
        CloseIfOpen(dirFd);
        return -1;
    }
    // The file is made owner-only before anyone can connect: bind under a
    // strict mask, then set the mode exactly.
    const mode_t oldMask = ::umask(077);
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int bindErr = errno;
    ::umask(oldMask);
    CloseIfOpen(dirFd);
    if (bound != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
        err = bound != 0 ? bindErr : errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

int LocalAccept(int listenFd) {
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return -1;
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void LocalUnlink(const std::string& path) { ::unlink(path.c_str()); }

int LocalConnect(const std::string& path, TLocalStatus& status, int& err) {
    err = 0;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        err = errno;
        status = errno == ENOENT ? TLocalStatus::Missing : TLocalStatus::Failed;
        return -1;
    }
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        status = TLocalStatus::NotSafe;
        return -1;
    }
    sockaddr_un addr;
    int dirFd;
    if (!MakeAddress(path, addr, dirFd)) {
        CloseIfOpen(dirFd);
        err = ENAMETOOLONG;
        status = TLocalStatus::Failed;
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        err = errno;
        CloseIfOpen(dirFd);
        status = TLocalStatus::Failed;
        return -1;
    }
    int rc;
    do
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    while (rc != 0 && errno == EINTR);
    const int connectErr = errno;
    CloseIfOpen(dirFd);
    if (rc != 0) {
        ::close(fd);
        err = connectErr;
        status = connectErr == ECONNREFUSED || connectErr == ENOENT ? TLocalStatus::Refused : TLocalStatus::Failed;
        return -1;
    }
    status = TLocalStatus::Ok;
    return fd;
}

bool LocalSendAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void LocalEndSending(int fd) { ::shutdown(fd, SHUT_WR); }

TLocalRead LocalReadAvailable(int fd, std::string& data, std::size_t max) {
    char buf[512];
    const std::size_t want = max < sizeof buf ? max : sizeof buf;
    if (want == 0)
        return TLocalRead::Failed;
    ssize_t n;
    do
        n = ::recv(fd, buf, want, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n > 0) {
        data.append(buf, static_cast<std::size_t>(n));
        return TLocalRead::Data;
    }
    if (n == 0)
        return TLocalRead::End;
    return errno == EAGAIN || errno == EWOULDBLOCK ? TLocalRead::Nothing : TLocalRead::Failed;
}

bool LocalWaitReadable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    int rc;
    do
        rc = ::poll(&p, 1, timeoutMs);
    while (rc < 0 && errno == EINTR);
    return rc > 0;
}

void LocalClose(int fd) {
    if (fd >= 0)
        ::close(fd);
}

} // namespace pellix

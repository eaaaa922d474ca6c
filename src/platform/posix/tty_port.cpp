// TSerialPort on a POSIX tty: open exclusively, raw 8N1 through termios,
// purges with a flush, reads that wait in poll() and take what is there at
// once, handing it out a byte at a time.
#include "platform/serial_port.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>

#include <system_error>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
// termios2 sets any speed (14400 and 28800 have no B constant); it cannot be
// mixed with <termios.h>, so everything goes through ioctl here.
#include <asm/termbits.h>
#include <sys/sysmacros.h>
#else
#include <termios.h>
#endif

namespace pellix {

std::string DeviceNameForPort(const std::string& portName) {
    if (!portName.empty() && portName[0] == '/')
        return portName;
    if (portName.size() >= 4 && portName.size() <= 5 && std::toupper(static_cast<unsigned char>(portName[0])) == 'C' &&
        std::toupper(static_cast<unsigned char>(portName[1])) == 'O' &&
        std::toupper(static_cast<unsigned char>(portName[2])) == 'M') {
        const std::string digits = portName.substr(3);
        bool allDigits = digits[0] != '0';
        for (char c : digits)
            allDigits = allDigits && std::isdigit(static_cast<unsigned char>(c));
        if (allDigits)
            return "/dev/ttyS" + std::to_string(std::stoi(digits) - 1);
    }
    return "/dev/" + portName;
}

bool IsDeviceLost(int error) { return error == EIO || error == ENXIO || error == ENODEV; }

bool IsDeviceMissing(int error) { return error == ENOENT || IsDeviceLost(error); }

std::string OpenFailureText(const std::string& deviceName, int error) {
    std::string text = deviceName + ": " + std::generic_category().message(error);
    if (error == EACCES || error == EPERM) {
        std::string groupName = "dialout";
        struct stat st {};
        if (::stat(deviceName.c_str(), &st) == 0)
            if (const struct group* g = ::getgrgid(st.st_gid))
                groupName = g->gr_name;
        text += "; the user needs to be in the device's group (" + groupName + ")";
    }
    return text;
}

namespace {

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

#ifdef __linux__
using TTermios = struct termios2;
bool GetAttr(int fd, TTermios& t) { return ioctl(fd, TCGETS2, &t) == 0; }
bool SetAttr(int fd, const TTermios& t) { return ioctl(fd, TCSETS2, &t) == 0; }
bool Flush(int fd, int which) { return ioctl(fd, TCFLSH, which) == 0; }
void SetSpeed(TTermios& t, std::uint32_t speed) {
    t.c_cflag &= ~CBAUD;
    t.c_cflag |= BOTHER;
    t.c_cflag &= ~(CBAUD << IBSHIFT); // input speed follows the output speed
    t.c_ispeed = speed;
    t.c_ospeed = speed;
}
// Unix98 pseudo-terminal slaves have majors 136..143.
bool IsPseudoTerminal(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    const unsigned m = major(st.st_rdev);
    return m >= 136 && m <= 143;
}
#else
using TTermios = struct termios;
bool GetAttr(int fd, TTermios& t) { return tcgetattr(fd, &t) == 0; }
bool SetAttr(int fd, const TTermios& t) { return tcsetattr(fd, TCSANOW, &t) == 0; }
bool Flush(int fd, int which) { return tcflush(fd, which) == 0; }
void SetSpeed(TTermios& t, std::uint32_t speed) {
    speed_t code = B9600;
    switch (speed) {
    case 1200:
        code = B1200;
        break;
    case 2400:
        code = B2400;
        break;
    case 4800:
        code = B4800;
        break;
    case 9600:
        code = B9600;
        break;
    case 19200:
        code = B19200;
        break;
    case 38400:
        code = B38400;
        break;
    default:
        code = static_cast<speed_t>(speed);
        break; // systems whose speed_t is the baud rate
    }
    cfsetispeed(&t, code);
    cfsetospeed(&t, code);
}
bool IsPseudoTerminal(int fd) {
    const char* name = ttyname(fd);
    return name && std::string(name).rfind("/dev/pts/", 0) == 0;
}
#endif

class TTtyPort final : public TSerialPort {
public:
    ~TTtyPort() override { Close(); }

    bool Open(const std::string& deviceName) override {
        if (Fd >= 0) {
            Error = EBUSY;
            return false;
        }
        const int fd = ::open(deviceName.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            Error = errno;
            return false;
        }
        // TIOCEXCL keeps further opens out (except a privileged one); the
        // advisory lock also keeps out a second driver run by root.
        if (::ioctl(fd, TIOCEXCL) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            Error = errno == EWOULDBLOCK ? EBUSY : errno;
            ::close(fd);
            return false;
        }
        Fd = fd;
        Pty = IsPseudoTerminal(fd);
        return true;
    }

    bool Configure(std::uint32_t speed) override {
        TTermios t{};
        if (Fd < 0 || !GetAttr(Fd, t))
            return Fail(Fd < 0 ? EBADF : errno);
        t.c_iflag = IGNBRK; // no parity check, no XON/XOFF, no CR/NL mapping, no stripping
        t.c_oflag = 0;
        t.c_lflag = 0;
        t.c_cflag = CS8 | CREAD | CLOCAL; // 8N1, no modem control, no RTS/CTS
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        if (speed != 0)
            SetSpeed(t, speed);
        if (!SetAttr(Fd, t))
            return Fail(errno);
        int dtr = TIOCM_DTR, rts = TIOCM_RTS;
        if (::ioctl(Fd, TIOCMBIS, &dtr) != 0 && errno != ENOTTY && errno != EINVAL)
            return Fail(errno);
        if (::ioctl(Fd, TIOCMBIC, &rts) != 0 && errno != ENOTTY && errno != EINVAL)
            return Fail(errno);
        return true;
    }

    void Close() override {
        if (Fd >= 0) {
            // Exclusive mode belongs to the tty, not to this descriptor: left
            // on, it would keep the next open of an unprivileged user out.
            ::ioctl(Fd, TIOCNXCL);
            ::close(Fd);
            Fd = -1;
        }
        InPos = InEnd = 0;
        Drained = false;
    }

    bool IsOpen() const override { return Fd >= 0; }

    bool PurgeInput() override {
        if (Fd < 0)
            return Fail(EBADF);
        InPos = InEnd = 0;
        Drained = true;
        return Flush(Fd, TCIFLUSH) || Fail(errno);
    }

    bool PurgeOutput() override {
        if (Fd < 0)
            return Fail(EBADF);
        if (Pty)
            return true;
        return Flush(Fd, TCOFLUSH) || Fail(errno);
    }

    bool WaitSent() override {
        if (Fd < 0)
            return Fail(EBADF);
        if (Pty)
            return true;
#ifdef __linux__
        return ::ioctl(Fd, TCSBRK, 1) == 0 || Fail(errno); // tcdrain
#else
        return ::tcdrain(Fd) == 0 || Fail(errno);
#endif
    }

    long Discard(std::size_t maxBytes, int timeoutMs) override {
        if (Fd < 0)
            return Fail(EBADF) ? 0 : -1;
        long count = static_cast<long>(InEnd - InPos);
        InPos = InEnd = 0;
        pollfd p{Fd, POLLIN, 0};
        const int r = ::poll(&p, 1, timeoutMs > 0 ? timeoutMs : 0);
        if (r < 0 && errno != EINTR)
            return Fail(errno) ? 0 : -1;
        if (r <= 0)
            return count;
        std::uint8_t scrap[2048];
        const ssize_t n = ::read(Fd, scrap, std::min(maxBytes, sizeof scrap));
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return Fail(errno) ? 0 : -1;
        if (n == 0 && (p.revents & (POLLHUP | POLLERR)))
            return Fail(EIO) ? 0 : -1;
        Drained = n < static_cast<ssize_t>(std::min(maxBytes, sizeof scrap));
        return count + (n > 0 ? static_cast<long>(n) : 0);
    }

    int ReadByte(std::uint8_t& byte, int timeoutMs) override {
        if (Fd < 0) {
            Error = EBADF;
            return -1;
        }
        if (InPos < InEnd) {
            byte = In[InPos++];
            return 1;
        }
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
        // After a read that took everything there was, the device is most
        // likely empty: wait first instead of trying a read that finds
        // nothing (on a paced line that saves a call per byte).
        bool readFirst = !Drained;
        bool tried = false;
        for (;;) {
            if (readFirst) {
                tried = true;
                // Whatever is there is taken at once: one call instead of one per byte.
                const ssize_t n = ::read(Fd, In.data(), In.size());
                if (n > 0) {
                    InPos = 1;
                    InEnd = static_cast<std::size_t>(n);
                    Drained = InEnd < In.size();
                    byte = In[0];
                    return 1;
                }
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    return ReadFailure(errno, deadline);
            }
            readFirst = true;
            // Nothing there (raw mode with VMIN 0 reads 0 bytes): wait for one
            // (without time left, a look without waiting when nothing was read yet).
            const int left = MsLeft(deadline);
            if (left == 0 && tried)
                return 0;
            pollfd p{Fd, POLLIN, 0};
            const int r = ::poll(&p, 1, left);
            if (r < 0 && errno != EINTR)
                return ReadFailure(errno, deadline);
            if (r == 0)
                return 0;
            if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
                // Hung up: what is still there can be read, then it is an error.
                const ssize_t last = ::read(Fd, &byte, 1);
                if (last == 1)
                    return 1;
                return ReadFailure(last < 0 ? errno : (p.revents & POLLNVAL ? EBADF : EIO), deadline);
            }
        }
    }

    long Write(const std::uint8_t* data, std::size_t count) override {
        if (Fd < 0) {
            Error = EBADF;
            return -1;
        }
        std::size_t done = 0;
        auto stallDeadline = Clock::now() + std::chrono::seconds(2);
        while (done < count) {
            const ssize_t n = ::write(Fd, data + done, count - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                stallDeadline = Clock::now() + std::chrono::seconds(2);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                Error = errno;
                return done > 0 ? static_cast<long>(done) : -1;
            }
            const int left = MsLeft(stallDeadline);
            pollfd p{Fd, POLLOUT, 0};
            const int r = left > 0 ? ::poll(&p, 1, left) : 0;
            if (r == 0) {
                Error = ETIMEDOUT;
                return done > 0 ? static_cast<long>(done) : -1;
            }
            if (r < 0 && errno != EINTR) {
                Error = errno;
                return done > 0 ? static_cast<long>(done) : -1;
            }
        }
        return static_cast<long>(done);
    }

    int LastError() const override { return Error; }

private:
    bool Fail(int error) {
        Error = error;
        return false;
    }

    // A failed read reports at once but not before its time is up, so that
    // a reader that tries again (as the line driver does) does not spin on a
    // device that has hung up.
    int ReadFailure(int error, Clock::time_point deadline) {
        Error = error;
        const int left = MsLeft(deadline);
        if (left > 0)
            ::poll(nullptr, 0, left);
        return -1;
    }

    int Fd = -1;
    bool Pty = false;
    int Error = 0;
    // Bytes read from the device and not yet handed out.
    std::array<std::uint8_t, 256> In{};
    std::size_t InPos = 0, InEnd = 0;
    bool Drained = false; // the last read took all the device had
};

} // namespace

std::unique_ptr<TSerialPort> CreateSystemSerialPort() { return std::make_unique<TTtyPort>(); }

} // namespace pellix

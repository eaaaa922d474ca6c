#include "support/line_pty.h"

#include "line/block_crc.h"

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace pellix::test {

TLinePtyPeer::TLinePtyPeer() {
    Master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (Master < 0 || ::grantpt(Master) != 0 || ::unlockpt(Master) != 0 || ::ptsname_r(Master, name, sizeof name) != 0)
        throw std::runtime_error("no pseudo-terminal");
    Slave = name;
    // Held open so that the master never sees a hang-up between the
    // driver's close and reopen; raw so that nothing is echoed or mapped.
    SlaveFd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    if (SlaveFd < 0 || ::tcgetattr(SlaveFd, &t) != 0)
        throw std::runtime_error("cannot open " + Slave);
    ::cfmakeraw(&t);
    ::tcsetattr(SlaveFd, TCSANOW, &t);
    ::fcntl(Master, F_SETFL, ::fcntl(Master, F_GETFL) | O_NONBLOCK);
}

TLinePtyPeer::~TLinePtyPeer() {
    if (SlaveFd >= 0)
        ::close(SlaveFd);
    if (Master >= 0)
        ::close(Master);
}

std::string TLinePtyPeer::ReadUntil(const std::function<bool(const std::string&)>& pred, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string got;
    while (!pred(got)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        pollfd p{Master, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        // One byte at a time: what comes after the awaited bytes stays for
        // the next read.
        char c;
        if (::read(Master, &c, 1) == 1)
            got += c;
    }
    return got;
}

std::string TLinePtyPeer::Read(std::size_t count, int timeoutMs) {
    return ReadUntil([count](const std::string& s) { return s.size() >= count; }, timeoutMs);
}

std::string TLinePtyPeer::ReadFor(int ms) {
    return ReadUntil([](const std::string&) { return false; }, ms);
}

void TLinePtyPeer::Write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(Master, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            throw std::runtime_error("pty write failed");
        } else {
            pollfd p{Master, POLLOUT, 0};
            ::poll(&p, 1, 100);
        }
    }
}

int TLinePtyPeer::SlaveInputPending() const {
    int n = 0;
    return ::ioctl(SlaveFd, FIONREAD, &n) == 0 ? n : -1;
}

void TLinePtyPeer::CloseMaster() {
    if (Master >= 0)
        ::close(Master);
    Master = -1;
}

std::string TLinePtyPeer::Block(const std::string& body) {
    const std::uint16_t crc = BlockCrc(body + "\r");
    return "\n" + body + "\r" + static_cast<char>(crc >> 8) + static_cast<char>(crc & 0xFF);
}

std::string TLinePtyPeer::Hex(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        char buf[4];
        std::snprintf(buf, sizeof buf, out.empty() ? "%02X" : " %02X", c);
        out += buf;
    }
    return out;
}

bool LineWaitFor(const std::function<bool()>& cond, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end)
            return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

double LineMsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

} // namespace pellix::test

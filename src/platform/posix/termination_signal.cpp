#include "platform/termination_signal.h"

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace pellix {

namespace {

int SignalPair[2] = {-1, -1};

void OnTerminateSignal(int) {
    const char c = 1;
    [[maybe_unused]] const auto n = ::write(SignalPair[1], &c, 1);
}

} // namespace

int InstallTerminationSignal() {
    if (SignalPair[0] >= 0)
        return SignalPair[0];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, SignalPair) != 0)
        return -1;
    struct sigaction sa {};
    sa.sa_handler = OnTerminateSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    return SignalPair[0];
}

void AcknowledgeTerminationSignal() {
    char c;
    [[maybe_unused]] const auto n = ::read(SignalPair[0], &c, 1);
}

} // namespace pellix

// TWakeSignal over an eventfd.
#include "platform/wake_signal.h"

#include <cstdint>

#include <sys/eventfd.h>
#include <unistd.h>

namespace pellix {

TWakeSignal::TWakeSignal() {
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd >= 0)
        Native = fd;
}

TWakeSignal::~TWakeSignal() {
    if (IsValid())
        ::close(static_cast<int>(Native));
}

void TWakeSignal::Raise() {
    if (!IsValid())
        return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t w = ::write(static_cast<int>(Native), &one, sizeof one);
}

void TWakeSignal::Clear() {
    if (!IsValid())
        return;
    std::uint64_t n;
    [[maybe_unused]] const ssize_t r = ::read(static_cast<int>(Native), &n, sizeof n);
}

} // namespace pellix

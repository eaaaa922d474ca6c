// A wake-up that any thread raises and the thread watching Handle() for
// reading (on its event loop) takes: an eventfd here. One implementation per
// platform (posix/wake_signal.cpp).
#pragma once

#include "platform/tcp_socket.h"

namespace pellix {

class TWakeSignal {
public:
    TWakeSignal();
    ~TWakeSignal();
    TWakeSignal(const TWakeSignal&) = delete;
    TWakeSignal& operator=(const TWakeSignal&) = delete;

    // false when the system gave no handle; Raise and Clear then do nothing.
    bool IsValid() const { return Native != NoSocket; }
    // Readable while a raised signal has not been cleared.
    TSocketHandle Handle() const { return Native; }
    // Any thread; never waits.
    void Raise();
    // The watching thread: takes every signal raised so far.
    void Clear();

private:
    TSocketHandle Native = NoSocket;
};

} // namespace pellix

// The peer's advertised receive window of a TCP connection, from the
// system's statistics of the socket. Apart from tcp_socket.cpp because the C
// library's <netinet/tcp.h> carries an older copy of the statistics record
// without the window, and it cannot be included together with the kernel's.
#include "platform/posix/tcp_peer_window.h"

#include <cstddef>

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace pellix {

long PeerReceiveWindow(int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0)
        return -1;
    // A kernel older than the field fills less of the record.
    if (len < offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd)
        return -1;
    return static_cast<long>(info.tcpi_snd_wnd);
}

} // namespace pellix

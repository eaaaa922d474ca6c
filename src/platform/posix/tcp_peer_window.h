// The peer's advertised receive window of a connected TCP socket, in bytes;
// -1 when the system does not tell.
#pragma once

namespace pellix {

long PeerReceiveWindow(int fd);

} // namespace pellix

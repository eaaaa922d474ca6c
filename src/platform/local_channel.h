// A local stream channel between processes of the same user, at a socket
// file. The file is created owner-only; a connecting side first checks that
// the file is a socket of its own user that nobody else may use, and the
// listening side accepts only peers that run as its own user. So another user
// can neither send on the channel nor put a channel of theirs in its place.
#pragma once

#include <cstddef>
#include <string>

namespace pellix {

enum class TLocalStatus {
    Ok,
    Missing, // no socket file there
    NotSafe, // the file is not an owner-only socket of this user
    Refused, // nobody listens on it (left behind by a process that is gone)
    Failed,  // any other error (errno-like code in the error argument)
};

// Creates the socket at path and listens. A socket file already there is
// replaced (the caller knows no live process uses it); any other kind of
// file is left alone and fails. Returns the descriptor, or -1 with err set.
int LocalListen(const std::string& path, int& err);
// Accepts one waiting connection, non-blocking. -1 when none waits or the
// peer runs as another user (that connection is closed at once).
int LocalAccept(int listenFd);
// Removes the socket file (at the end of the listener).
void LocalUnlink(const std::string& path);

// Connects to the socket at path after checking it (see TLocalStatus).
int LocalConnect(const std::string& path, TLocalStatus& status, int& err);

// Sends all of data (blocking). false on error.
bool LocalSendAll(int fd, const std::string& data);
// No more data from this side; the peer reads the end of the stream.
void LocalEndSending(int fd);

enum class TLocalRead { Data, End, Nothing, Failed };
// Non-blocking read of what is there, at most max bytes, appended to data.
TLocalRead LocalReadAvailable(int fd, std::string& data, std::size_t max);
// Waits up to timeoutMs for the descriptor to become readable (data or end).
bool LocalWaitReadable(int fd, int timeoutMs);

void LocalClose(int fd);

} // namespace pellix

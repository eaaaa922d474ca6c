// Helpers for tests of the socket server and the client over loopback TCP:
// waiting while the Qt event loop runs, raw client sockets, a thread-safe log
// of the server's events, and a server that runs in a thread of its own (for
// tests whose own thread blocks, like the client library's).
#pragma once

#include "service/sock_server.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pellix::test {

using namespace std::chrono_literals;

// Runs the calling thread's Qt event loop until cond() holds or timeout ends.
bool PumpUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 10s);
// Runs the calling thread's event loop for d (a pause, never a wait for a result).
void PumpFor(std::chrono::milliseconds d);

// Blocking connect to 127.0.0.1:port; -1 on failure. rcvBuf > 0 sets SO_RCVBUF first.
int ConnectLoopback(std::uint16_t port, int rcvBuf = 0);
// The same from source (another loopback address such as "127.0.0.2"), so
// that the server sees a peer of another address.
int ConnectFrom(const char* source, std::uint16_t port);
bool WriteAll(int fd, const std::string& bytes);
// Reads until out holds n bytes, running the event loop meanwhile; false on
// time-out or end of stream.
bool ReadExact(int fd, std::size_t n, std::string& out, std::chrono::milliseconds timeout = 10s);
// One length-prefixed message (the bytes after the length byte).
bool ReadMsg(int fd, std::string& msg, std::chrono::milliseconds timeout = 10s);
// Waits (running the event loop) until the peer has closed: end of stream or a reset.
bool WaitPeerClosed(int fd, std::chrono::milliseconds timeout = 10s);
// Bytes ready to be read without waiting.
std::size_t Available(int fd);
// Closes with a reset instead of an orderly close.
void CloseWithReset(int fd);
// Number of open descriptors of this process.
int OpenFdCount();

// Records every event of a TSockServer; safe for events raised on any thread.
class TServerLog {
public:
    struct TData {
        std::uint16_t Id;
        std::string Data;
    };
    struct TError {
        std::int32_t Err;
        std::string Txt;
    };
    // Every event in order, as text: "connect 3", "data 3 <bytes>", "disconnect 3", "error -1 <txt>", "ready 3".
    std::vector<std::string> Events() const;
    std::vector<std::uint16_t> Connects() const;
    std::vector<std::uint16_t> Disconnects() const;
    std::vector<TData> Data() const;
    std::vector<TError> Errors() const;
    std::vector<std::uint16_t> Ready() const;
    void Clear();

    // Sets every event of server to record here; onData, when given, runs after the record.
    void Attach(TSockServer& server,
                std::function<void(TSockServer&, std::uint16_t, const std::string&)> onData = nullptr);

private:
    void Add(std::string event);
    mutable std::mutex M;
    std::vector<std::string> Log;
    std::vector<std::uint16_t> Conn, Disc, Rdy;
    std::vector<TData> Dat;
    std::vector<TError> Err;
};

// A TSockServer living in its own thread (a std::thread, so that its end is
// a join that ThreadSanitizer sees) with its own Qt event loop; every client
// message is answered by Reply (when set) through SendData.
class TServerThread {
public:
    // Reply(id, data) returns the messages (without length byte) to send back.
    using TReply = std::function<std::vector<std::string>(std::uint16_t id, const std::string& data)>;
    explicit TServerThread(TReply reply = nullptr);
    ~TServerThread(); // stops the loop and joins
    TServerThread(const TServerThread&) = delete;
    TServerThread& operator=(const TServerThread&) = delete;

    // Starts the thread and listens on a free port; false when listening failed.
    bool StartServer();
    std::uint16_t Port() const { return BoundPort; }
    TServerLog& Log() { return EventLog; }
    // Sends msg to id from the server's thread (within a few ms), as a relay would come.
    void SendFromServer(std::uint16_t id, const std::string& msg);

private:
    void Run();
    TReply Reply;
    std::thread Worker;
    std::atomic<bool> StopLoop{false};
    TServerLog EventLog;
    std::mutex M;
    std::condition_variable Cv;
    bool Ready = false;
    std::uint16_t BoundPort = 0;
    std::vector<std::pair<std::uint16_t, std::string>> Outbox;
};

} // namespace pellix::test

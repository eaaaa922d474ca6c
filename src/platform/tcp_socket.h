// TCP sockets as the client service needs them: every call is one
// non-blocking system call; readiness is watched by the caller (the socket
// server watches Handle() on its event loop). One implementation per
// platform (posix/tcp_socket.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pellix {

// The system's own handle of a socket (a descriptor here), as readiness
// watchers take it; NoSocket when there is none.
using TSocketHandle = std::intptr_t;
constexpr TSocketHandle NoSocket = -1;

// Outcome of a read, write or accept that does not wait.
struct TIoResult {
    enum TStatus {
        Done,       // Count bytes moved (an accept: the connection is there)
        WouldBlock, // nothing can be done now; try again when the socket is ready
        Closed,     // a read found the end of the stream
        Failed,     // a hard error, Error tells which
    };
    TStatus Status = Done;
    long Count = 0;
    int Error = 0; // the system's error number with Failed
};

// How a connection finds out that its peer has gone without a word (powered
// off, cable pulled, address gone): after IdleSeconds without traffic a probe
// is sent, then one every IntervalSeconds; after Count unanswered probes the
// connection fails. Data sent and not acknowledged for as long
// (TotalSeconds) fails it too. The defaults find a vanished peer within two
// minutes; a peer that is there answers the probes, however long it is quiet.
struct TKeepAlive {
    int IdleSeconds = 60;
    int IntervalSeconds = 10;
    int Count = 6;
    int TotalSeconds() const { return IdleSeconds + IntervalSeconds * Count; }
};

// One connection. Move-only; closes the socket when destroyed.
class TTcpConnection {
public:
    TTcpConnection() = default;
    explicit TTcpConnection(TSocketHandle handle) : Sock(handle) {}
    ~TTcpConnection() { Close(); }
    TTcpConnection(TTcpConnection&& other) noexcept : Sock(other.Sock) { other.Sock = NoSocket; }
    TTcpConnection& operator=(TTcpConnection&& other) noexcept;
    TTcpConnection(const TTcpConnection&) = delete;
    TTcpConnection& operator=(const TTcpConnection&) = delete;

    bool IsOpen() const { return Sock != NoSocket; }
    TSocketHandle Handle() const { return Sock; }
    // Takes at most size bytes of what has arrived.
    TIoResult Read(char* buffer, std::size_t size);
    // Hands over as much of the size bytes as the socket takes now (Count may
    // be less than size); never raises a signal when the peer has gone.
    TIoResult Write(const char* data, std::size_t size);
    void Close();
    // Whether the system has ended the connection: the peer reset it, or it
    // failed (its error is pending, or its state is closed). Data the peer
    // sent before may still wait to be read; a peer that merely closed its
    // sending side is not ended.
    bool Closed() const;
    // Bytes handed over and not yet taken by the peer (sent and not
    // acknowledged, or not sent yet); 0 when unknown.
    long Unsent() const;
    // Room the peer's system last said it has for more data from us (its
    // advertised receive window): it shrinks by what we send while the
    // peer's program does not read. -1 when unknown.
    long PeerWindow() const;
    // Fixes the size of the system's send and receive buffers of the
    // connection (the system may round it; it no longer grows them); false
    // when it refused.
    bool SetBuffers(int bytes);
    // While on, what is written is gathered into full segments; switching it
    // off sends what was gathered at once. Many small answers to one read
    // then reach the peer as a few segments instead of one each.
    void Gather(bool on);
    // Switches keep-alive on with these times; false when the system refused.
    bool SetKeepAlive(const TKeepAlive& keepAlive);
    // The peer's address without its port ("192.0.2.7", "2001:db8::1"; an
    // IPv4 peer reached over IPv6 in its IPv4 form); empty when unknown.
    std::string PeerAddress() const;

private:
    TSocketHandle Sock = NoSocket;
};

// Whether the peer of a connection (a socket another part owns and reads)
// has ended it: it closed its side, so that the end of the stream is the next
// thing to read, or it reset the connection. Takes nothing and never waits;
// false while anything the peer sent waits to be read.
bool PeerEnded(TSocketHandle sock);

// What TTcpListener::Listen did: all of it, or the step that failed with
// the system's error number and its text for it.
struct TListenResult {
    enum TStep {
        Listening,
        CreateFailed,
        NoDelayFailed,
        KeepAliveFailed,
        ReuseAddressFailed,
        BindFailed,
        ListenFailed
    };
    TStep Step = Listening;
    int Error = 0;
    std::string ErrorText; // the system's text for Error ("Address already in use")
    bool Ok() const { return Step == Listening; }
};

// A listening socket.
class TTcpListener {
public:
    TTcpListener() = default;
    ~TTcpListener() { Close(); }
    TTcpListener(const TTcpListener&) = delete;
    TTcpListener& operator=(const TTcpListener&) = delete;

    // Listens on address and port (0: a free one, see Port): non-blocking,
    // TCP_NODELAY, keep-alive, address reuse, the system's largest backlog.
    // The address is an IPv4 address in dotted form ("0.0.0.0" or empty:
    // every IPv4 address) or an IPv6 address ("::": every address, IPv6 and
    // IPv4). After a failure (the result tells the step and why; an address
    // that is not one gives BindFailed with EINVAL) nothing stays open.
    TListenResult Listen(const std::string& address, std::uint16_t port);
    void Close();
    // Whether address is one that Listen takes.
    static bool ValidAddress(const std::string& address);
    bool IsOpen() const { return Sock != NoSocket; }
    TSocketHandle Handle() const { return Sock; }
    // The port bound; 0 when not listening.
    std::uint16_t Port() const { return BoundPort; }

    // Takes one waiting connection (non-blocking, TCP_NODELAY) into conn:
    // Done, WouldBlock when none is waiting, Failed otherwise. When the
    // process has run out of descriptors, the waiting connection is taken and
    // dropped (with a descriptor kept in reserve for this), so that it does
    // not stay waiting for ever; the result is still Failed.
    TIoResult Accept(TTcpConnection& conn);
    // Hands the listening socket over to the caller, who closes it; the
    // listener is then closed (Port() keeps the port bound for the caller).
    TSocketHandle Release();

private:
    TSocketHandle Sock = NoSocket;
    TSocketHandle Reserve = NoSocket;
    std::uint16_t BoundPort = 0;
};

} // namespace pellix

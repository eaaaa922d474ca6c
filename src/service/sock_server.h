// TSockServer: the TCP server of the client protocol. It listens on one port,
// accepts up to 500 connections (client identifiers 1..500, lowest free
// first), cuts the byte stream into client messages and reports them through
// events. Every event runs on the thread of the Qt event loop it was created
// on; SendData may be called from any thread.
//
// Transport: the platform's sockets (platform/tcp_socket.h) watched by
// QSocketNotifier, so that each read takes at most 512 bytes and each send is
// exactly one send() call made under the connection's lock.
//
// What the server promises:
// - StartListening: LocalAddress (empty: every IPv4 address; "::" every
//   address, IPv6 and IPv4), LocalPort (0 picks a free port, see
//   BoundPort), TCP_NODELAY, SO_KEEPALIVE, SO_REUSEADDR, non-blocking, a
//   listen backlog of SOMAXCONN. A failed step is returned (no event): the
//   system's error number and the step's text with the system's own
//   ("Binding socket and address (Address already in use)"; the steps:
//   "Unable to create socket", "Seting socket NODELAY", "Seting Socket
//   KEEPALIVE", "Binding socket and address", "Seting socket to listen",
//   and "AsynchSelect:FD_ACCEPT" without a system error); everything
//   created so far is released and the server stays inactive.
// - OnError reports what goes wrong later, while serving (a failed accept,
//   a send cut short, a message cut by a close), to the owner.
// - A message may arrive in any number of pieces: the bytes of an unfinished
//   message are kept per connection and completed by the next reads; several
//   messages in one read give one OnDataIn each, in order. A message whose
//   first byte came more than MessageTimeoutMs ago and that is still not
//   whole ends its connection as a close in the middle of a message does:
//   "Bytes Missing" (raised only then), OnDisconnect, close.
// - Dead peers: accepted connections get TCP keep-alive with the times of
//   KeepAlive, so that a peer gone without a word frees its record within
//   KeepAlive.TotalSeconds() (two minutes by default); a quiet peer that is
//   there is never closed.
// - Fairness: each read takes at most 512 bytes, one read per notification,
//   so a busy connection gets a bounded share of each turn of the event loop.
//   A connection that does not take its answers (a send was refused, or the
//   room its peer's system advertises shrank by more than PeerBacklogBytes)
//   is not read until its peer has taken everything sent (and caught up),
//   but for one message now and then while it is behind, whose answer makes
//   the peer's system report its room again; the bytes it sent meanwhile wait
//   in the system's buffers. The buffers of a connection are
//   fixed (BufferBytes), so that such a peer is found out after a bounded
//   number of answers and holds a bounded amount of memory.
// - Set passwords are paced per peer address, across all its connections
//   (TPasswordGuard owns the policy): the request handler asks
//   PasswordCheckDue before it checks one. When the address has given
//   TPasswordGuard::AnsweredAtOnce wrong ones and its next check (right or
//   wrong alike) is not due yet, the request is kept (not dropped), nothing more is read from that
//   connection, and the request is delivered again, unchanged, when the check
//   is due; its answer comes then. Other addresses are not held up. Wrong
//   passwords (PasswordChecked) are logged with the peer's address at most
//   once a minute per address.
// - A connection attempt while all 500 records are in use is accepted and
//   closed at once.
// - Who may connect (AcceptPolicy): a connection from an address that is not
//   allowed, or from one that has its most connections open already, is
//   accepted and closed at once, counted and logged (at most one line a
//   minute per address), and raises no event.
// - Close (the peer's end of stream or a hard error): OnDisconnect first,
//   then the socket is closed and the record freed. A connection that the
//   peer reset or that failed ends whatever it still has to read or send,
//   and whether it is paused, probed or waiting for a password check: a send
//   that fails for good (reset, broken pipe) ends it as soon as the server's
//   thread gets to it (never inside the send), and every look at a paused
//   or waiting connection (at most a second apart) asks the system whether
//   it has ended. Messages offered to it from then on are dropped without a
//   word (SendDataTo: false). A peer that only closed its sending side is
//   still served until its requests are read. StopListening closes
//   everything without OnDisconnect.
// - SendData sends the whole message (length byte + bytes) with one send()
//   under the record's lock. When the socket cannot take all of it, "Not all
//   bytes sended" reports the count sent; the unsent tail of that one message
//   is kept and sent first when the socket can take data again, so the stream
//   never carries a cut message; messages offered while such a tail is still
//   waiting are dropped whole (reported the same way, count 0). OnReadyToSend
//   follows once the socket took everything again.
// - Record reuse: an identifier is reused at once after a close. A message
//   addressed by identifier alone goes to whoever holds the identifier at the
//   time of the send; callers that resolve identifiers under their own lock,
//   which the disconnect handler also takes (the request table does), never
//   reach a newer connection. SendDataTo with a TConnectionRef sends only to
//   the very connection the reference was taken from.
// The owner must make sure no other thread calls SendData while the server is
// being destroyed. The event handlers must not destroy the server.
#pragma once

#include "platform/failure.h"
#include "platform/tcp_socket.h"
#include "service/accept_policy.h"
#include "service/client_sender.h"
#include "service/password_guard.h"

#include <QObject>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pellix {

class TSockServer : public QObject, public TClientSender {
    Q_OBJECT
public:
    static constexpr int MaxClients = 500;
    // Bytes taken by one read.
    static constexpr int ReadBufferSize = 512;

    using TNotifyWord = std::function<void(TSockServer& sender, std::uint16_t id)>;
    // Data: the bytes of one client message after its length byte.
    using TNotifyString = std::function<void(TSockServer& sender, std::uint16_t id, const std::string& data)>;
    using TNotifyIntStr = std::function<void(TSockServer& sender, std::int32_t err, const std::string& txt)>;

    // One particular connection: its identifier and the generation of its
    // record, which changes whenever the record is freed.
    struct TConnectionRef {
        std::uint16_t ID = 0;
        std::uint32_t Generation = 0;
    };

    explicit TSockServer(QObject* parent = nullptr);
    ~TSockServer() override;

    std::uint16_t LocalPort = 5000;
    // Address to listen on (see TTcpListener::Listen); empty: every IPv4 address.
    std::string LocalAddress;
    // Keep-alive of the connections accepted from now on.
    TKeepAlive KeepAlive;
    // The system's send and receive buffers of each accepted connection:
    // what a peer that does not read can have waiting before its reading
    // stops (with its own receive buffer), and what a peer that is not read
    // can make this machine hold for it. Room for 256 messages of the
    // largest size; left to grow, the system's buffers of a few hundred such
    // peers put the whole machine's TCP under memory pressure.
    int BufferBytes = 64 * 1024;
    // How far the room a peer's system advertises for our data may fall
    // below the most it advertised (what we sent lies there unread) before
    // the peer counts as behind and its connection is read no further, but
    // for a probe now and then, until it has caught up. Sixteen answers of
    // the largest size. Taken by the connections accepted from now on.
    int PeerBacklogBytes = 4096;
    // Where the room a peer's system advertises is read (connection id; -1
    // when unknown); empty: from the system's statistics of the socket.
    // Tests put their own here.
    std::function<long(std::uint16_t id)> PeerRoomSource;
    // Time a begun message may take to arrive whole.
    int MessageTimeoutMs = 10000;
    TNotifyWord OnConnect;
    TNotifyString OnDataIn;
    TNotifyWord OnDisconnect;
    TNotifyIntStr OnError;
    TNotifyWord OnReadyToSend;

    bool Active() const;
    // Nothing when it listens (or already did); else what failed.
    std::optional<TFailure> StartListening();
    void StopListening();
    // "ID too big" (Err = id) above 500; a free record: nothing. Any thread.
    void SendData(std::uint16_t id, const std::string& msg) override;

    // The connection that holds id now; ID 0 when the record is free or id is
    // out of range. Any thread.
    TConnectionRef Connection(std::uint16_t id) const;
    // As SendData, but only while ref's connection still holds its record;
    // returns false (and reports nothing) when it is gone. Any thread.
    bool SendDataTo(const TConnectionRef& ref, const std::string& msg);

    // Whether the request being delivered on id (from within OnDataIn) may
    // have its set password checked now; false: leave it, it is delivered
    // again when due. Outside a delivery of id: true. The server's thread only.
    bool PasswordCheckDue(std::uint16_t id) override;
    // A set password given on connection id was right or wrong; the server's
    // thread only.
    void PasswordChecked(std::uint16_t id, bool right) override;
    // The peer's address of connection id (empty when it is free).
    // The server's thread only.
    std::string PeerAddress(std::uint16_t id) const;

    // Which connections are taken: the allowed addresses and the connections
    // one address may have open. The server's thread only (the refusal
    // counts: any thread).
    TAcceptPolicy& AcceptPolicy();
    const TAcceptPolicy& AcceptPolicy() const;

    // The port actually bound (useful with LocalPort 0 in tests); 0 when not listening.
    std::uint16_t BoundPort() const;
    // Number of connections in use. Any thread.
    int ConnectionCount() const;

private:
    struct TImpl;
    std::unique_ptr<TImpl> Impl;
};

} // namespace pellix

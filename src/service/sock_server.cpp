// TSockServer: connection records, message framing and send tails over the
// platform's sockets (platform/tcp_socket.h). Every socket event is a
// QSocketNotifier activation on the server's thread; the notifiers of a
// connection are bound to the record's generation, so an activation that
// arrives after the record was freed (or reused) does nothing.
//
// Locking: each record has one mutex. The server's thread writes Sock and
// Generation only under it (accept, close); SendData, from any thread, reads
// them and sends under it, so a send never meets a closed or reused socket.
// No event handler is ever called with a record lock held.
//
// A send from another thread that the socket refuses asks the server's thread
// for a write notification through a wake-up signal and a list under
// WakeLock, so that no Qt object is touched from the other thread.
//
// When a connection is read is TConnectionPace's decision (connection_pace.h);
// this file carries it out. Reading stops (its read notifier disabled, the
// rest of the read kept in Unread) while the pace says Paused: its output
// waits for the peer, the peer's program is behind with reading, or one of
// its requests waits for its password check (that request is put back in
// front of Unread); it starts again, with the kept bytes first, when the
// output has drained, the peer has caught up or the check is due.
//
// Ends: a connection is not read while paused, so its peer's reset is not
// seen by a read. A send that fails for good marks the record Gone and asks
// the server's thread (through the same wake-up as write notifications) to
// end it; a read in progress stops after the message whose answer failed.
// Every look at a paused connection, and the end of every wait for a
// password check, asks the system whether the connection has ended (the
// count of unsent bytes stays up for ever after a reset, so it cannot tell).
//
// A peer's program is behind when the room its system advertises for our data
// has shrunk by more than PeerBacklogBytes below the most it advertised:
// what we sent lies there unread. Waiting for our own sends to be refused
// instead would let such a peer have a few hundred kilobytes of answers made
// for it (its buffers and ours) before its reading stops, and a hundred such
// peers would take the server from everyone else for minutes. The peer's
// system reports its room with every segment it sends us; a peer that has read
// everything but sends nothing new (its requests already wait here, unread)
// would never say so, so while behind, one message of it is taken now and
// then (a probe): its answer makes the peer's system report its room again.
#include "service/sock_server.h"

#include "platform/tcp_socket.h"
#include "platform/wake_signal.h"

#include "base/event_log.h"
#include "service/connection_pace.h"
#include "service/password_guard.h"
#include "service/system_texts.h"

#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace pellix {

namespace {

constexpr std::size_t MaxWireMsg = 256; // length byte + 255 bytes
constexpr std::size_t MaxShortMsg = MaxWireMsg - 1;

// What SendData reports as the count sent: the bytes taken, or -1 when the
// socket took nothing.
long SentCount(const TIoResult& r) { return r.Status == TIoResult::Done ? r.Count : -1; }

} // namespace

struct TSockServer::TImpl {
    struct TRecord {
        // Guarded by Lock: written only on the server's thread, which may read
        // them without the lock.
        mutable std::mutex Lock;
        TTcpConnection Sock;
        std::uint32_t Generation = 0;
        // Guarded by Lock: the unsent tail of a message cut by a short send,
        // and whether a write notification has been asked for.
        std::string Tail;
        bool WriteWatch = false;
        // Set (under Lock) when a send failed for good: the connection has
        // ended, whatever it still has to read.
        std::atomic<bool> Gone{false};
        // Bytes sent since the server's thread last looked at the peer's room.
        std::atomic<std::size_t> SentSinceLook{0};

        // Server's thread only.
        QSocketNotifier* ReadNotifier = nullptr;
        QSocketNotifier* WriteNotifier = nullptr;
        std::array<char, MaxWireMsg> Partial{};
        std::size_t PartialLen = 0;
        bool Reading = false;           // inside the read handler (an event handler may run a nested loop)
        bool ReadDeferred = false;      // a nested activation was put off until the outer one ends
        TConnectionPace Pace;           // when it is read: refused sends, peer behind, probes, trial, holds
        std::string Requeued;           // a message to be delivered again (length byte first), until put back
        std::string Unread;             // bytes of the last read not yet framed when reading stopped
        std::string Peer;               // the peer's address
        QTimer* MessageTimer = nullptr; // limits the time a begun message may take to arrive
        QTimer* HoldTimer = nullptr;
        QTimer* DrainTimer = nullptr; // looks whether the peer has taken all that was sent

        bool Paused() const { return Pace.Paused(); }
    };

    // How soon a look put off by a nested event loop comes again.
    static constexpr int DrainCheckMs = TConnectionPace::LookFirstMs;

    explicit TImpl(TSockServer& owner) : Owner(owner), OwnerThread(std::this_thread::get_id()) {
        if (Wake.IsValid()) {
            WakeNotifier = new QSocketNotifier(Wake.Handle(), QSocketNotifier::Read, &Owner);
            QObject::connect(WakeNotifier, &QSocketNotifier::activated, &Owner, [this] { TakeWriteRequests(); });
        }
    }
    ~TImpl() { DropNotifier(WakeNotifier, true); }

    TSockServer& Owner;
    const std::thread::id OwnerThread;
    // What sends ask of the server's thread: a write notification, or the
    // end of a connection whose send failed for good.
    struct TRequest {
        std::uint16_t ID;
        std::uint32_t Generation;
        bool End;
    };
    TWakeSignal Wake;
    QSocketNotifier* WakeNotifier = nullptr;
    std::mutex WakeLock;
    std::vector<TRequest> Requests;
    std::atomic<bool> Active{false};
    std::atomic<std::uint16_t> BoundPort{0};
    std::atomic<int> Count{0};
    TTcpListener Listener;
    QSocketNotifier* ListenNotifier = nullptr;
    std::array<TRecord, MaxClients + 1> Clients; // [1..500]
    TPasswordGuard Guard;
    TAcceptPolicy Policy;

    void Error(std::int32_t err, const std::string& txt) {
        if (Owner.OnError)
            Owner.OnError(Owner, err, txt);
    }

    bool Current(const TRecord& rec, std::uint32_t gen) const { return rec.Sock.IsOpen() && rec.Generation == gen; }

    static void DropNotifier(QSocketNotifier*& n, bool now) {
        if (!n)
            return;
        n->setEnabled(false);
        if (now)
            delete n;
        else
            n->deleteLater(); // we may be inside its own activation
        n = nullptr;
    }

    // ---- listening ------------------------------------------------------

    // The name of a step of listening that failed.
    static std::string_view ListenStepText(TListenResult::TStep step) {
        switch (step) {
        case TListenResult::CreateFailed:
            return TextOf(TText::ListenCreate);
        case TListenResult::NoDelayFailed:
            return TextOf(TText::ListenNoDelay);
        case TListenResult::KeepAliveFailed:
            return TextOf(TText::ListenKeepAlive);
        case TListenResult::ListenFailed:
            return TextOf(TText::ListenListen);
        default:
            return TextOf(TText::ListenBind);
        }
    }

    std::optional<TFailure> Start() {
        if (Active)
            return std::nullopt;
        const TListenResult result = Listener.Listen(Owner.LocalAddress, Owner.LocalPort);
        if (!result.Ok())
            return TFailure{result.Error,
                            SystemText<TText::ListenFailed>(ListenStepText(result.Step), result.ErrorText)};
        ListenNotifier = new QSocketNotifier(Listener.Handle(), QSocketNotifier::Read, &Owner);
        if (!ListenNotifier->isValid()) {
            DropNotifier(ListenNotifier, true);
            Listener.Close();
            return TFailure{0, SystemText<TText::ListenNotifier>()};
        }
        BoundPort = Listener.Port();
        QObject::connect(ListenNotifier, &QSocketNotifier::activated, &Owner, [this] { Accept(); });
        Active = true;
        return std::nullopt;
    }

    void Stop(bool destroying) {
        if (!Active)
            return;
        for (int id = 1; id <= MaxClients; ++id)
            if (Clients[id].Sock.IsOpen())
                FreeRecord(Clients[id], destroying);
        DropNotifier(ListenNotifier, destroying);
        Listener.Close();
        BoundPort = 0;
        Active = false;
    }

    void Accept() {
        TTcpConnection conn;
        const TIoResult r = Listener.Accept(conn);
        if (r.Status == TIoResult::WouldBlock)
            return; // nothing waiting after all
        if (r.Status != TIoResult::Done) {
            Error(r.Error, SystemText<TText::AcceptFailed>());
            return;
        }
        // A refused connection closes at once (with conn), before it costs a
        // record or a notifier.
        std::string peer = conn.PeerAddress();
        const TAcceptPolicy::TDecision decision = Policy.Admit(peer, TAcceptPolicy::TClock::now());
        if (decision.LogLine)
            WriteLog(*decision.LogLine);
        if (decision.Verdict != TAcceptPolicy::TVerdict::Accepted)
            return;
        int id = 1;
        while (id <= MaxClients && Clients[id].Sock.IsOpen())
            ++id;
        if (id > MaxClients) {
            Policy.Release(peer);
            return; // every record is in use: conn closes at once, nobody else is touched
        }
        TRecord& rec = Clients[id];
        // Without these the connection still works: a vanished peer is only
        // found late, a peer that does not read is only paused later.
        conn.SetKeepAlive(Owner.KeepAlive);
        conn.SetBuffers(Owner.BufferBytes);
        auto* notifier = new QSocketNotifier(conn.Handle(), QSocketNotifier::Read, &Owner);
        if (!notifier->isValid()) {
            delete notifier;
            Policy.Release(peer);
            Error(0, SystemText<TText::AcceptNotifier>());
            return;
        }
        rec.Peer = std::move(peer);
        std::uint32_t gen;
        {
            std::lock_guard lock(rec.Lock);
            rec.Sock = std::move(conn);
            rec.Tail.clear();
            rec.WriteWatch = false;
            rec.Gone = false;
            rec.SentSinceLook.store(0, std::memory_order_relaxed);
            gen = rec.Generation;
        }
        rec.ReadNotifier = notifier;
        ResetReading(rec, Owner.PeerBacklogBytes);
        ++Count;
        const auto sid = static_cast<std::uint16_t>(id);
        if (!rec.MessageTimer) {
            rec.MessageTimer = new QTimer(&Owner);
            rec.MessageTimer->setSingleShot(true);
            QObject::connect(rec.MessageTimer, &QTimer::timeout, &Owner, [this, sid] { MessageTooSlow(sid); });
            rec.HoldTimer = new QTimer(&Owner);
            rec.HoldTimer->setSingleShot(true);
            rec.HoldTimer->setTimerType(Qt::PreciseTimer); // the hold is never shorter than asked
            rec.DrainTimer = new QTimer(&Owner);
            rec.DrainTimer->setSingleShot(true);
            QObject::connect(rec.DrainTimer, &QTimer::timeout, &Owner, [this, sid] { CheckDrained(sid); });
            QObject::connect(rec.HoldTimer, &QTimer::timeout, &Owner, [this, sid] { EndHold(sid); });
        }
        QObject::connect(notifier, &QSocketNotifier::activated, &Owner, [this, sid, gen] { Readable(sid, gen); });
        if (Owner.OnConnect)
            Owner.OnConnect(Owner, sid);
    }

    // Closes the socket and frees the record; no event.
    void FreeRecord(TRecord& rec, bool now) {
        DropNotifier(rec.ReadNotifier, now);
        DropNotifier(rec.WriteNotifier, now);
        {
            std::lock_guard lock(rec.Lock);
            rec.Sock.Close();
            ++rec.Generation;
            rec.Tail.clear();
            rec.WriteWatch = false;
            rec.Gone = false;
        }
        ResetReading(rec, Owner.PeerBacklogBytes);
        Policy.Release(rec.Peer);
        --Count;
    }

    // The read side of a record as a new connection has it.
    static void ResetReading(TRecord& rec, int backlogBytes) {
        rec.PartialLen = 0;
        rec.Reading = rec.ReadDeferred = false;
        rec.Pace.Reset(backlogBytes);
        rec.Unread.clear();
        rec.Requeued.clear();
        if (rec.MessageTimer) {
            rec.MessageTimer->stop();
            rec.HoldTimer->stop();
            rec.DrainTimer->stop();
        }
    }

    // The peer closed the connection, or it failed.
    void Disconnect(std::uint16_t id, std::uint32_t gen) {
        TRecord& rec = Clients[id];
        if (rec.PartialLen > 0) {
            const auto missing =
                static_cast<std::int32_t>(static_cast<unsigned char>(rec.Partial[0]) + 1 - rec.PartialLen);
            rec.PartialLen = 0;
            Error(missing + 1, SystemText<TText::BytesMissing>());
            if (!Current(rec, gen))
                return;
        }
        if (Owner.OnDisconnect)
            Owner.OnDisconnect(Owner, id);
        if (Current(rec, gen)) // the handler may have stopped the server
            FreeRecord(rec, false);
    }

    // ---- reading --------------------------------------------------------

    void Readable(std::uint16_t id, std::uint32_t gen) {
        TRecord& rec = Clients[id];
        if (!Current(rec, gen))
            return;
        if (rec.Reading) {
            // An event handler runs a nested event loop: hold this connection's
            // reads until the outer read is done, so its messages stay in order.
            rec.ReadNotifier->setEnabled(false);
            rec.ReadDeferred = true;
            return;
        }
        if (rec.Paused()) {
            rec.ReadNotifier->setEnabled(false);
            return;
        }
        if (FallsBehind(rec)) {
            UpdateReading(rec);
            return;
        }
        // One read of at most ReadBufferSize bytes per activation: a busy
        // connection gets that much of each turn of the event loop, and every
        // other ready connection gets its turn before its next read.
        ReadOnce(rec, id, gen);
    }

    // What a step of reading came to.
    enum class TTaken { Nothing, Framed, Gone };

    // One read, framed; Gone when the connection ended (the peer's end of
    // stream; a hard error ends it the same way) or a handler freed it.
    TTaken ReadOnce(TRecord& rec, std::uint16_t id, std::uint32_t gen) {
        char buf[ReadBufferSize];
        const TIoResult r = rec.Sock.Read(buf, sizeof buf);
        if (r.Status == TIoResult::WouldBlock)
            return TTaken::Nothing;
        if (r.Status != TIoResult::Done) {
            Disconnect(id, gen);
            return TTaken::Gone;
        }
        return FrameAndResume(rec, id, gen, buf, static_cast<std::size_t>(r.Count)) ? TTaken::Framed : TTaken::Gone;
    }

    // The bytes kept from the last read when reading stopped, framed.
    TTaken FrameKept(TRecord& rec, std::uint16_t id, std::uint32_t gen) {
        if (rec.Unread.empty())
            return TTaken::Nothing;
        const std::string kept = std::move(rec.Unread);
        rec.Unread.clear();
        return FrameAndResume(rec, id, gen, kept.data(), kept.size()) ? TTaken::Framed : TTaken::Gone;
    }

    // Frames bytes (read now or kept from before); then reading goes on
    // unless the connection paused meanwhile. False when the record was
    // freed (and may be reused) by a handler.
    bool FrameAndResume(TRecord& rec, std::uint16_t id, std::uint32_t gen, const char* buf, std::size_t n) {
        rec.Reading = true;
        // The answers to several messages leave together, not a segment each:
        // a peer's system keeps every segment at a cost of several hundred
        // bytes, and one that holds thousands of tiny ones unread grows its
        // buffer instead of shrinking the room it advertises.
        const bool gather = n > FirstMessageSpan(rec, buf);
        if (gather)
            rec.Sock.Gather(true);
        if (!Frame(rec, id, gen, buf, n)) {
            if (Current(rec, gen)) { // not freed: a send found the connection ended
                rec.Reading = false;
                Disconnect(id, gen);
            }
            return false;
        }
        if (gather)
            rec.Sock.Gather(false);
        rec.Reading = false;
        rec.ReadDeferred = false;
        UpdateReading(rec);
        return true;
    }

    // The bytes of buf up to the end of the first message they complete.
    static std::size_t FirstMessageSpan(const TRecord& rec, const char* buf) {
        if (rec.PartialLen > 0)
            return static_cast<unsigned char>(rec.Partial[0]) + 1u - rec.PartialLen;
        return static_cast<unsigned char>(buf[0]) + 1u;
    }

    // The room the peer's system advertises; -1 when the system does not tell.
    long PeerRoom(TRecord& rec) {
        const auto id = static_cast<std::uint16_t>(&rec - Clients.data());
        return Owner.PeerRoomSource ? Owner.PeerRoomSource(id) : rec.Sock.PeerWindow();
    }

    // Whether the peer has fallen behind with reading (TConnectionPace
    // decides, from the room its system advertises, looked at when enough
    // was sent since the last look). When it has, the connection pauses and
    // its first look (or probe) is due.
    bool FallsBehind(TRecord& rec) {
        const std::size_t sent = rec.SentSinceLook.load(std::memory_order_relaxed);
        if (!rec.Pace.LookDue(sent))
            return false;
        rec.SentSinceLook.store(0, std::memory_order_relaxed);
        if (!rec.Pace.RoomSeen(PeerRoom(rec), sent))
            return false;
        LookLater(rec);
        return true;
    }

    // The next look at a paused connection (and probe, when its peer is
    // behind), at the wait the pace names.
    static void LookLater(TRecord& rec) { rec.DrainTimer->start(rec.Pace.NextLookMs()); }

    // Takes one message of a connection whose peer is behind (see the top
    // of the file); false when the record was freed meanwhile.
    bool Probe(TRecord& rec, std::uint16_t id) {
        const std::uint32_t gen = rec.Generation;
        TTaken taken = FrameKept(rec, id, gen);
        if (taken == TTaken::Nothing)
            taken = ReadOnce(rec, id, gen);
        if (taken == TTaken::Gone)
            return false;
        rec.Pace.ProbeEnded(taken != TTaken::Nothing);
        if (taken == TTaken::Nothing) {
            // Nothing waits: reading goes on, and the room its next bytes
            // report is looked at before they are read.
            Resume(id, gen);
            return Current(rec, gen);
        }
        return true;
    }

    // Server's thread: the read notifier and the message timer as the
    // record's state asks.
    void UpdateReading(TRecord& rec) {
        if (!rec.ReadNotifier || rec.Reading)
            return;
        const bool on = !rec.Paused();
        rec.ReadNotifier->setEnabled(on);
        // A message begun before a pause gets its full time again afterwards:
        // while paused, its end waits on us, not on the peer.
        if (!on || rec.PartialLen == 0)
            rec.MessageTimer->stop();
        else if (!rec.MessageTimer->isActive())
            rec.MessageTimer->start(Owner.MessageTimeoutMs);
    }

    // Server's thread: a connection's pause is over; the bytes kept from its
    // last read come first.
    void Resume(std::uint16_t id, std::uint32_t gen) {
        TRecord& rec = Clients[id];
        if (!Current(rec, gen) || rec.Paused() || rec.Reading)
            return;
        if (FrameKept(rec, id, gen) == TTaken::Nothing)
            UpdateReading(rec);
    }

    // A begun message did not arrive whole in time: the connection ends as if
    // the peer had closed it in the middle of that message.
    void MessageTooSlow(std::uint16_t id) {
        TRecord& rec = Clients[id];
        if (!rec.Sock.IsOpen() || rec.PartialLen == 0 || rec.Paused() || rec.Reading)
            return;
        Disconnect(id, rec.Generation);
    }

    // Cuts buf into messages, completing a message begun by an earlier read;
    // false when an event handler freed the record meanwhile.
    bool Frame(TRecord& rec, std::uint16_t id, std::uint32_t gen, const char* buf, std::size_t n) {
        std::size_t off = 0;
        while (off < n) {
            if (rec.PartialLen == 0)
                FallsBehind(rec);
            if (!rec.Pace.MayTake()) {
                rec.Unread.assign(buf + off, n - off);
                break;
            }
            if (rec.PartialLen > 0) {
                const std::size_t total = static_cast<unsigned char>(rec.Partial[0]) + 1u;
                const std::size_t take = std::min(total - rec.PartialLen, n - off);
                std::memcpy(rec.Partial.data() + rec.PartialLen, buf + off, take);
                rec.PartialLen += take;
                off += take;
                if (rec.PartialLen < total)
                    break;
                rec.PartialLen = 0;
                if (!Deliver(rec, id, gen, std::string(rec.Partial.data() + 1, total - 1)))
                    return false;
                continue;
            }
            const std::size_t len = static_cast<unsigned char>(buf[off]);
            if (off + 1 + len > n) {
                rec.PartialLen = n - off; // at most one message's worth
                std::memcpy(rec.Partial.data(), buf + off, rec.PartialLen);
                rec.MessageTimer->start(Owner.MessageTimeoutMs);
                break;
            }
            std::string data(buf + off + 1, len);
            off += 1 + len;
            if (!Deliver(rec, id, gen, data))
                return false;
        }
        if (!rec.Requeued.empty()) {
            rec.Unread.insert(0, rec.Requeued);
            rec.Requeued.clear();
        }
        return true;
    }

    bool Deliver(TRecord& rec, std::uint16_t id, std::uint32_t gen, const std::string& data) {
        rec.Pace.MessageTaken();
        if (Owner.OnDataIn)
            Owner.OnDataIn(Owner, id, data);
        if (!Current(rec, gen))
            return false;
        if (rec.Pace.TakeRedeliver()) // the handler asked for it again later (see PasswordCheckDue)
            rec.Requeued = static_cast<char>(data.size()) + data;
        return !rec.Gone;
    }

    // ---- sending --------------------------------------------------------

    // Sends what it can of a kept tail; the caller holds rec.Lock. False on
    // a hard error (the tail is dropped and the connection marked Gone).
    static bool FlushTail(TRecord& rec) {
        if (rec.Tail.empty())
            return true;
        const TIoResult r = rec.Sock.Write(rec.Tail.data(), rec.Tail.size());
        if (r.Status == TIoResult::Failed) {
            rec.Tail.clear();
            rec.Gone = true;
            return false;
        }
        if (r.Status == TIoResult::Done && r.Count > 0)
            rec.Tail.erase(0, static_cast<std::size_t>(r.Count));
        return true;
    }

    // Sends msg to the record of id, if it is in use (and, with checkGen,
    // still holds generation gen). False when nothing was there to send to.
    bool Send(std::uint16_t id, bool checkGen, std::uint32_t gen, const std::string& msg) {
        if (id > MaxClients) {
            Error(id, SystemText<TText::IdTooBig>());
            return false;
        }
        if (id == 0)
            return false;
        char wire[MaxWireMsg];
        const std::size_t len = std::min(msg.size(), MaxShortMsg);
        wire[0] = static_cast<char>(len);
        std::memcpy(wire + 1, msg.data(), len);

        TRecord& rec = Clients[id];
        bool report = false;
        long count = 0;
        bool requestWatch = false;
        bool requestEnd = false;
        std::uint32_t recGen;
        {
            std::lock_guard lock(rec.Lock);
            if (!rec.Sock.IsOpen() || (checkGen && rec.Generation != gen) || rec.Gone)
                return false;
            recGen = rec.Generation;
            bool wantWrite = false;
            if (!FlushTail(rec)) {
                report = true;
                count = -1;
            } else if (!rec.Tail.empty()) {
                // The stream still owes the end of an earlier message: this one is dropped whole.
                report = true;
                count = 0;
            } else {
                const TIoResult r = rec.Sock.Write(wire, len + 1);
                count = SentCount(r);
                if (count > 0)
                    rec.SentSinceLook.fetch_add(static_cast<std::size_t>(count), std::memory_order_relaxed);
                if (count != static_cast<long>(len + 1)) {
                    report = true;
                    if (count > 0) {
                        rec.Tail.assign(wire + count, len + 1 - static_cast<std::size_t>(count));
                        wantWrite = true;
                    } else if (r.Status == TIoResult::WouldBlock) {
                        wantWrite = true;
                    } else if (r.Status == TIoResult::Failed) {
                        rec.Gone = true; // reset, broken pipe: nobody is there to read
                    }
                }
            }
            if (wantWrite && !rec.WriteWatch) {
                rec.WriteWatch = true;
                requestWatch = true;
            }
            requestEnd = rec.Gone;
        }
        if (requestWatch && std::this_thread::get_id() == OwnerThread) {
            WatchWrite(id, recGen);
        } else if (requestWatch || requestEnd) {
            // An end is never made inside a send: the caller may be an event
            // handler, or hold a lock that the disconnect handler takes.
            {
                std::lock_guard lock(WakeLock);
                Requests.push_back({id, recGen, requestEnd});
            }
            Wake.Raise();
        }
        if (report)
            Error(static_cast<std::int32_t>(count), SystemText<TText::NotAllSent>());
        return true;
    }

    // Server's thread: the write notifications and ends that sends asked for.
    void TakeWriteRequests() {
        Wake.Clear();
        std::vector<TRequest> requests;
        {
            std::lock_guard lock(WakeLock);
            requests.swap(Requests);
        }
        for (const auto& r : requests) {
            if (!r.End)
                WatchWrite(r.ID, r.Generation);
            else if (Current(Clients[r.ID], r.Generation) && !Clients[r.ID].Reading)
                Disconnect(r.ID, r.Generation); // while reading, the read ends it (Deliver)
        }
    }

    // Server's thread, outside a read of the record: ends the connection
    // when a send failed for good or the system says it has ended, however
    // much it still has to read or send; true when it did.
    bool EndIfClosed(TRecord& rec, std::uint16_t id) {
        if (!rec.Gone && !rec.Sock.Closed())
            return false;
        Disconnect(id, rec.Generation);
        return true;
    }

    // Server's thread: wait for the socket to take data again.
    void WatchWrite(std::uint16_t id, std::uint32_t gen) {
        TRecord& rec = Clients[id];
        if (!Current(rec, gen))
            return;
        if (!rec.WriteNotifier) {
            rec.WriteNotifier = new QSocketNotifier(rec.Sock.Handle(), QSocketNotifier::Write, &Owner);
            QObject::connect(rec.WriteNotifier, &QSocketNotifier::activated, &Owner,
                             [this, id, gen] { Writable(id, gen); });
        }
        rec.WriteNotifier->setEnabled(true);
        rec.Pace.OutputRefused();
        UpdateReading(rec);
    }

    void Writable(std::uint16_t id, std::uint32_t gen) {
        TRecord& rec = Clients[id];
        if (!Current(rec, gen))
            return;
        rec.WriteNotifier->setEnabled(false); // one notification per refused send, never a standing watch
        bool ok;
        bool done;
        {
            std::lock_guard lock(rec.Lock);
            ok = FlushTail(rec);
            done = rec.Tail.empty();
            if (done)
                rec.WriteWatch = false;
        }
        if (!done) {
            rec.WriteNotifier->setEnabled(true);
            return;
        }
        if (ok && Owner.OnReadyToSend) {
            Owner.OnReadyToSend(Owner, id);
            if (!Current(rec, gen))
                return;
        }
        CheckDrained(id);
    }

    // Reading a connection whose output waited starts again only once the
    // peer has taken everything sent: a peer that reads now and then a
    // little (or whose system makes room by compacting its buffer) would
    // otherwise be read again at every bit of room.
    //
    // The same look decides whether a peer that was behind has caught up:
    // once it has taken all we sent and the room it advertises is back
    // within half of PeerBacklogBytes of the most, or has grown since the
    // last probe although that probe's answer was sent into it (the peer
    // reads; the most it advertised once may not come again, so that room
    // becomes the new most). Until then it is probed.
    void CheckDrained(std::uint16_t id) {
        TRecord& rec = Clients[id];
        if (!rec.Sock.IsOpen() || !rec.Pace.WaitsForLook())
            return;
        if (rec.Reading) { // an event handler runs a nested loop: later
            rec.DrainTimer->start(DrainCheckMs);
            return;
        }
        // A paused connection is not read, so its end of stream is never
        // seen there: the system's word on it is asked at each look.
        if (EndIfClosed(rec, id))
            return;
        bool tailWaits;
        {
            std::lock_guard lock(rec.Lock);
            tailWaits = rec.WriteWatch;
        }
        if (tailWaits)
            return; // the write notification comes first
        if (rec.Sock.Unsent() > 0) {
            LookLater(rec);
            return;
        }
        const long room = rec.Pace.Behind() ? PeerRoom(rec) : -1;
        if (rec.Pace.Drained(room) == TConnectionPace::TLook::Probe) {
            if (!Probe(rec, id))
                return;
            if (rec.Pace.Behind() && !rec.DrainTimer->isActive())
                LookLater(rec);
            return;
        }
        Resume(id, rec.Generation);
    }

    // ---- passwords --------------------------------------------------------

    // Whether the message being delivered on id may have its password
    // checked now (TPasswordGuard's pace for the peer's address); when not,
    // the message is put back, nothing more is read from the connection, and
    // it comes again at the time the guard named.
    bool PasswordCheckDue(std::uint16_t id) {
        if (id == 0 || id > MaxClients)
            return true;
        TRecord& rec = Clients[id];
        if (!rec.Sock.IsOpen() || !rec.Reading)
            return true; // not within a delivery of this connection: nothing can wait
        const auto now = TPasswordGuard::TClock::now();
        const auto at = Guard.CheckDue(rec.Peer, now);
        if (!at)
            return true;
        const int waitMs = rec.Pace.HoldUntil(now, *at);
        UpdateReading(rec);
        rec.HoldTimer->start(waitMs);
        return false;
    }

    void PasswordChecked(std::uint16_t id, bool right) {
        if (id == 0 || id > MaxClients || right)
            return;
        TRecord& rec = Clients[id];
        if (!rec.Sock.IsOpen())
            return;
        if (const auto line = Guard.Wrong(rec.Peer, TPasswordGuard::TClock::now()))
            WriteLog(*line);
    }

    // A request waited for its password check: it comes again (first of the
    // kept bytes), unless the connection ended meanwhile.
    void EndHold(std::uint16_t id) {
        TRecord& rec = Clients[id];
        if (!rec.Sock.IsOpen() || !rec.Pace.Held())
            return;
        if (rec.Reading) { // an event handler runs a nested loop: later
            rec.HoldTimer->start(DrainCheckMs);
            return;
        }
        rec.Pace.EndHold();
        if (EndIfClosed(rec, id))
            return;
        Resume(id, rec.Generation);
    }
};

TSockServer::TSockServer(QObject* parent) : QObject(parent), Impl(std::make_unique<TImpl>(*this)) {}

TSockServer::~TSockServer() { Impl->Stop(true); }

bool TSockServer::Active() const { return Impl->Active; }

std::optional<TFailure> TSockServer::StartListening() { return Impl->Start(); }

void TSockServer::StopListening() { Impl->Stop(false); }

void TSockServer::SendData(std::uint16_t id, const std::string& msg) { Impl->Send(id, false, 0, msg); }

TSockServer::TConnectionRef TSockServer::Connection(std::uint16_t id) const {
    if (id == 0 || id > MaxClients)
        return {};
    const auto& rec = Impl->Clients[id];
    std::lock_guard lock(rec.Lock);
    if (!rec.Sock.IsOpen())
        return {};
    return {id, rec.Generation};
}

bool TSockServer::SendDataTo(const TConnectionRef& ref, const std::string& msg) {
    if (ref.ID == 0 || ref.ID > MaxClients)
        return false;
    return Impl->Send(ref.ID, true, ref.Generation, msg);
}

bool TSockServer::PasswordCheckDue(std::uint16_t id) { return Impl->PasswordCheckDue(id); }

void TSockServer::PasswordChecked(std::uint16_t id, bool right) { Impl->PasswordChecked(id, right); }

std::string TSockServer::PeerAddress(std::uint16_t id) const {
    if (id == 0 || id > MaxClients)
        return {};
    return Impl->Clients[id].Peer;
}

TAcceptPolicy& TSockServer::AcceptPolicy() { return Impl->Policy; }

const TAcceptPolicy& TSockServer::AcceptPolicy() const { return Impl->Policy; }

std::uint16_t TSockServer::BoundPort() const { return Impl->BoundPort; }

int TSockServer::ConnectionCount() const { return Impl->Count; }

} // namespace pellix

// TSockServer over POSIX sockets. Every socket event is a QSocketNotifier
// activation on the server's thread; the notifiers of a connection are bound
// to the record's generation, so an activation that arrives after the record
// was freed (or reused) does nothing.
//
// Locking: each record has one mutex. The server's thread writes Sock and
// Generation only under it (accept, close); SendData, from any thread, reads
// them and sends under it, so a send never meets a closed or reused socket.
// No event handler is ever called with a record lock held.
//
// A send from another thread that the socket refuses asks the server's thread
// for a write notification through an eventfd and a list under WakeLock, so
// that no Qt object is touched from the other thread.
#include "service/sock_server.h"

#include <QSocketNotifier>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pellix {

namespace {

constexpr std::size_t MaxWireMsg = 256; // length byte + 255 bytes
constexpr std::size_t MaxShortMsg = MaxWireMsg - 1;

bool WouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

void CloseFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

} // namespace

struct TSockServer::TImpl {
    struct TRecord {
        // Guarded by Lock: written only on the server's thread, which may read
        // them without the lock.
        mutable std::mutex Lock;
        int Sock = -1;
        std::uint32_t Generation = 0;
        sockaddr_in Peer{};
        socklen_t PeerLen = 0;
        // Guarded by Lock: the unsent tail of a message cut by a short send,
        // and whether a write notification has been asked for.
        std::string Tail;
        bool WriteWatch = false;

        // Server's thread only.
        QSocketNotifier* ReadNotifier = nullptr;
        QSocketNotifier* WriteNotifier = nullptr;
        std::array<char, MaxWireMsg> Partial{};
        std::size_t PartialLen = 0;
        bool Reading = false;     // inside the read handler (an event handler may run a nested loop)
        bool ReadDeferred = false; // a nested activation was put off until the outer one ends
    };

    explicit TImpl(TSockServer& owner) : Owner(owner), OwnerThread(std::this_thread::get_id()) {
        WakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (WakeFd >= 0) {
            WakeNotifier = new QSocketNotifier(WakeFd, QSocketNotifier::Read, &Owner);
            QObject::connect(WakeNotifier, &QSocketNotifier::activated, &Owner, [this] { TakeWriteRequests(); });
        }
    }
    ~TImpl() {
        DropNotifier(WakeNotifier, true);
        CloseFd(WakeFd);
    }

    TSockServer& Owner;
    const std::thread::id OwnerThread;
    // Write notifications asked for by other threads: (identifier, generation).
    int WakeFd = -1;
    QSocketNotifier* WakeNotifier = nullptr;
    std::mutex WakeLock;
    std::vector<std::pair<std::uint16_t, std::uint32_t>> WriteRequests;
    std::atomic<bool> Active{false};
    std::atomic<std::uint16_t> BoundPort{0};
    std::atomic<int> Count{0};
    int ListenSock = -1;
    int ReserveFd = -1; // spare descriptor, given up to shed a connection when descriptors run out
    QSocketNotifier* ListenNotifier = nullptr;
    std::array<TRecord, MaxClients + 1> Clients; // [1..500]

    void Error(std::int32_t err, const std::string& txt) {
        if (Owner.OnError)
            Owner.OnError(Owner, err, txt);
    }

    bool Current(const TRecord& rec, std::uint32_t gen) const { return rec.Sock >= 0 && rec.Generation == gen; }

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

    void Start() {
        if (Active)
            return;
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            Error(-1, "Unable to create socket");
            return;
        }
        auto fail = [&](int res, const char* txt) {
            DropNotifier(ListenNotifier, true);
            CloseFd(fd);
            Error(res, txt);
        };
        const int one = 1;
        int r = ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (r != 0)
            return fail(r, "Seting socket NODELAY");
        r = ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        if (r != 0)
            return fail(r, "Seting Socket KEEPALIVE");
        ListenNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, &Owner);
        ListenNotifier->setEnabled(false);
        if (!ListenNotifier->isValid())
            return fail(-1, "AsynchSelect:FD_ACCEPT");
        r = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (r != 0)
            return fail(r, "Binding socket and address");
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(Owner.LocalPort);
        r = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        if (r != 0)
            return fail(r, "Binding socket and address");
        r = ::listen(fd, SOMAXCONN);
        if (r != 0)
            return fail(r, "Seting socket to listen");

        sockaddr_in bound{};
        socklen_t len = sizeof bound;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0)
            BoundPort = ntohs(bound.sin_port);
        ListenSock = fd;
        ReserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        QObject::connect(ListenNotifier, &QSocketNotifier::activated, &Owner, [this] { Accept(); });
        ListenNotifier->setEnabled(true);
        Active = true;
    }

    void Stop(bool destroying) {
        if (!Active)
            return;
        for (int id = 1; id <= MaxClients; ++id)
            if (Clients[id].Sock >= 0)
                FreeRecord(Clients[id], destroying);
        DropNotifier(ListenNotifier, destroying);
        CloseFd(ListenSock);
        CloseFd(ReserveFd);
        BoundPort = 0;
        Active = false;
    }

    void Accept() {
        sockaddr_in peer{};
        socklen_t peerLen = sizeof peer;
        int fd = ::accept4(ListenSock, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int e = errno;
            if (WouldBlock(e) || e == EINTR)
                return; // nothing pending after all
            if ((e == EMFILE || e == ENFILE) && ReserveFd >= 0) {
                // The pending connection would keep the listener readable for
                // ever: use the spare descriptor to take it and drop it.
                CloseFd(ReserveFd);
                int shed = ::accept(ListenSock, nullptr, nullptr);
                CloseFd(shed);
                ReserveFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            }
            Error(e, "Accepting invalid socket");
            return;
        }
        int id = 1;
        while (id <= MaxClients && Clients[id].Sock >= 0)
            ++id;
        if (id > MaxClients) {
            CloseFd(fd); // every record is in use: refuse at once, nobody else is touched
            return;
        }
        TRecord& rec = Clients[id];
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, &Owner);
        if (!notifier->isValid()) {
            const int e = errno;
            delete notifier;
            CloseFd(fd);
            Error(e, "Accepting WSAAsyncSelect<>0");
            return;
        }
        std::uint32_t gen;
        {
            std::lock_guard lock(rec.Lock);
            rec.Sock = fd;
            rec.Peer = peer;
            rec.PeerLen = peerLen;
            rec.Tail.clear();
            rec.WriteWatch = false;
            gen = rec.Generation;
        }
        rec.ReadNotifier = notifier;
        rec.PartialLen = 0;
        rec.Reading = rec.ReadDeferred = false;
        ++Count;
        const auto sid = static_cast<std::uint16_t>(id);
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
            CloseFd(rec.Sock);
            ++rec.Generation;
            rec.Tail.clear();
            rec.WriteWatch = false;
        }
        rec.PartialLen = 0;
        rec.Reading = rec.ReadDeferred = false;
        --Count;
    }

    // The peer closed the connection, or it failed.
    void Disconnect(std::uint16_t id, std::uint32_t gen) {
        TRecord& rec = Clients[id];
        if (rec.PartialLen > 0) {
            const auto missing = static_cast<std::int32_t>(static_cast<unsigned char>(rec.Partial[0]) + 1 - rec.PartialLen);
            rec.PartialLen = 0;
            Error(missing + 1, "Bytes Missing");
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
        char buf[ReadBufferSize];
        const ssize_t n = ::recv(rec.Sock, buf, sizeof buf, 0);
        if (n < 0) {
            const int e = errno;
            if (WouldBlock(e) || e == EINTR)
                return;
            Disconnect(id, gen); // a hard error ends the connection like a close
            return;
        }
        if (n == 0) {
            Disconnect(id, gen);
            return;
        }
        rec.Reading = true;
        const bool alive = Frame(rec, id, gen, buf, static_cast<std::size_t>(n));
        if (!alive)
            return; // the record was freed (and may be reused) by a handler
        rec.Reading = false;
        if (rec.ReadDeferred) {
            rec.ReadDeferred = false;
            rec.ReadNotifier->setEnabled(true);
        }
    }

    // Cuts buf into messages, completing a message begun by an earlier read;
    // false when an event handler freed the record meanwhile.
    bool Frame(TRecord& rec, std::uint16_t id, std::uint32_t gen, const char* buf, std::size_t n) {
        std::size_t off = 0;
        while (off < n) {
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
                break;
            }
            std::string data(buf + off + 1, len);
            off += 1 + len;
            if (!Deliver(rec, id, gen, data))
                return false;
        }
        return true;
    }

    bool Deliver(TRecord& rec, std::uint16_t id, std::uint32_t gen, const std::string& data) {
        if (Owner.OnDataIn)
            Owner.OnDataIn(Owner, id, data);
        return Current(rec, gen);
    }

    // ---- sending --------------------------------------------------------

    static ssize_t SendAll(int fd, const char* p, std::size_t len) {
        ssize_t r;
        do
            r = ::send(fd, p, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        while (r < 0 && errno == EINTR);
        return r;
    }

    // Sends what it can of a kept tail; the caller holds rec.Lock. False on
    // a hard error (the tail is dropped; the read side sees the failure).
    static bool FlushTail(TRecord& rec) {
        if (rec.Tail.empty())
            return true;
        const ssize_t r = SendAll(rec.Sock, rec.Tail.data(), rec.Tail.size());
        if (r > 0)
            rec.Tail.erase(0, static_cast<std::size_t>(r));
        else if (r < 0 && !WouldBlock(errno)) {
            rec.Tail.clear();
            return false;
        }
        return true;
    }

    // Sends msg to the record of id, if it is in use (and, with checkGen,
    // still holds generation gen). False when nothing was there to send to.
    bool Send(std::uint16_t id, bool checkGen, std::uint32_t gen, const std::string& msg) {
        if (id > MaxClients) {
            Error(id, "ID too big");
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
        ssize_t count = 0;
        bool requestWatch = false;
        std::uint32_t recGen;
        {
            std::lock_guard lock(rec.Lock);
            if (rec.Sock < 0 || (checkGen && rec.Generation != gen))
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
                count = SendAll(rec.Sock, wire, len + 1);
                if (count != static_cast<ssize_t>(len + 1)) {
                    report = true;
                    if (count > 0) {
                        rec.Tail.assign(wire + count, len + 1 - static_cast<std::size_t>(count));
                        wantWrite = true;
                    } else if (count < 0 && WouldBlock(errno)) {
                        wantWrite = true;
                    }
                }
            }
            if (wantWrite && !rec.WriteWatch) {
                rec.WriteWatch = true;
                requestWatch = true;
            }
        }
        if (requestWatch) {
            if (std::this_thread::get_id() == OwnerThread) {
                WatchWrite(id, recGen);
            } else {
                {
                    std::lock_guard lock(WakeLock);
                    WriteRequests.emplace_back(id, recGen);
                }
                const std::uint64_t one = 1;
                [[maybe_unused]] const ssize_t w = ::write(WakeFd, &one, sizeof one);
            }
        }
        if (report)
            Error(static_cast<std::int32_t>(count), "Not all bytes sended");
        return true;
    }

    // Server's thread: the write notifications that other threads asked for.
    void TakeWriteRequests() {
        std::uint64_t n;
        [[maybe_unused]] const ssize_t r = ::read(WakeFd, &n, sizeof n);
        std::vector<std::pair<std::uint16_t, std::uint32_t>> requests;
        {
            std::lock_guard lock(WakeLock);
            requests.swap(WriteRequests);
        }
        for (const auto& [id, gen] : requests)
            WatchWrite(id, gen);
    }

    // Server's thread: wait for the socket to take data again.
    void WatchWrite(std::uint16_t id, std::uint32_t gen) {
        TRecord& rec = Clients[id];
        if (!Current(rec, gen))
            return;
        if (!rec.WriteNotifier) {
            rec.WriteNotifier = new QSocketNotifier(rec.Sock, QSocketNotifier::Write, &Owner);
            QObject::connect(rec.WriteNotifier, &QSocketNotifier::activated, &Owner,
                             [this, id, gen] { Writable(id, gen); });
        }
        rec.WriteNotifier->setEnabled(true);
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
        if (ok && Owner.OnReadyToSend)
            Owner.OnReadyToSend(Owner, id);
    }
};

TSockServer::TSockServer(QObject* parent) : QObject(parent), Impl(std::make_unique<TImpl>(*this)) {}

TSockServer::~TSockServer() { Impl->Stop(true); }

bool TSockServer::Active() const { return Impl->Active; }

void TSockServer::StartListening() { Impl->Start(); }

void TSockServer::StopListening() { Impl->Stop(false); }

void TSockServer::SendData(std::uint16_t id, const std::string& msg) { Impl->Send(id, false, 0, msg); }

TSockServer::TConnectionRef TSockServer::Connection(std::uint16_t id) const {
    if (id == 0 || id > MaxClients)
        return {};
    const auto& rec = Impl->Clients[id];
    std::lock_guard lock(rec.Lock);
    if (rec.Sock < 0)
        return {};
    return {id, rec.Generation};
}

bool TSockServer::SendDataTo(const TConnectionRef& ref, const std::string& msg) {
    if (ref.ID == 0 || ref.ID > MaxClients)
        return false;
    return Impl->Send(ref.ID, true, ref.Generation, msg);
}

std::uint16_t TSockServer::BoundPort() const { return Impl->BoundPort; }

int TSockServer::ConnectionCount() const { return Impl->Count; }

} // namespace pellix

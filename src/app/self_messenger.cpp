#include "app/self_messenger.h"

#include "platform/local_channel.h"
#include "platform/log_file.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>

#include <vector>

namespace pellix {

namespace {

constexpr std::size_t MaxFrame = 1 + 4 + 255;
constexpr int ReplyWaitMs = 10000;

// Connections whose sender waits for this process to end: closed only by the
// end of the process.
std::vector<int>& HeldUntilExit() {
    static auto* held = new std::vector<int>;
    return *held;
}

std::uint32_t OwnPid() { return static_cast<std::uint32_t>(QCoreApplication::applicationPid()); }

} // namespace

struct TSelfMessenger::TConnection {
    std::unique_ptr<QSocketNotifier> Notifier;
    std::unique_ptr<QTimer> Idle;
    std::uint64_t Order = 0; // lower: accepted earlier
    std::string Data;
};

TSelfMessenger::TSelfMessenger(std::string socketPath, QObject* parent)
    : QObject(parent), Path(std::move(socketPath)) {}

TSelfMessenger::~TSelfMessenger() {
    for (auto& [fd, conn] : Connections) {
        conn->Notifier->setEnabled(false);
        conn->Idle->stop();
        LocalClose(fd);
    }
    Connections.clear();
    if (ListenFd >= 0) {
        delete ListenNotifier;
        LocalClose(ListenFd);
        LocalUnlink(Path);
    }
}

bool TSelfMessenger::Listen(std::string& error) {
    int err = 0;
    ListenFd = LocalListen(Path, err);
    if (ListenFd < 0) {
        error = Path + ": " + SystemErrorText(err);
        return false;
    }
    ListenNotifier = new QSocketNotifier(ListenFd, QSocketNotifier::Read, this);
    connect(ListenNotifier, &QSocketNotifier::activated, this, [this] { AcceptAll(); });
    return true;
}

void TSelfMessenger::AcceptAll() {
    // A bounded number per turn of the event loop, so that a flood of
    // connections cannot keep it here; the rest wait for the next turn.
    for (int taken = 0; taken < 4 * std::max(MaxConnections, 1); ++taken) {
        const int fd = LocalAccept(ListenFd);
        if (fd < 0)
            return;
        while (!Connections.empty() && WaitingConnections() >= MaxConnections)
            DropOldest();
        auto conn = std::make_unique<TConnection>();
        conn->Notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        connect(conn->Notifier.get(), &QSocketNotifier::activated, this, [this, fd] { ReadFrom(fd); });
        conn->Idle = std::make_unique<QTimer>();
        conn->Idle->setSingleShot(true);
        connect(conn->Idle.get(), &QTimer::timeout, this, [this, fd] {
            ++IdleEnded;
            Drop(fd);
        });
        conn->Idle->start(IdleTimeoutMs);
        conn->Order = ++Accepted;
        Connections[fd] = std::move(conn);
        // The sender wrote its frame right after connecting: it is usually
        // whole already.
        ReadFrom(fd);
    }
}

void TSelfMessenger::DropOldest() {
    const auto oldest = std::min_element(Connections.begin(), Connections.end(), [](const auto& a, const auto& b) {
        return a.second->Order < b.second->Order;
    });
    ++IdleEnded;
    Drop(oldest->first);
}

void TSelfMessenger::ReadFrom(int fd) {
    const auto it = Connections.find(fd);
    if (it == Connections.end())
        return;
    TConnection& conn = *it->second;
    for (;;) {
        switch (LocalReadAvailable(fd, conn.Data, MaxFrame + 1 - conn.Data.size())) {
        case TLocalRead::Data:
            if (conn.Data.size() > MaxFrame)
                return Drop(fd);
            continue;
        case TLocalRead::Nothing:
            return;
        case TLocalRead::Failed:
            return Drop(fd);
        case TLocalRead::End: {
            const std::string frame = std::move(conn.Data);
            conn.Notifier->setEnabled(false);
            Handle(fd, frame);
            return;
        }
        }
    }
}

void TSelfMessenger::Handle(int fd, const std::string& frame) {
    if (frame.size() < 5)
        return Drop(fd);
    const int msgId = static_cast<unsigned char>(frame[0]);
    std::uint32_t pid = 0;
    for (std::size_t i = 0; i < 4; ++i)
        pid |= static_cast<std::uint32_t>(static_cast<unsigned char>(frame[1 + i])) << (8 * i);
    std::string txt = frame.substr(5);
    if (const auto nul = txt.find('\0'); nul != std::string::npos)
        txt.resize(nul);

    if (OnQuery)
        if (const std::optional<std::string> answer = OnQuery(msgId, txt)) {
            LocalSendAll(fd, static_cast<char>(soAccepted) + *answer);
            return Drop(fd);
        }
    TSelfOutcome outcome = soIgnored;
    if (OnSelfEvent && !Busy) {
        Busy = true;
        outcome = OnSelfEvent(*this, msgId, txt, pid == OwnPid());
        Busy = false;
    }
    LocalSendAll(fd, std::string(1, static_cast<char>(outcome)));
    if (outcome == soAccepted) {
        // The sender learns that this process ended when this closes.
        const auto it = Connections.find(fd);
        if (it != Connections.end()) {
            it->second->Notifier->setEnabled(false);
            it->second->Notifier.release()->deleteLater(); // we are inside its activation
            it->second->Idle->stop();
            it->second->Idle.release()->deleteLater();
            Connections.erase(it);
        }
        HeldUntilExit().push_back(fd);
        return;
    }
    Drop(fd);
}

void TSelfMessenger::Drop(int fd) {
    const auto it = Connections.find(fd);
    if (it == Connections.end())
        return;
    it->second->Notifier->setEnabled(false);
    it->second->Idle->stop();
    // We may be inside the notifier's or the timer's own activation.
    it->second->Notifier.release()->deleteLater();
    it->second->Idle.release()->deleteLater();
    Connections.erase(it);
    LocalClose(fd);
}

namespace {

// Connects to the channel; -1 with the result to give when it cannot.
int ConnectChannel(const std::string& socketPath, TSendResult& result, std::string& detail) {
    TLocalStatus status;
    int err = 0;
    const int fd = LocalConnect(socketPath, status, err);
    switch (status) {
    case TLocalStatus::Ok:
        return fd;
    case TLocalStatus::Missing:
    case TLocalStatus::Refused:
        detail = err ? SystemErrorText(err) : std::string();
        result = TSendResult::NoReceiver;
        break;
    case TLocalStatus::NotSafe:
        result = TSendResult::Unsafe;
        break;
    case TLocalStatus::Failed:
        detail = SystemErrorText(err);
        result = TSendResult::Failed;
        break;
    }
    if (fd >= 0)
        LocalClose(fd);
    return -1;
}

std::string MessageFrame(int msgId, const std::string& txt) {
    std::string frame(1, static_cast<char>(msgId));
    const std::uint32_t pid = OwnPid();
    for (int i = 0; i < 4; ++i)
        frame += static_cast<char>((pid >> (8 * i)) & 0xFF);
    return frame + txt.substr(0, 255);
}

} // namespace

TSendResult Query(const std::string& socketPath, int msgId, const std::string& txt, std::string& answer,
                  std::string& detail) {
    TSendResult result = TSendResult::Failed;
    const int fd = ConnectChannel(socketPath, result, detail);
    if (fd < 0)
        return result;
    std::string reply;
    bool ended = false;
    if (LocalSendAll(fd, MessageFrame(msgId, txt))) {
        LocalEndSending(fd);
        while (!ended && LocalWaitReadable(fd, ReplyWaitMs)) {
            const TLocalRead r = LocalReadAvailable(fd, reply, 65536);
            ended = r == TLocalRead::End || r == TLocalRead::Failed;
        }
    }
    LocalClose(fd);
    if (reply.empty()) {
        detail = ended ? "the running instance closed the channel" : "no answer from the running instance";
        return TSendResult::Failed;
    }
    switch (reply[0]) {
    case soAccepted:
        answer = reply.substr(1);
        return TSendResult::Done;
    case soRefused:
        return TSendResult::Refused;
    case soIgnored:
        return TSendResult::Ignored;
    default:
        detail = "unexpected answer";
        return TSendResult::Failed;
    }
}

TSendResult Broadcast(const std::string& socketPath, int msgId, const std::string& txt, int endWaitMs,
                      std::string& detail) {
    TSendResult connectResult = TSendResult::Failed;
    const int fd = ConnectChannel(socketPath, connectResult, detail);
    if (fd < 0)
        return connectResult;
    const std::string frame = MessageFrame(msgId, txt);

    std::string reply;
    bool ended = false;
    if (LocalSendAll(fd, frame)) {
        LocalEndSending(fd);
        while (reply.empty() && !ended && LocalWaitReadable(fd, ReplyWaitMs)) {
            const TLocalRead r = LocalReadAvailable(fd, reply, 1);
            ended = r == TLocalRead::End || r == TLocalRead::Failed;
        }
    }
    if (reply.empty()) {
        LocalClose(fd);
        detail = ended ? "the running instance closed the channel" : "no answer from the running instance";
        return TSendResult::Failed;
    }
    TSendResult result = TSendResult::Failed;
    switch (reply[0]) {
    case soRefused:
        result = TSendResult::Refused;
        break;
    case soIgnored:
        result = TSendResult::Ignored;
        break;
    case soAccepted: {
        result = TSendResult::NoEnd;
        std::string rest;
        while (LocalWaitReadable(fd, endWaitMs)) {
            const TLocalRead r = LocalReadAvailable(fd, rest, 64);
            if (r == TLocalRead::End || r == TLocalRead::Failed) {
                result = TSendResult::Done;
                break;
            }
        }
        break;
    }
    default:
        detail = "unexpected answer";
    }
    LocalClose(fd);
    return result;
}

} // namespace pellix

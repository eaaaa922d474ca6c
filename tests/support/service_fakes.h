// Test doubles for the client service: a client sender that records every
// message it is given, and a poll control that records every call and keeps
// an ECR list the way the poll thread does. Both are safe to use from several
// threads at once.
#pragma once

#include "line/poll_control.h"
#include "service/client_msg.h"
#include "service/client_sender.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace pellix::test {

// One message handed to SendData.
struct TSentMsg {
    std::uint16_t Id = 0;
    std::string Msg; // without length byte, as SendData receives it
    TClientMsg Parsed() const { return ParseClientMsg(Msg); }
    bool operator==(const TSentMsg&) const = default;
};
// For readable test failures: the id and the message's bytes in decimal.
void PrintTo(const TSentMsg& m, std::ostream* os);

// Records every (id, message) pair in the order of the calls.
class TFakeClientSender : public TClientSender {
public:
    void SendData(std::uint16_t id, const std::string& msg) override;

    // Everything sent so far.
    std::vector<TSentMsg> Sent() const;
    // The messages sent to one client, in order.
    std::vector<std::string> SentTo(std::uint16_t id) const;
    // Everything sent so far, and forgets it.
    std::vector<TSentMsg> Take();
    std::size_t Count() const;
    void Clear();

private:
    mutable std::mutex M;
    std::vector<TSentMsg> Log;
};

enum class TPollCallKind { AddEcr, RemoveEcr, StartNoise, StopNoise, SetOnlineAnswer, CancelAnswer };

struct TPollCall {
    TPollCallKind Kind{};
    std::int32_t EcrNo = 0; // AddEcr, RemoveEcr
    std::string Text;       // SetOnlineAnswer
    bool operator==(const TPollCall&) const = default;
};
void PrintTo(const TPollCall& c, std::ostream* os);

// Records every call. AddEcr/RemoveEcr also keep an ECR list like the poll
// thread's: numbers outside 1..99 throw std::invalid_argument, adding a
// listed number changes nothing, removing an unlisted one does nothing.
// FailAddEcr makes the next AddEcr calls throw std::length_error (the call
// is still recorded, the list stays unchanged).
class TFakePollControl : public TPollControl {
public:
    void AddEcr(std::int32_t ecrNo) override;
    void RemoveEcr(std::int32_t ecrNo) override;
    void StartNoise() override;
    void StopNoise() override;
    void SetOnlineAnswer(const std::string& text) override;
    void CancelAnswer() override;

    std::vector<TPollCall> Calls() const;
    // Number of calls of one kind; for AddEcr/RemoveEcr optionally of one ECR.
    int Count(TPollCallKind kind) const;
    int Count(TPollCallKind kind, std::int32_t ecrNo) const;
    // The list in ascending order.
    std::vector<std::int32_t> EcrList() const;
    bool NoiseOn() const;
    // Forgets the calls (not the list or the noise state).
    void ClearCalls();

    void SetFailAddEcr(bool fail);
    // Called after each call is recorded (outside the fake's own lock, in the
    // caller's thread, before the call returns or throws): lets a test look
    // at shared state at the moment of a call. Set it before use; it must
    // not throw.
    std::function<void(const TPollCall&)> OnCall;

private:
    void Record(TPollCall call);
    mutable std::mutex M;
    std::vector<TPollCall> Log;
    std::set<std::int32_t> List;
    bool Noise = false;
    bool FailAdd = false;
};

} // namespace pellix::test

#include "support/service_fakes.h"

#include <algorithm>
#include <stdexcept>

namespace pellix::test {

void PrintTo(const TSentMsg& m, std::ostream* os) {
    *os << "{to " << m.Id << ": header";
    for (std::size_t i = 0; i < m.Msg.size() && i < 5; ++i)
        *os << " " << static_cast<int>(static_cast<unsigned char>(m.Msg[i]));
    *os << ", payload \"";
    for (std::size_t i = 5; i < m.Msg.size(); ++i) {
        const auto b = static_cast<unsigned char>(m.Msg[i]);
        if (b >= 0x20 && b < 0x7f && b != '\\')
            *os << static_cast<char>(b);
        else
            *os << "\\x" << std::hex << static_cast<int>(b) << std::dec;
    }
    *os << "\"}";
}

void PrintTo(const TPollCall& c, std::ostream* os) {
    static const char* const names[] = {"AddEcr",    "RemoveEcr",       "StartNoise",
                                        "StopNoise", "SetOnlineAnswer", "CancelAnswer"};
    *os << names[static_cast<int>(c.Kind)] << "(";
    if (c.Kind == TPollCallKind::AddEcr || c.Kind == TPollCallKind::RemoveEcr)
        *os << c.EcrNo;
    else if (c.Kind == TPollCallKind::SetOnlineAnswer)
        *os << '"' << c.Text << '"';
    *os << ")";
}

void TFakeClientSender::SendData(std::uint16_t id, const std::string& msg) {
    std::lock_guard<std::mutex> lock(M);
    Log.push_back({id, msg});
}

std::vector<TSentMsg> TFakeClientSender::Sent() const {
    std::lock_guard<std::mutex> lock(M);
    return Log;
}

std::vector<std::string> TFakeClientSender::SentTo(std::uint16_t id) const {
    std::lock_guard<std::mutex> lock(M);
    std::vector<std::string> out;
    for (const TSentMsg& m : Log)
        if (m.Id == id)
            out.push_back(m.Msg);
    return out;
}

std::vector<TSentMsg> TFakeClientSender::Take() {
    std::lock_guard<std::mutex> lock(M);
    std::vector<TSentMsg> out;
    out.swap(Log);
    return out;
}

std::size_t TFakeClientSender::Count() const {
    std::lock_guard<std::mutex> lock(M);
    return Log.size();
}

void TFakeClientSender::Clear() {
    std::lock_guard<std::mutex> lock(M);
    Log.clear();
}

void TFakePollControl::Record(TPollCall call) { Log.push_back(std::move(call)); }

namespace {
// Runs the fake's OnCall hook once the fake's lock is released.
struct THookAfter {
    const std::function<void(const TPollCall&)>& Hook;
    TPollCall Call;
    ~THookAfter() {
        if (Hook)
            Hook(Call);
    }
};
} // namespace

void TFakePollControl::AddEcr(std::int32_t ecrNo) {
    THookAfter hook{OnCall, {TPollCallKind::AddEcr, ecrNo, {}}};
    std::lock_guard<std::mutex> lock(M);
    Record({TPollCallKind::AddEcr, ecrNo, {}});
    if (ecrNo < 1 || ecrNo > 99)
        throw std::invalid_argument(std::to_string(ecrNo) + "is NOT valid ECR logical number !");
    if (FailAdd)
        throw std::length_error("Too many ECRs !");
    List.insert(ecrNo);
}

void TFakePollControl::RemoveEcr(std::int32_t ecrNo) {
    THookAfter hook{OnCall, {TPollCallKind::RemoveEcr, ecrNo, {}}};
    std::lock_guard<std::mutex> lock(M);
    Record({TPollCallKind::RemoveEcr, ecrNo, {}});
    if (ecrNo < 1 || ecrNo > 99)
        throw std::invalid_argument(std::to_string(ecrNo) + "is NOT valid ECR logical number !");
    List.erase(ecrNo);
}

void TFakePollControl::StartNoise() {
    THookAfter hook{OnCall, {TPollCallKind::StartNoise, 0, {}}};
    std::lock_guard<std::mutex> lock(M);
    Record({TPollCallKind::StartNoise, 0, {}});
    Noise = true;
}

void TFakePollControl::StopNoise() {
    THookAfter hook{OnCall, {TPollCallKind::StopNoise, 0, {}}};
    std::lock_guard<std::mutex> lock(M);
    Record({TPollCallKind::StopNoise, 0, {}});
    Noise = false;
}

void TFakePollControl::SetOnlineAnswer(const std::string& text) {
    THookAfter hook{OnCall, {TPollCallKind::SetOnlineAnswer, 0, text}};
    std::lock_guard<std::mutex> lock(M);
    Record({TPollCallKind::SetOnlineAnswer, 0, text});
}

void TFakePollControl::CancelAnswer() {
    THookAfter hook{OnCall, {TPollCallKind::CancelAnswer, 0, {}}};
    std::lock_guard<std::mutex> lock(M);
    Record({TPollCallKind::CancelAnswer, 0, {}});
}

std::vector<TPollCall> TFakePollControl::Calls() const {
    std::lock_guard<std::mutex> lock(M);
    return Log;
}

int TFakePollControl::Count(TPollCallKind kind) const {
    std::lock_guard<std::mutex> lock(M);
    return static_cast<int>(std::count_if(Log.begin(), Log.end(), [&](const TPollCall& c) { return c.Kind == kind; }));
}

int TFakePollControl::Count(TPollCallKind kind, std::int32_t ecrNo) const {
    std::lock_guard<std::mutex> lock(M);
    return static_cast<int>(
        std::count_if(Log.begin(), Log.end(), [&](const TPollCall& c) { return c.Kind == kind && c.EcrNo == ecrNo; }));
}

std::vector<std::int32_t> TFakePollControl::EcrList() const {
    std::lock_guard<std::mutex> lock(M);
    return {List.begin(), List.end()};
}

bool TFakePollControl::NoiseOn() const {
    std::lock_guard<std::mutex> lock(M);
    return Noise;
}

void TFakePollControl::ClearCalls() {
    std::lock_guard<std::mutex> lock(M);
    Log.clear();
}

void TFakePollControl::SetFailAddEcr(bool fail) {
    std::lock_guard<std::mutex> lock(M);
    FailAdd = fail;
}

} // namespace pellix::test

// What the client service may ask of the poll thread. None of these waits for
// the poll thread; each takes at most the poll thread's short list lock or
// the driver's port lock. (The ECR handlers do not call the poll thread: they
// return a TLineDecision.)
#pragma once

#include <cstdint>
#include <string>

namespace pellix {

class TPollControl {
public:
    virtual ~TPollControl() = default;
    // Throws std::invalid_argument / std::length_error as the list rules say.
    virtual void AddEcr(std::int32_t ecrNo) = 0;
    virtual void RemoveEcr(std::int32_t ecrNo) = 0;
    virtual void StartNoise() = 0;
    virtual void StopNoise() = 0;
    // A client's reply for the ECR that waits for one (TLineDecision::
    // AwaitReply); text in the PC's code, converted to the ECR's code table.
    virtual void SetOnlineAnswer(const std::string& text) = 0;
    // Ends that wait without an answer (a client declined, or the line went
    // idle and becomes active again).
    virtual void CancelAnswer() = 0;
};

} // namespace pellix

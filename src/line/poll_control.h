// What the client service and the ECR message handlers may ask of the poll
// thread. None of these waits for the poll thread; each takes at most the
// poll thread's short list lock or the driver's port lock.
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
    // Text in the PC's code; converted to the ECR's code table here.
    virtual void SetInlineAnswer(const std::string& text) = 0;
    virtual void SetOnlineAnswer(const std::string& text) = 0;
    virtual void CancelAnswer() = 0;
};

} // namespace pellix

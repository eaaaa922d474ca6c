// What an ECR handler decides for the line after an ECR's message: let the
// ECR go, answer it with a text, or keep it waiting for a client's reply
// (which reaches the poll thread through SetOnlineAnswer). The poll thread
// carries the decision out.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace pellix {

struct TLineDecision {
    enum TKind : std::uint8_t { ldRelease, ldAnswer, ldAwaitReply };
    TKind Kind = ldRelease;
    std::string Text; // ldAnswer: the answer, in the PC's code

    static TLineDecision Release() { return {}; }
    static TLineDecision Answer(std::string text) { return {ldAnswer, std::move(text)}; }
    static TLineDecision AwaitReply() { return {ldAwaitReply, {}}; }
    bool operator==(const TLineDecision&) const = default;
};

} // namespace pellix

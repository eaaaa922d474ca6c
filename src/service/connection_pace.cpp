#include "service/connection_pace.h"

#include <algorithm>
#include <utility>

namespace pellix {

void TConnectionPace::Reset(int backlogBytes) { *this = TConnectionPace(backlogBytes); }

void TConnectionPace::SeeRoom(long room) { Most = std::max(Most, room); }

bool TConnectionPace::LookDue(std::size_t sentSinceLook) const {
    const auto every = static_cast<std::size_t>(std::max(Backlog / 4, 1));
    if (Behind() || sentSinceLook == 0)
        return false;
    return State_ == TState::Trial || sentSinceLook >= every;
}

bool TConnectionPace::RoomSeen(long room, std::size_t sent) {
    SeeRoom(room);
    if (room < 0)
        return false;
    const bool trial = State_ == TState::Trial;
    const bool behind = Most - room > Backlog || (trial && room < RoomAtCatchUp - TrialSlackBytes);
    if (!behind) {
        if (trial && (TrialSent += sent) >= static_cast<std::size_t>(Backlog)) {
            State_ = TState::Trusted;
            LookWaitMs = 0;
        }
        return false;
    }
    if (!trial)
        LookWaitMs = 0; // a first fall: looks start soon; after a trial they go on growing
    State_ = TState::Behind;
    RoomAtProbe = -1;
    return true;
}

TConnectionPace::TLook TConnectionPace::Drained(long room) {
    Output = false;
    SeeRoom(room);
    const bool behind = Behind();
    const bool caughtUp = room < 0 || Most - room <= Backlog / 2 || (RoomAtProbe >= 0 && room > RoomAtProbe);
    if (behind && !caughtUp) {
        RoomAtProbe = room;
        State_ = TState::Probing;
        return TLook::Probe;
    }
    if (behind && room >= 0) {
        // The most it advertised once may not come again: this room is the new most.
        Most = room;
        State_ = TState::Trial;
        RoomAtCatchUp = room;
        TrialSent = 0;
    } else {
        LookWaitMs = 0;
        if (behind)
            State_ = TState::Trusted;
    }
    return TLook::Resume;
}

void TConnectionPace::MessageTaken() {
    if (State_ == TState::Probing)
        State_ = TState::Behind;
}

void TConnectionPace::ProbeEnded(bool taken) {
    if (!taken) {
        if (Behind())
            State_ = TState::Trusted;
    } else if (State_ == TState::Probing) {
        State_ = TState::Behind;
    }
}

int TConnectionPace::NextLookMs() {
    LookWaitMs = LookWaitMs == 0 ? LookFirstMs : std::min(LookWaitMs * 2, LookMostMs);
    return LookWaitMs;
}

void TConnectionPace::OutputRefused() {
    if (!Paused())
        LookWaitMs = 0; // a new pause: its first look comes soon
    Output = true;
}

int TConnectionPace::HoldUntil(TClock::time_point now, TClock::time_point due) {
    Redeliver = true;
    Password = true;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now);
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait.count(), 1));
}

bool TConnectionPace::TakeRedeliver() { return std::exchange(Redeliver, false); }

} // namespace pellix

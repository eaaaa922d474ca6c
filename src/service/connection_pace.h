// TConnectionPace: when the socket server reads one connection. It decides;
// the server (sock_server.cpp) carries the decisions out on its sockets,
// notifiers and timers. No sockets, no clock of its own: every call is given
// what was seen (the room the peer's system advertises, bytes sent, the time
// a password check is due), so the whole policy runs in tests without waiting.
//
// The peer's pace is one state:
//   Trusted  read at every notification; the room is looked at after every
//            LookEvery bytes sent.
//   Behind   the room shrank by more than the backlog: not read, but looked
//            at now and then, each look a probe unless the peer caught up.
//   Probing  behind, and one message may be taken now (its answer makes the
//            peer's system report its room again).
//   Trial    caught up a moment ago: the room is looked at after every
//            answer and may fall only TrialSlackBytes below what it was at
//            the catch-up; served a whole backlog without that, Trusted.
// Beside it, two waits stop reading in any state, each until its own end:
//   Output   a send was refused: until the peer has taken everything sent.
//   Password a request waits for its password check: until it is due; that
//            request is delivered again then.
// A connection is read only when no wait is on and the peer is Trusted or on
// Trial; a Probing one gets its one message.
//
// The looks at a paused connection come soon after it paused, then ever less
// often (LookFirstMs doubling up to LookMostMs), so that many peers that
// never read cost next to nothing.
#pragma once

#include <chrono>
#include <cstddef>

namespace pellix {

class TConnectionPace {
public:
    using TClock = std::chrono::steady_clock;

    enum class TState : unsigned char { Trusted, Behind, Probing, Trial };

    // What a look at a connection whose output waited or whose peer is
    // behind leads to.
    enum class TLook : unsigned char {
        Resume, // read again (kept bytes first)
        Probe,  // take one message (State() is Probing), then look again later
    };

    static constexpr int LookFirstMs = 50;
    static constexpr int LookMostMs = 1000;
    // How far the room of a peer on trial may fall below its room at the catch-up.
    static constexpr long TrialSlackBytes = 512;

    // backlogBytes: how far the room may fall below the most the peer
    // advertised before it counts as behind (TSockServer::PeerBacklogBytes).
    explicit TConnectionPace(int backlogBytes = 4096) : Backlog(backlogBytes) {}

    // A new connection (backlogBytes as for the constructor): Trusted, no waits.
    void Reset(int backlogBytes);

    TState State() const { return State_; }
    bool OutputWaits() const { return Output; }
    bool Held() const { return Password; }
    // Not read (but for a probe's one message).
    bool Paused() const { return Output || Password || State_ == TState::Behind || State_ == TState::Probing; }
    // A message may be taken from what was read: not paused, or probing.
    bool MayTake() const { return !Paused() || State_ == TState::Probing; }
    // Whether the server's look (CheckDrained) has anything to decide.
    bool WaitsForLook() const { return Output || State_ == TState::Behind || State_ == TState::Probing; }
    // Behind or Probing: a look wants the peer's room.
    bool Behind() const { return State_ == TState::Behind || State_ == TState::Probing; }

    // ---- the peer's pace ----------------------------------------------------

    // Whether sent bytes since the last look call for a look at the room
    // before the next message is taken.
    bool LookDue(std::size_t sentSinceLook) const;
    // The look LookDue asked for: room is what the peer's system advertises
    // (-1 unknown), sent the bytes sent since the last look. True when the
    // peer has just fallen behind: the server pauses and asks NextLookMs.
    bool RoomSeen(long room, std::size_t sent);
    // A look at a paused connection whose peer has taken everything sent:
    // the output wait ends; room (-1 unknown or not wanted) decides whether
    // a peer that was behind has caught up: its room is back within half the
    // backlog of the most, or it grew since the last probe although that
    // probe's answer went into it. Caught up with a known room: Trial.
    TLook Drained(long room);
    // One message was taken (a probe has had its one).
    void MessageTaken();
    // A probe ended; taken: whether it found a message. A probe that found
    // nothing waiting ends the pause (the room the next bytes report is
    // looked at before they are read).
    void ProbeEnded(bool taken);
    // The wait until the next look at a paused connection.
    int NextLookMs();

    // ---- the waits ----------------------------------------------------------

    // A send was refused.
    void OutputRefused();
    // The request being delivered waits for its password check, due at
    // `due`; returns the wait in whole milliseconds (at least 1, never short).
    int HoldUntil(TClock::time_point now, TClock::time_point due);
    // Whether the message just delivered is to be delivered again (asked by
    // HoldUntil during its delivery); asking takes the request.
    bool TakeRedeliver();
    // The password check is due: the wait ends.
    void EndHold() { Password = false; }

    // The most room the peer has advertised (tests and diagnostics).
    long MostRoom() const { return Most; }

private:
    int Backlog;
    TState State_ = TState::Trusted;
    bool Output = false;
    bool Password = false;
    bool Redeliver = false;
    long Most = 0;          // the most room the peer's system advertised
    long RoomAtProbe = -1;  // the room it advertised when the last probe was taken
    long RoomAtCatchUp = 0; // Trial: the room at the catch-up
    std::size_t TrialSent = 0;
    int LookWaitMs = 0; // the last wait between looks; 0: the next is the first

    void SeeRoom(long room);
};

} // namespace pellix

// TConnectionPace: when the socket server reads a connection. Each case is a
// run of events (bytes sent with the room then advertised, looks at a paused
// connection, probes, refused sends, password holds with their times) and
// what the pace must say after each. No socket, no clock: times are given.
#include "service/connection_pace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

namespace pellix {
namespace {

using TState = TConnectionPace::TState;
using TLook = TConnectionPace::TLook;

enum class TEvent {
    Sent,      // A bytes sent, then the room B advertised; Want: -1 no look due, 0 looked, 1 fell behind
    Drained,   // the peer took everything sent, room A (-1 unknown); Want: 0 resume, 1 probe
    Taken,     // one message taken
    ProbeDone, // the probe ended; A: whether it found bytes
    NextLook,  // Want: the wait until the next look, ms
    Refused,   // a send was refused
    Hold,      // a password check due at B µs, now A µs; Want: the wait, ms
    Redeliver, // Want: whether the held message is to come again (1) or not (0)
    EndHold,   // the check is due
};

constexpr int Any = -2; // Want is not looked at

struct TStep {
    TEvent Event;
    long A = 0;
    long B = 0;
    int Want = Any;
    TState State = TState::Trusted;
    bool Paused = false;
};

struct TCase {
    const char* Name;
    std::vector<TStep> Steps;
};

void PrintTo(const TCase& c, std::ostream* os) { *os << c.Name; }

// The backlog of every case: a look is due after 1024 bytes while trusted,
// behind is more than 4096 below the most room, caught up within 2048.
constexpr int Backlog = 4096;
constexpr long Full = 60000;

// Steps that take a trusted peer behind (most room Full, now Full - 5000).
std::vector<TStep> FallBehind(std::vector<TStep> rest) {
    std::vector<TStep> steps = {
        {TEvent::Sent, 1024, Full, 0, TState::Trusted, false},
        {TEvent::Sent, 1024, Full - 5000, 1, TState::Behind, true},
    };
    steps.insert(steps.end(), rest.begin(), rest.end());
    return steps;
}

const TCase Cases[] = {
    {"TrustedIsLookedAtAfterAQuarterOfTheBacklogAndFallsBehindBeyondIt",
     {
         {TEvent::Sent, 1023, 0, -1, TState::Trusted, false},
         {TEvent::Sent, 0, 0, -1, TState::Trusted, false},
         {TEvent::Sent, 1024, Full, 0, TState::Trusted, false},
         {TEvent::Sent, 1024, Full - Backlog, 0, TState::Trusted, false},
         {TEvent::Sent, 1024, Full - Backlog - 1, 1, TState::Behind, true},
     }},
    {"UnknownRoomNeverPauses",
     {
         {TEvent::Sent, 5000, -1, 0, TState::Trusted, false},
         {TEvent::Sent, 5000, -1, 0, TState::Trusted, false},
     }},
    {"BehindIsNeverLookedAtBySends", FallBehind({
                                         {TEvent::Sent, 5000, 0, -1, TState::Behind, true},
                                     })},
    {"BehindIsProbedUntilItsRoomGrowsSinceTheLastProbe",
     FallBehind({
         {TEvent::NextLook, 0, 0, 50, TState::Behind, true},
         {TEvent::Drained, Full - 5000, 0, 1, TState::Probing, true},
         {TEvent::Taken, 0, 0, Any, TState::Behind, true},
         {TEvent::ProbeDone, 1, 0, Any, TState::Behind, true},
         {TEvent::NextLook, 0, 0, 100, TState::Behind, true},
         {TEvent::Drained, Full - 5000, 0, 1, TState::Probing, true},
         {TEvent::ProbeDone, 1, 0, Any, TState::Behind, true},
         {TEvent::Drained, Full - 4999, 0, 0, TState::Trial, false},
     })},
    {"BehindHasCaughtUpWithinHalfTheBacklog",
     FallBehind({
         {TEvent::Drained, Full - Backlog / 2 - 1, 0, 1, TState::Probing, true},
         {TEvent::ProbeDone, 1, 0, Any, TState::Behind, true},
         {TEvent::Drained, Full - Backlog / 2 - 2, 0, 1, TState::Probing, true},
         {TEvent::ProbeDone, 1, 0, Any, TState::Behind, true},
         // Not more than the last probe's room, but back within half the backlog.
         {TEvent::Drained, Full - Backlog / 2, 0, 0, TState::Trial, false},
     })},
    {"TrialIsLookedAtAfterEveryAnswerAndFallsBackBelowItsSlack",
     FallBehind({
         {TEvent::NextLook, 0, 0, 50, TState::Behind, true},
         {TEvent::Drained, Full - 1000, 0, 0, TState::Trial, false},
         {TEvent::Sent, 1, Full - 1000 - TConnectionPace::TrialSlackBytes, 0, TState::Trial, false},
         {TEvent::Sent, 1, Full - 1000 - TConnectionPace::TrialSlackBytes - 1, 1, TState::Behind, true},
         // Fallen back on trial: the looks go on growing.
         {TEvent::NextLook, 0, 0, 100, TState::Behind, true},
     })},
    {"TrialServedABacklogIsTrustedAgain", FallBehind({
                                              {TEvent::NextLook, 0, 0, 50, TState::Behind, true},
                                              {TEvent::Drained, Full - 1000, 0, 0, TState::Trial, false},
                                              {TEvent::Sent, 2000, Full - 1000, 0, TState::Trial, false},
                                              {TEvent::Sent, Backlog - 2001, Full - 1000, 0, TState::Trial, false},
                                              {TEvent::Sent, 1, Full - 1000, 0, TState::Trusted, false},
                                              {TEvent::Sent, 1, 0, -1, TState::Trusted, false},
                                              {TEvent::NextLook, 0, 0, 50, TState::Trusted, false},
                                          })},
    {"TheCatchUpRoomIsTheNewMost", FallBehind({
                                       {TEvent::Drained, Full - 2000, 0, 0, TState::Trial, false},
                                       {TEvent::Sent, Backlog, Full - 2000, 0, TState::Trusted, false},
                                       // 4097 below the room at the catch-up, 6097 below the first most.
                                       {TEvent::Sent, 1024, Full - 2000 - Backlog, 0, TState::Trusted, false},
                                       {TEvent::Sent, 1024, Full - 2000 - Backlog - 1, 1, TState::Behind, true},
                                   })},
    {"AProbeThatFindsNothingEndsThePause", FallBehind({
                                               {TEvent::NextLook, 0, 0, 50, TState::Behind, true},
                                               {TEvent::Drained, Full - 5000, 0, 1, TState::Probing, true},
                                               {TEvent::ProbeDone, 0, 0, Any, TState::Trusted, false},
                                               // Falling behind again from trusted: the looks start soon again.
                                               {TEvent::Sent, 1024, Full - 5000, 1, TState::Behind, true},
                                               {TEvent::NextLook, 0, 0, 50, TState::Behind, true},
                                           })},
    {"BehindWithTheRoomUnknownResumesTrusted", FallBehind({
                                                   {TEvent::NextLook, 0, 0, 50, TState::Behind, true},
                                                   {TEvent::Drained, -1, 0, 0, TState::Trusted, false},
                                                   {TEvent::NextLook, 0, 0, 50, TState::Trusted, false},
                                               })},
    {"ARefusedSendPausesUntilDrainedAndItsLooksGrowToASecond",
     {
         {TEvent::Refused, 0, 0, Any, TState::Trusted, true},
         {TEvent::NextLook, 0, 0, 50, TState::Trusted, true},
         {TEvent::NextLook, 0, 0, 100, TState::Trusted, true},
         {TEvent::NextLook, 0, 0, 200, TState::Trusted, true},
         {TEvent::Refused, 0, 0, Any, TState::Trusted, true}, // still paused: no new start
         {TEvent::NextLook, 0, 0, 400, TState::Trusted, true},
         {TEvent::NextLook, 0, 0, 800, TState::Trusted, true},
         {TEvent::NextLook, 0, 0, 1000, TState::Trusted, true},
         {TEvent::NextLook, 0, 0, 1000, TState::Trusted, true},
         {TEvent::Drained, -1, 0, 0, TState::Trusted, false},
         {TEvent::Refused, 0, 0, Any, TState::Trusted, true}, // a new pause: soon again
         {TEvent::NextLook, 0, 0, 50, TState::Trusted, true},
     }},
    {"ARefusedSendWhileBehindNeedsTheDrainToo", FallBehind({
                                                    {TEvent::Refused, 0, 0, Any, TState::Behind, true},
                                                    {TEvent::Drained, Full - 100, 0, 0, TState::Trial, false},
                                                })},
    {"APasswordHoldLastsTillTheCheckIsDueAndItsMessageComesAgainOnce",
     {
         {TEvent::Hold, 0, 1500, 2, TState::Trusted, true},
         {TEvent::Redeliver, 0, 0, 1, TState::Trusted, true},
         {TEvent::Redeliver, 0, 0, 0, TState::Trusted, true},
         {TEvent::EndHold, 0, 0, Any, TState::Trusted, false},
         {TEvent::Hold, 1000, 2001000, 2000, TState::Trusted, true},
         {TEvent::Hold, 1000, 2001001, 2001, TState::Trusted, true},
         {TEvent::Hold, 5000, 5000, 1, TState::Trusted, true},
         {TEvent::Hold, 5000, 1000, 1, TState::Trusted, true},
         {TEvent::EndHold, 0, 0, Any, TState::Trusted, false},
     }},
    {"AHoldWhileBehindEndsWithTheHoldOnly", FallBehind({
                                                {TEvent::Hold, 0, 1000000, 1000, TState::Behind, true},
                                                {TEvent::Drained, Full - 100, 0, 0, TState::Trial, true},
                                                {TEvent::EndHold, 0, 0, Any, TState::Trial, false},
                                            })},
};

class ConnectionPaceTest : public ::testing::TestWithParam<TCase> {};

TEST_P(ConnectionPaceTest, EachStepGivesItsDecisionAndState) {
    TConnectionPace pace(Backlog);
    const TConnectionPace::TClock::time_point t0{};
    int index = 0;
    for (const TStep& s : GetParam().Steps) {
        SCOPED_TRACE("step " + std::to_string(index++));
        int got = Any;
        switch (s.Event) {
        case TEvent::Sent:
            got = pace.LookDue(static_cast<std::size_t>(s.A)) ? pace.RoomSeen(s.B, static_cast<std::size_t>(s.A)) : -1;
            break;
        case TEvent::Drained:
            got = pace.Drained(s.A) == TLook::Probe ? 1 : 0;
            break;
        case TEvent::Taken:
            pace.MessageTaken();
            break;
        case TEvent::ProbeDone:
            pace.ProbeEnded(s.A != 0);
            break;
        case TEvent::NextLook:
            got = pace.NextLookMs();
            break;
        case TEvent::Refused:
            pace.OutputRefused();
            break;
        case TEvent::Hold:
            got = pace.HoldUntil(t0 + std::chrono::microseconds(s.A), t0 + std::chrono::microseconds(s.B));
            break;
        case TEvent::Redeliver:
            got = pace.TakeRedeliver() ? 1 : 0;
            break;
        case TEvent::EndHold:
            pace.EndHold();
            break;
        }
        if (s.Want != Any) {
            EXPECT_EQ(got, s.Want);
        }
        EXPECT_EQ(pace.State(), s.State);
        EXPECT_EQ(pace.Paused(), s.Paused);
        // A paused connection gives up a message only to a probe.
        EXPECT_EQ(pace.MayTake(), !s.Paused || s.State == TState::Probing);
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, ConnectionPaceTest, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<TCase>& info) { return std::string(info.param.Name); });

TEST(ConnectionPace, ResetForgetsEverythingOfTheConnectionBefore) {
    TConnectionPace pace(Backlog);
    ASSERT_TRUE(pace.LookDue(1024));
    pace.RoomSeen(Full, 1024);
    ASSERT_TRUE(pace.RoomSeen(Full - 5000, 1024));
    pace.OutputRefused();
    pace.HoldUntil({}, {});
    ASSERT_EQ(pace.MostRoom(), Full);

    pace.Reset(100);
    EXPECT_EQ(pace.State(), TState::Trusted);
    EXPECT_FALSE(pace.Paused());
    EXPECT_FALSE(pace.OutputWaits());
    EXPECT_FALSE(pace.Held());
    EXPECT_FALSE(pace.TakeRedeliver());
    EXPECT_EQ(pace.MostRoom(), 0);
    EXPECT_EQ(pace.NextLookMs(), TConnectionPace::LookFirstMs);
    // The new backlog counts: a look after a quarter of 100 bytes.
    EXPECT_FALSE(pace.LookDue(24));
    EXPECT_TRUE(pace.LookDue(25));
}

} // namespace
} // namespace pellix

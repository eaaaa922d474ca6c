// The one way out of the server for everything an ECR event produces. Each
// poll-thread event locks the table, runs its ECR handler (which returns a
// TEcrOutcome) and lets the lock go; Deliver then takes the outcome out in
// one order:
//
//   decision -> journal (TEventJournal, none by default) -> number save
//            -> client messages -> subscribers -> the ECR's answer
//
// (the poll thread carries out the decision Deliver returns, so the ECR is
// answered last). A number save that fails holds the client messages and
// turns the decision into a release: the ECR is not answered and sends its
// message again, and the held messages go out, in order and before any
// later ones, once a save works. Nothing here runs under the table lock
// except the handlers; poll thread only.
#pragma once

#include "ecr/ecr_outcome.h"
#include "line/line_decision.h"
#include "line/poll_thread.h"
#include "service/client_sender.h"
#include "service/request_table.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pellix {

// The step before anything of an outcome leaves: the journal's append goes
// here. Append returns false when the outcome must not leave now (it is then
// held like one whose number save failed).
class TEventJournal {
public:
    virtual ~TEventJournal() = default;
    virtual bool Append(std::uint8_t ecrNo, const TEcrOutcome& outcome) = 0;
};

// Told of every outcome after its client messages left (a web event stream,
// an MQTT publisher). Poll thread; must not block.
class TEventSubscriber {
public:
    virtual ~TEventSubscriber() = default;
    virtual void EventLeft(std::uint8_t ecrNo, const TLineDecision& decision,
                           const std::vector<TClientMsgOut>& messages) = 0;
};

class TEventPath {
public:
    // clients may be null (nothing is sent); table must outlive the path.
    TEventPath(TRequestTable& table, TClientSender* clients) : Table(table), Clients(clients) {}
    TEventPath(const TEventPath&) = delete;
    TEventPath& operator=(const TEventPath&) = delete;

    // Set before the poll thread starts; none by default.
    void SetJournal(TEventJournal* journal) { Journal = journal; }
    void Subscribe(TEventSubscriber* subscriber) { Subscribers.push_back(subscriber); }

    // Takes the outcome out (see above); returns the decision to carry out.
    TLineDecision Deliver(std::uint8_t ecrNo, TEcrOutcome outcome);
    // Whether messages wait for a number save that works.
    bool Holding() const { return !Held.empty(); }

    // The poll thread's events: lock, handle, Deliver.
    TLineDecision OnlineMessage(std::uint8_t ecrNo, const std::string& msg);
    TLineDecision InlineMessage(std::uint8_t ecrNo, const std::string& msg);
    void InlineAnswerSent(std::uint8_t ecrNo, int res);
    void InlineReply(std::uint8_t ecrNo, int res, const std::string& msg);
    void OnlineAnswerSent(int res);
    void AnswerTimeout(std::uint8_t ecrNo);
    // Before each select: the ECR is selected only when the numbers its
    // message can take are saved (NumbersCovered); held messages then go out.
    bool MaySelect(std::uint8_t ecrNo);

    // Assigns the poll thread's events to the above (messages passed on cut
    // to 255 bytes; OnPollError gets an empty handler). The path must
    // outlive the poll thread.
    void Attach(TPolThread& poll);

private:
    struct THeld {
        std::uint8_t EcrNo;
        TLineDecision Decision;
        std::vector<TClientMsgOut> Messages;
    };
    void Send(const THeld& event);
    void SendHeld();

    TRequestTable& Table;
    TClientSender* Clients;
    TEventJournal* Journal = nullptr;
    std::vector<TEventSubscriber*> Subscribers;
    std::vector<THeld> Held;
};

} // namespace pellix

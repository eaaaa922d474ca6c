// TEcrEventJournal: the event path's journal step. It turns what an ECR event
// produced (TEcrOutcome) into journal records and appends them before
// anything of the event leaves; once the event's client messages left it
// wakes the journal's live readers (TJournalFeed).
//
// Records of one event, in this order:
//   reply  - the text the ECR was given in answer to its question, and the
//            set that gave it;
//   relay  - each distinct relayed message (ops 0x80 and above but 0xA0),
//            with the number of clients it went to (0: nobody holds the set);
//   answer - each distinct final answer to a client's request (ops below
//            0x80, results other than "stored" 101 and "handed over" 102).
// Texts are turned from the PC's code of the code table into UTF-8.
//
// A journal that fails does not hold the event up: the journal counts it as
// missed and says so, and the line and the clients go on. Poll thread (the
// event path), main thread (AppendAnswers) and the line's thread (line
// events); never under the request table's lock.
#pragma once

#include "ecr/ecr_outcome.h"
#include "ecr/event_path.h"
#include "journal/journal.h"
#include "journal/journal_feed.h"
#include "line/line_stats.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pellix {

// The records of an event (see above), without seq and time.
std::vector<TJournalRecord> EventRecords(std::uint8_t ecrNo, const std::vector<TClientMsgOut>& messages,
                                         const std::vector<std::string>& unheard, char kind,
                                         const std::optional<TEcrReply>& reply, int codeTable);
// The answer records of messages (relays in them are left out).
std::vector<TJournalRecord> AnswerRecords(const std::vector<TClientMsgOut>& messages, int codeTable);
// The "line" record of a line event.
TJournalRecord LineEventRecord(const TLineEvent& event);

class TEcrEventJournal : public TEventJournal, public TEventSubscriber {
public:
    // feed may be null; codeTable: the code table (1..7) the ECR texts are in.
    TEcrEventJournal(TJournal& journal, TJournalFeed* feed, int codeTable)
        : Journal(journal), Feed(feed), CodeTable(codeTable) {}
    // Before the line starts (a start may change the code table).
    void SetCodeTable(int codeTable) { CodeTable.store(codeTable); }

    // TEventJournal: appends the event's records; always lets it leave.
    bool Append(std::uint8_t ecrNo, const TEcrOutcome& outcome) override;
    // TEventSubscriber: the event's messages left; the readers are woken.
    void EventLeft(std::uint8_t ecrNo, const TLineDecision& decision,
                   const std::vector<TClientMsgOut>& messages) override;

    // Answers that leave from the main thread (a request refused when it
    // is stored): appended before they are sent; Advance after.
    void AppendAnswers(const std::vector<TClientMsgOut>& messages);
    // A line event (the line's thread, no lock of the table held); the
    // readers are woken at once.
    void AppendLineEvent(const TLineEvent& event);
    // Wakes the readers up to the journal's last seq.
    void Advance();

private:
    void AppendAll(std::vector<TJournalRecord>& records);

    TJournal& Journal;
    TJournalFeed* Feed;
    std::atomic<int> CodeTable;
};

} // namespace pellix

// What an ECR handler returns: the decision for the line and the client
// messages it produced (held, in order). The event path (event_path.h) lets
// them out.
#pragma once

#include "line/line_decision.h"
#include "service/client_outbox.h"
#include "service/request_table.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pellix {

// The text an ECR is given in answer to its question, and the set whose
// client (or stored request) gave it.
struct TEcrReply {
    std::uint8_t SetNo = 0;
    std::string Text; // in the PC's code
};

struct TEcrOutcome {
    explicit TEcrOutcome(const TTableAccess& table) : Messages(table) {}

    TLineDecision Decision; // a release unless the handler decides otherwise
    TClientOutbox Messages;
    // The kind of the ECR's online message ('0'..'9', 'A'..'F'); 0 for none.
    char Kind = 0;
    // Set when the ECR is given an answer to its question: by the decision
    // (a stored fiscal request) or by the poll thread just now (a client's
    // reply, reported by OnlineAnswerSent).
    std::optional<TEcrReply> Reply;
    // Relays that no client holds a set for (they are not in Messages).
    std::vector<std::string> Unheard;
};

} // namespace pellix

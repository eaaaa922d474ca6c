// What an ECR handler returns: the decision for the line and the client
// messages it produced (held, in order). The event path (event_path.h) lets
// them out.
#pragma once

#include "line/line_decision.h"
#include "service/client_outbox.h"
#include "service/request_table.h"

namespace pellix {

struct TEcrOutcome {
    explicit TEcrOutcome(const TTableAccess& table) : Messages(table) {}

    TLineDecision Decision; // a release unless the handler decides otherwise
    TClientOutbox Messages;
};

} // namespace pellix

// Pieces of the server's state as JSON, the same wherever they are shown:
// `pellix status --json` (and the web's /api/status) and the MQTT state
// topics.
#pragma once

#include "line/line_stats.h"

#include <QJsonObject>

namespace pellix {

// An ECR's line counters: polls, good answers, no answers, NAKs received,
// bad CRCs, resends, and the last good answer (ms since the epoch, and as
// the wall clock's text).
QJsonObject EcrCountersJson(const TEcrLineCounts& c);

} // namespace pellix

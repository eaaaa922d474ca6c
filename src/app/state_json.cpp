#include "app/state_json.h"

namespace pellix {

QJsonObject EcrCountersJson(const TEcrLineCounts& c) {
    QJsonObject o;
    o["polls"] = static_cast<qint64>(c.Polls);
    o["good"] = static_cast<qint64>(c.Good);
    o["noAnswer"] = static_cast<qint64>(c.NoAnswer);
    o["naksReceived"] = static_cast<qint64>(c.NaksReceived);
    o["badCrcs"] = static_cast<qint64>(c.BadCrcs);
    o["resends"] = static_cast<qint64>(c.Resends);
    o["lastGoodMs"] = static_cast<qint64>(c.LastGoodMs);
    o["lastGood"] = QString::fromStdString(FormatWallClockMs(c.LastGoodMs));
    return o;
}

} // namespace pellix

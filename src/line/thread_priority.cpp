#include "line/thread_priority.h"

#include "base/event_log.h"
#include "platform/log_file.h"
#include "platform/thread_scheduling.h"

#include <atomic>
#include <string>

namespace pellix {

namespace {
std::atomic<bool> Enabled{false};
std::atomic<bool> FailureLogged{false};
} // namespace

void EnableLineThreadPriority(bool on) { Enabled.store(on); }

void ApplyLineThreadPriority() {
    if (!Enabled.load())
        return;
    const int rc = SetCurrentThreadRealTime();
    if (rc != 0 && !FailureLogged.exchange(true))
        WriteLog(PriorityRefusalText(rc));
}

std::string PriorityRefusalText(int rc) {
    return "SetPriorityClass fail ! LastError=" + std::to_string(rc) + " (" + SystemErrorText(rc) +
           "): the line runs at normal priority, which serves a quiet machine but may miss the line's "
           "timing under load. To allow real-time priority, run Pellix as its service (the unit "
           "pellix@.service sets LimitRTPRIO=1; for a unit of your own add LimitRTPRIO=1 under [Service]), "
           "or give the program the capability CAP_SYS_NICE (as root: setcap cap_sys_nice+ep "
           "$(command -v pellix)).";
}

} // namespace pellix

#include "line/thread_priority.h"

#include "base/event_log.h"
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
        WriteLog("SetPriorityClass fail ! LastError=" + std::to_string(rc));
}

} // namespace pellix

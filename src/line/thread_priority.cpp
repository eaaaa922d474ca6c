#include "line/thread_priority.h"

#include "base/event_log.h"

#include <atomic>
#include <pthread.h>
#include <sched.h>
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
    sched_param param{};
    param.sched_priority = 1;
    const int rc = pthread_setschedparam(pthread_self(), SCHED_RR, &param);
    if (rc != 0 && !FailureLogged.exchange(true))
        WriteLog("SetPriorityClass fail ! LastError=" + std::to_string(rc));
}

} // namespace pellix

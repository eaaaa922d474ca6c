// Real-time scheduling through pthreads: SCHED_RR at priority 1.
#include "platform/thread_scheduling.h"

#include <pthread.h>
#include <sched.h>

namespace pellix {

int SetCurrentThreadRealTime() {
    sched_param param{};
    param.sched_priority = 1;
    return pthread_setschedparam(pthread_self(), SCHED_RR, &param);
}

} // namespace pellix

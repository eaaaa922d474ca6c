// Scheduling of the calling thread. One implementation per platform
// (posix/thread_scheduling.cpp).
#pragma once

namespace pellix {

// Switches the calling thread to the system's real-time round-robin
// scheduling at its lowest priority. Returns 0, or the system's error number
// when it refused (the thread then runs on as it was).
int SetCurrentThreadRealTime();

} // namespace pellix

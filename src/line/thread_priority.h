// Real-time round-robin scheduling for the threads that time the line (the
// poll thread and the idle-pattern thread). The program turns it on at start;
// each line thread then applies it to itself as it begins, so that the main
// thread (client connections, windows) keeps normal priority and cannot
// crowd out other programs or clients on the machine.
#pragma once

namespace pellix {

void EnableLineThreadPriority(bool on);
// Called by a line thread as it begins. When enabled, switches the calling
// thread to round-robin scheduling; a refusal is logged once per process
// ("SetPriorityClass fail ! LastError=N") and the thread runs on as it was.
void ApplyLineThreadPriority();

} // namespace pellix

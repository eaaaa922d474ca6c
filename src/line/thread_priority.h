// Real-time round-robin scheduling for the threads that time the line (the
// poll thread and the idle-pattern thread). The program turns it on at start;
// each line thread then applies it to itself as it begins, so that the main
// thread (client connections, windows) keeps normal priority and cannot
// crowd out other programs or clients on the machine.
#pragma once

#include <string>

namespace pellix {

void EnableLineThreadPriority(bool on);
// Called by a line thread as it begins. When enabled, switches the calling
// thread to round-robin scheduling; a refusal is logged once per process
// (PriorityRefusalText) and the thread runs on as it was.
void ApplyLineThreadPriority();

// The log line of a refusal with the system's error number rc: the system's
// words ("SetPriorityClass fail ! LastError=1 (Operation not permitted)"),
// then what it means (the line runs at normal priority) and how to allow
// real-time priority.
std::string PriorityRefusalText(int rc);

} // namespace pellix

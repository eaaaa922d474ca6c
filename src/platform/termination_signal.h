// The system's request to end the program (SIGTERM, SIGINT on POSIX) as
// something an event loop can watch: after InstallTerminationSignal, the
// returned descriptor becomes readable each time such a request arrives.
#pragma once

namespace pellix {

// Installs the handlers once; returns the descriptor to watch, -1 when that
// could not be set up (the default action of the signals then stays).
int InstallTerminationSignal();
// Takes one pending request off the descriptor.
void AcknowledgeTerminationSignal();

} // namespace pellix

// Talking to a service manager that started the program (systemd): whether
// there is one, and the readiness protocol (a datagram with "READY=1",
// "STOPPING=1" ... on the socket named by $NOTIFY_SOCKET).
#pragma once

#include <string>

namespace pellix {

// True when a service manager started the program and collects its standard
// error (systemd sets $INVOCATION_ID for every service and $JOURNAL_STREAM when
// standard error goes to the journal).
bool UnderServiceManager();

// Sends one state text ("READY=1", "STOPPING=1", "STATUS=...") to the service
// manager. false when none asked for it ($NOTIFY_SOCKET unset) or the datagram
// could not be sent; the program goes on either way.
bool NotifyServiceManager(const std::string& state);

} // namespace pellix

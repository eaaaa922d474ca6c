// Who may reach the server's clients' port: the options that limit it
// (AllowedClients, MaxPerAddress in the options file) and the warning given
// at each start when the port is open beyond this machine while a working set
// has no password.
#pragma once

#include "app/options_file.h"
#include "service/accept_policy.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace pellix {

// Sets policy from the options file: its allow list and connections per
// address (the defaults when the keys are missing). false, with what is
// wrong and how to mend it in error, when a key holds no valid value; policy
// is then unchanged.
bool ReadClientAccess(const TOptionsFile& options, TAcceptPolicy& policy, std::string& error);

// The value of MaxPerAddress: a whole number 1..TAcceptPolicy::MostPerAddress
// (blanks around it are ignored); nothing when text is none.
std::optional<int> MaxPerAddressOf(const std::string& text);

// Whether clients on other machines can reach a server listening on address
// (empty: every IPv4 address): anything but a loopback address.
bool ListensBeyondLoopback(const std::string& address);

// The warning for a server listening on address and port while a working
// set (1, 3, ..., 13) has no password (setPasswords[1..14]); nothing when it
// listens on loopback only or every working set has a password. dataDir and
// allowed (the allow list as text) go into the advice.
std::optional<std::string> ExposureWarning(const std::string& address, std::uint16_t port,
                                           const std::array<std::string, 15>& setPasswords, const std::string& allowed,
                                           const std::string& dataDir);

} // namespace pellix

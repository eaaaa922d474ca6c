// The running program's own file.
#pragma once

#include <string>

namespace pellix {

// Absolute path of the running executable; empty when the system does not
// tell it.
std::string ExecutablePath();

} // namespace pellix

// Whether a desktop can be shown on.
#pragma once

#include <string>

namespace pellix {

// True when the graphical display that the environment names can be opened
// now (or the environment chose a display platform explicitly). Otherwise
// false, with what was tried in why (e.g. "cannot open display :99").
bool DisplayCanBeOpened(std::string& why);

} // namespace pellix

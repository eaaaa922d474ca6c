// Directories of the user that the program may keep its files in.
#pragma once

#include <string>

namespace pellix {

// True when this process may create files in dir.
bool DirectoryWritable(const std::string& dir);

// The user's data directory for program: $XDG_DATA_HOME/program, else
// $HOME/.local/share/program; empty when neither variable is set. Not created.
std::string UserDataDir(const std::string& program);

} // namespace pellix

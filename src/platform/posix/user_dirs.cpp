#include "platform/user_dirs.h"

#include <cstdlib>

#include <unistd.h>

namespace pellix {

bool DirectoryWritable(const std::string& dir) { return ::access(dir.c_str(), W_OK | X_OK) == 0; }

std::string UserDataDir(const std::string& program) {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/')
        return std::string(xdg) + "/" + program;
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::string(home) + "/.local/share/" + program;
    return "";
}

} // namespace pellix

#include "platform/program_file.h"

#include <unistd.h>

namespace pellix {

std::string ExecutablePath() {
    std::string path(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (n <= 0)
        return {};
    path.resize(static_cast<std::size_t>(n));
    return path;
}

} // namespace pellix

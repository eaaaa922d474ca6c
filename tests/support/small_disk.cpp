#include "support/small_disk.h"

#include "support/e2e_process.h"

#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>

namespace pellix::test {

TSmallDisk::TSmallDisk(const std::string& prefix, const std::string& size) : Path_(MakeTempDir(prefix)) {
    const std::string options = "size=" + size;
    Mounted_ = ::geteuid() == 0 && ::mount("tmpfs", Path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

TSmallDisk::~TSmallDisk() {
    if (Mounted_)
        ::umount2(Path_.c_str(), MNT_DETACH);
    std::error_code ec;
    std::filesystem::remove_all(Path_, ec);
}

} // namespace pellix::test

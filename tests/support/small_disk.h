// A small disk for full-disk tests: a tmpfs of the given size mounted on a
// new temporary directory, unmounted and removed when the object goes.
// Mounting needs root; a test skips when Mounted() is false.
#pragma once

#include <string>

namespace pellix::test {

class TSmallDisk {
public:
    // size as mount takes it ("256k", "1m").
    TSmallDisk(const std::string& prefix, const std::string& size);
    ~TSmallDisk();
    TSmallDisk(const TSmallDisk&) = delete;
    TSmallDisk& operator=(const TSmallDisk&) = delete;

    bool Mounted() const { return Mounted_; }
    const std::string& Path() const { return Path_; }

private:
    std::string Path_;
    bool Mounted_ = false;
};

} // namespace pellix::test

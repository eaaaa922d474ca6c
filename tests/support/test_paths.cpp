#include "support/test_paths.h"

namespace pellix::test {

const std::string& SourceDir() {
    static const std::string dir = PELLIX_SOURCE_DIR;
    return dir;
}

const std::string& BinDir() {
    static const std::string dir = PELLIX_BIN_DIR;
    return dir;
}

} // namespace pellix::test

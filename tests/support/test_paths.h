// Where the tests find the source tree and the build tree. The paths are
// compiled into support/test_paths.cpp alone: every other test object is the
// same in any checkout, so ccache serves it to a clone at another path.
#pragma once

#include <string>

namespace pellix::test {

// The source tree (the folder of the top CMakeLists.txt), no trailing "/".
const std::string& SourceDir();
// The build tree the tests were built in, no trailing "/".
const std::string& BinDir();

} // namespace pellix::test

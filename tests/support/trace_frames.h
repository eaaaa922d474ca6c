// Direction and bytes of each line of a line trace, without the time and the
// notes: what two traces of one window (the server's and the simulator's)
// share.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace pellix::test {

// "+0.123456 PC>  FF FF 11 11 30 37   select 07" -> "PC>  FF FF 11 11 30 37"
inline std::vector<std::string> FramesOf(const std::string& traceText) {
    std::vector<std::string> frames;
    std::istringstream in(traceText);
    for (std::string line; std::getline(in, line);) {
        const std::size_t dir = line.find(' ');
        const std::size_t notes = line.find("   ", dir + 6);
        frames.push_back(line.substr(dir + 1, notes == std::string::npos ? std::string::npos : notes - dir - 1));
    }
    return frames;
}

} // namespace pellix::test

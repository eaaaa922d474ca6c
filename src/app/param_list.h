// The command line as a list of switches: "-x:value" or "/x:value" gives
// Switch "X" and Value "value" (everything after the first ':').
#pragma once

#include <string>
#include <vector>

namespace pellix {

struct TParItem {
    std::string Switch; // upper-cased, without its leading '-' or '/'
    std::string Value;  // what followed the first ':', unchanged
};

class TParamList {
public:
    // Fills the list from the arguments (not the program name), in order.
    void Fill(const std::vector<std::string>& args);
    // First item whose Switch equals name upper-cased.
    bool FindParam(const std::string& name, std::string& value) const;
    const std::vector<TParItem>& Items() const { return List; }

private:
    std::vector<TParItem> List;
};

} // namespace pellix

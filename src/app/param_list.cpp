#include "app/param_list.h"

#include <algorithm>
#include <cctype>

namespace pellix {

namespace {
std::string Upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}
} // namespace

void TParamList::Fill(const std::vector<std::string>& args) {
    List.clear();
    for (const std::string& arg : args) {
        TParItem item;
        if (!arg.empty()) {
            std::string rest = (arg[0] == '-' || arg[0] == '/') ? arg.substr(1) : arg;
            const auto colon = rest.find(':');
            if (colon == std::string::npos) {
                item.Switch = Upper(rest);
            } else {
                item.Switch = Upper(rest.substr(0, colon));
                item.Value = rest.substr(colon + 1);
            }
        }
        List.push_back(std::move(item));
    }
}

bool TParamList::FindParam(const std::string& name, std::string& value) const {
    const std::string key = Upper(name);
    for (const TParItem& item : List)
        if (item.Switch == key) {
            value = item.Value;
            return true;
        }
    return false;
}

} // namespace pellix

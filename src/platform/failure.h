// TFailure: what a call that can fail returns when it did, in every layer:
// the system's error number (0 when the failure is not the system's) and a
// text that says what failed and why. Calls return std::optional<TFailure>
// (nothing: done) or a result that holds one; the caller decides who hears
// of it. No global error number is read after the call.
#pragma once

#include <string>

namespace pellix {

struct TFailure {
    int Code = 0;
    std::string Text;
};

} // namespace pellix

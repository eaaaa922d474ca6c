// The status page: one HTML document with its style and script inside,
// built into the program (nothing is read from disk). The security policy
// that every response carries allows the page's own inline style and script
// by their hashes and nothing from elsewhere.
#pragma once

#include <string>

namespace pellix {

const std::string& PageHtml();
// "default-src 'self'; script-src 'sha256-...'; style-src 'sha256-...'".
const std::string& PageSecurityPolicy();

} // namespace pellix

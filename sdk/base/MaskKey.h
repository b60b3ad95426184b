#pragma once
// The only form in which keys and tokens may appear in log lines and remote events.
#include <string>

namespace sdk {

// The first six characters, "~" and the last six for a text of 24 characters or more; "~" alone
// for anything shorter, so that at most half of a key is ever shown.
std::string maskKey(const std::string& key);

}  // namespace sdk

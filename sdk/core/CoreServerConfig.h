#pragma once
// The server configuration the core's operations address their requests with: the record of the
// core's own server-configuration service (not the process-wide copy, which a later session may
// already have replaced).
#include "sdk/foundation/ServerConfig.h"

namespace sdk {

class Core;

// A copy of the core's server configuration; empty while the core has no service.
ServerConfig serverConfigOf(const Core& core);
// Its API host alone: no copy of the rest for a request that needs only that.
std::string apiHostOf(const Core& core);

}  // namespace sdk

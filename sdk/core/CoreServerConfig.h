#pragma once
// What the core's service and shop operations read of their core: the server configuration they
// address their requests with (the record of the core's own server-configuration service, not the
// process-wide copy, which a later session may already have replaced), the game id, the language and
// the user's guid as a number.
#include <cstdint>
#include <string>

#include "sdk/base/SharedText.h"
#include "sdk/state/ServerConfig.h"

namespace sdk {

class Core;

// A copy of the core's server configuration; empty while the core has no service.
ServerConfig serverConfigOf(const Core& core);
// Its API host alone, shared: no copy of the rest, nor of the text, for a request that needs only that.
SharedText apiHostOf(const Core& core);

// The game id of the core's configuration; empty without one.
std::string gameIdOf(const Core& core);
// The language code set for the core; empty without one.
std::string languageOf(Core& core);
// The guid as an unsigned decimal number: digits only, fitting 64 bits. Anything else throws, so the
// export answers 900 and nothing is sent (or bought) under a made-up number.
std::uint64_t parseGuid(const std::string& guid);

}  // namespace sdk

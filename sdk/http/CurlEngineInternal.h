#pragma once
// What the transport engine's sources share beyond the class itself (sdk/http/CurlEngine.h): the
// hand-over (CurlEngine.cpp), the loop (CurlEngineLoop.cpp) and a transfer's life
// (CurlEngineTransfer.cpp).
#include <string>

#include "sdk/http/CurlEngine.h"

namespace sdk::transport {

// Called once by the transport thread as it starts: submit takes a transfer at once there.
void markTransportThread() noexcept;

// The name a transfer's connection needs looked up, and its port: its proxy's when it goes through
// one, else its own host's. False when there is nothing to look up (an address, or a proxy we cannot
// read, which curl then looks up itself).
bool lookupTarget(const Transfer& t, std::string& name, int& port);

}  // namespace sdk::transport

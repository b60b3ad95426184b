#pragma once
// What every request builder hands to the transport.
#include <cstdint>
#include <map>
#include <string>

namespace sdk {

struct RequestOptions {
    // 0 GET, 1 POST; any other value is refused before anything is sent.
    std::int32_t method = 0;
    // Header name to value, UTF-8. A name or value holding CR, LF or NUL makes the request fail
    // unsent.
    std::map<std::string, std::string> headers;
    // UTF-8; sent only with POST.
    std::string body;
    // Every builder sets 120. Not read: the transport's own time-outs apply (5 s, downloads 7 s).
    std::int32_t timeout = 120;
    // A POST that may reach its service twice without harm (a remote event): it travels on a kept
    // connection, and may be sent once more on a new one when that connection turns out closed. Any
    // other POST changes state at its service and goes out on a connection of its own, so that it is
    // never sent twice. A GET is always treated as resendable.
    bool resendable = false;
};

// What the platform's services ask of every request: "Authorization: Bearer <token>", a JSON content
// type and the PC device type ("x-device-type: C02"), time-out 120. A builder adds its own headers
// with headers.emplace.
RequestOptions serviceRequestOptions(std::int32_t method, const std::string& accessToken, std::string body = {});

}  // namespace sdk

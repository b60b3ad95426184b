#pragma once
// The outcome of one request as a response handler sees it.
#include <cstdint>
#include <string>

namespace sdk {

class HttpResponse {
  public:
    // The HTTP status of the answer; 0 when the request produced no answer.
    std::int32_t status = 0;
    // The answer's body as UTF-8 text; empty when the request failed.
    std::string body;
};

}  // namespace sdk

#include "sdk/http/RequestOptions.h"

#include <utility>

namespace sdk {

RequestOptions serviceRequestOptions(ServiceQueue queue, std::int32_t method, const std::string& accessToken,
                                     std::string body) {
    RequestOptions options;
    options.queue = queue;
    options.method = method;
    // Emplaced, not listed: a list's texts would be made and then copied, on the game's thread.
    options.headers.emplace("Authorization", "Bearer " + accessToken);
    options.headers.emplace("Content-Type", "application/json");
    options.headers.emplace("x-device-type", "C02");
    options.body = std::move(body);
    options.timeout = 120;
    return options;
}

}  // namespace sdk

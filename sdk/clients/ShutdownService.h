#pragma once
// The shutdown-policy service: whether and when the signed-in user is to be shut down, and when the
// notices before it are due. GetShutdown is synchronous: when it returns, the answer has been handled
// and one of the request's closures has run (or neither, for a good answer without a policy object).
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sdk/clients/LockedClosure.h"
#include "sdk/http/ServiceAnswer.h"

namespace sdk {

// The parsed policy. Its notice texts do not travel here: the client stores them in the language
// resource under "shutdown_alert_message" and "shutdown_message".
struct InternalShutdown {
    bool shutdown_user = false;
    std::int64_t shutdown_time = 0;  // seconds since 1970
    std::int64_t current_time = 0;   // seconds since 1970, the server's
    // Minutes before shutdown_time at which a notice is due, in the service's order.
    std::vector<std::int32_t> inadvance_minutes;
    std::int32_t exposure_time = 0;  // seconds a notice stays on screen
};

class ShutdownService {
public:
    // The bool is the success flag (true for every parsed answer).
    using GetShutdownCallback = std::function<void(bool, InternalShutdown)>;

    virtual ~ShutdownService() = default;

    // Host and access token; true once the answer was handled. The closures belong to this request
    // alone. A URL the transport rejects throws, and no closure is called.
    virtual bool GetShutdown(const std::string& host, const std::string& accessToken, GetShutdownCallback onSuccess,
                             ErrorClosure onError) = 0;

    // The same with the stored closures.
    bool GetShutdown(const std::string& host, const std::string& accessToken) {
        return GetShutdown(host, accessToken, getShutdownCallback.get(), errorCallback.get());
    }

    // Defaults a caller may keep its closures in; the client never reads them while it handles an answer.
    LockedClosure<GetShutdownCallback> getShutdownCallback;
    LockedClosure<ErrorClosure> errorCallback;

protected:
    ShutdownService() = default;
};

}  // namespace sdk

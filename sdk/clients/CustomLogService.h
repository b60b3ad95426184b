#pragma once
// The custom-event service: one event of the game posted to the platform's log service
// (StashCustomEvent). Each call takes the closures of that request; the REST client binds them into
// that request alone. The stored closures serve only the calls that take none.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "OrlixPCSDK.h"
#include "sdk/clients/LockedClosure.h"
#include "sdk/http/ServiceAnswer.h"

namespace sdk {

class CustomLogService {
public:
    // The bool is the success flag (true once the service accepted the event).
    using StashCustomEventCallback = std::function<void(bool)>;
    using Params = std::vector<std::pair<std::string, std::string>>;

    virtual ~CustomLogService() = default;

    // Posts the event to url (the whole URL; no access token); true once the transport has it. Texts
    // are UTF-8. Every outcome arrives through the closures given with it. A URL the transport rejects
    // throws, and no closure is called.
    virtual bool StashCustomEvent(const std::string& url, const std::string& name, const std::string& category1,
                                  const std::string& category2, float simpleValue, const Params& params,
                                  StashCustomEventCallback onSuccess, ErrorClosure onError) = 0;

    // The same with copies of the stored closures, taken now.
    bool StashCustomEvent(const std::string& url, const std::string& name, const std::string& category1,
                          const std::string& category2, float simpleValue, const Params& params) {
        return StashCustomEvent(url, name, category1, category2, simpleValue, params, stashCustomEventCallback.get(),
                                errorCallback.get());
    }

    LockedClosure<StashCustomEventCallback> stashCustomEventCallback;
    LockedClosure<ErrorClosure> errorCallback;

protected:
    CustomLogService() = default;
};

}  // namespace sdk

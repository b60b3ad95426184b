// The three texts every request carries (Restful::RequestTexts). The transport's own: core/Globals.cpp
// only makes the store at its place in the library's load.
#include "sdk/http/Restful.h"

#include <memory>
#include <mutex>
#include <string>

namespace sdk {
namespace {

// The three request texts: read by every request, from any thread, until the process ends (late
// HTTP answers and code that runs during unload may still send), so never destroyed.
// Replaced whole on every change, so that a request can keep the texts it read without a copy.
struct RequestTextStore {
    std::mutex mutex;
    std::shared_ptr<const Restful::RequestTexts> texts = std::make_shared<const Restful::RequestTexts>();

    template <class Change>
    void change(Change&& change) {
        std::lock_guard<std::mutex> lock(mutex);
        auto next = std::make_shared<Restful::RequestTexts>(*texts);
        change(*next);
        texts = std::move(next);
    }
};

RequestTextStore& requestTextStore() {
    static auto* store = new RequestTextStore;
    return *store;
}

}  // namespace

Restful::RequestTexts Restful::requestTexts() { return *sharedRequestTexts(); }

std::shared_ptr<const Restful::RequestTexts> Restful::sharedRequestTexts() {
    RequestTextStore& s = requestTextStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.texts;
}

void Restful::setRequestTexts(const RequestTexts& texts) {
    requestTextStore().change([&texts](RequestTexts& t) { t = texts; });
}

void Restful::setHeaderTexts(const std::string& transactionId, const std::string& callerId,
                             const std::string& callerDetail) {
    setRequestTexts(RequestTexts{transactionId, callerId, callerDetail});
}

void Restful::setTransactionId(const std::string& value) {
    requestTextStore().change([&value](RequestTexts& t) { t.transactionId = value; });
}

void Restful::setCallerId(const std::string& value) {
    requestTextStore().change([&value](RequestTexts& t) { t.callerId = value; });
}

void Restful::setCallerDetail(const std::string& value) {
    requestTextStore().change([&value](RequestTexts& t) { t.callerDetail = value; });
}

}  // namespace sdk

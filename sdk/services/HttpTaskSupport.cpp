/*
 * Gives service requests their view of the current core and their route for failures. The getters
 * ask Provider at the moment of the call, so what a request works with depends on when it asks. A
 * failure runs from the closure of makeErrorClosure through queueError to sendErrorEvent.
 */
#include "sdk/services/HttpTaskSupport.h"

#include <utility>

#include "sdk/log/Log.h"
#include "sdk/state/Provider.h"
#include "sdk/events/RemoteLogService.h"
#include "sdk/services/HttpTask.h"

namespace sdk::taskSupport {

std::weak_ptr<CallbackQueue> currentQueue() { return Provider<CallbackQueue>::get(); }

Shared<InternalToken> currentTokenRecord() { return Provider<InternalToken>::get(); }

std::string accessTokenOf(const Shared<InternalToken>& record) {
    if (!record) return std::string();
    return record->read([](const InternalToken& t) { return t.accessToken; });
}

InternalKvrInfo currentKvrInfo() {
    const auto kvr = Provider<InternalKvrInfo>::get();
    return kvr ? kvr->get() : InternalKvrInfo{};
}

void sendErrorEvent(const OrlixPCError& error, const char* errorFunc) noexcept {
    // The qualification is needed: unqualified, the name would find this two-argument function,
    // which hides the outer one.
    sdk::sendErrorEvent(error.result, errorFunc, error.message, error.externalError);
}

bool queueError(const std::weak_ptr<CallbackQueue>& queue, const char* errorFunc, const OrlixPCError& error) noexcept {
    try {
        const auto target = queue.lock();
        // The closed test after a successful push catches a shutdown that lands in between: the
        // error then counts as dropped and is not announced.
        if (!target || !target->push(HttpTask::invokeOnError(error)) || target->isClosed()) {
            LOG_DEBUG << "    " << errorFunc << " error dropped: the library was shut down";
            return false;
        }
        sendErrorEvent(error, errorFunc);
        return true;
    } catch (...) {
        return false;
    }
}

ErrorClosure makeErrorClosure(std::weak_ptr<CallbackQueue> queue, const char* errorFunc, const char* errorLog) {
    // Both texts are captured as bare pointers, so they must outlive the closure, as string
    // literals do.
    return [queue = std::move(queue), errorFunc, errorLog](OrlixPCError error) {
        if (!queueError(queue, errorFunc, error) || errorLog == nullptr) return;
        LOG_ERROR << "    " << errorLog << (error.message ? error.message : "") << "(" << error.externalError << ")";
    };
}

}  // namespace sdk::taskSupport

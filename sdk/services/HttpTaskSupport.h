#pragma once
// What every method of the service task shares: the current core's queue and token, remote events
// that never change what the game receives, and the error path of a game-facing request.
#include <map>
#include <memory>
#include <string>

#include "OrlixPCSDK.h"
#include "sdk/state/CallbackQueue.h"
#include "sdk/state/InternalRecords.h"
#include "sdk/state/Provider.h"
#include "sdk/events/RemoteLogService.h"
#include "sdk/http/ServiceAnswer.h"

namespace sdk::taskSupport {

// The queue of the core that is current now. Held weakly by a request's closures: a late answer
// must neither keep a shut-down core's queue alive nor reach the queue of a core made after it.
std::weak_ptr<CallbackQueue> currentQueue();
// The current core's token record, shared, for a request made later on the transport's thread: it
// reads the access token there (accessTokenOf), so that the calling thread copies no text. Empty
// without a record.
Shared<InternalToken> currentTokenRecord();
// The access token the record holds now; empty without a record.
std::string accessTokenOf(const Shared<InternalToken>& record);
// A copy of the published policy totals; defaults without them.
InternalKvrInfo currentKvrInfo();

// "pcsdk.onerror" with the error's entries under the function name.
void sendErrorEvent(const OrlixPCError& error, const char* errorFunc) noexcept;

// Queues OnError first (the game learns of the failure even when the post fails), then announces it.
// A queue that is gone or closed (UnInit ran, perhaps from inside the pump that still holds it) takes
// nothing, and then nothing is announced either: answers false.
bool queueError(const std::weak_ptr<CallbackQueue>& queue, const char* errorFunc, const OrlixPCError& error) noexcept;
// The error closure of a game-facing request: queueError, then, when errorLog is given, an error log
// line of errorLog, the message and the external error.
ErrorClosure makeErrorClosure(std::weak_ptr<CallbackQueue> queue, const char* errorFunc, const char* errorLog = nullptr);

}  // namespace sdk::taskSupport

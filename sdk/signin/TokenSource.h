#pragma once
// The token-source choice, and what the three token tasks share: the records of the core a task was
// initialised with, and the queueing of the game's token callback (or its error callback).
#include <cstdint>
#include <memory>
#include <string>

#include "sdk/state/InternalConfig.h"
#include "sdk/state/InternalRecords.h"
#include "sdk/state/Provider.h"
#include "sdk/signin/TokenRenewal.h"

namespace sdk {

class CallbackQueue;
class TokenTask;

// The token task for this process: launcher data in the environment when "OrlixLauncherData" says
// "FromEnvironment", else launcher data on the command line when an argument carries it, else the
// launcher library. Never fails; every call makes a new task.
std::shared_ptr<TokenTask> createTokenTask();

// The records and queue of one core, taken when the task is initialised (the core publishes them
// right before it initialises its tasks). A task writes only these, never whatever the provider slots
// hold later, so a late write cannot reach the next session. A record the core did not publish is
// empty and is skipped.
struct TokenTaskRecords {
    Shared<InternalToken> token;
    Shared<InternalUserInfo> userInfo;
    Shared<InternalGameProfile> gameProfile;
    Shared<InternalTrace> trace;
    Shared<InternalConfig> config;
    std::weak_ptr<CallbackQueue> queue;

    // The renewal's session (records, queue) with the trace record the task kept beside it.
    static TokenTaskRecords from(const RenewalSession& session, Shared<InternalTrace> trace);
};

// What tells the three tasks' error callbacks apart.
struct TokenErrorTexts {
    std::int32_t result;         // 155 launcher library, 158 command line, 159 environment
    const char* message;         // OnError's message while a token record exists
    const char* failText;        // debug log line and the remote event's error_msg
    const char* pushedText;      // debug log line after the token callback was queued
};

// Queues OnToken (reading the token current when it runs) and sends "pcsdk.ontoken", or, without a
// token record or with a non-zero errorCode, queues OnError {1, result, message, errorCode}. Answers
// true when it queued the token callback. A closed or vanished queue takes nothing and no event is
// sent for what the game will not see.
bool queueTokenCallback(const TokenTaskRecords& records, const TokenErrorTexts& texts);

// Sets one text field of the remote logger's feed; nothing while no remote logger is installed.
void setRemoteFeedField(std::int32_t index, const std::string& text) noexcept;

}  // namespace sdk

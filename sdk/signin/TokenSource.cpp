/*
 * Chooses the source of the user's token and turns the token record into one callback for the
 * game. A task builds its record bundle from its renewal session and hands it to
 * queueTokenCallback, which looks at the record once to choose between a success and an error
 * closure. Either closure reads the shared record again when it runs, so it holds a reference to
 * the record and needs nothing of the task.
 */
#include "sdk/signin/TokenSource.h"

#include <map>
#include <optional>
#include <utility>

#include "OrlixPCSDK.h"
#include "sdk/state/CallbackQueue.h"
#include "sdk/log/Log.h"
#include "sdk/base/MaskKey.h"
#include "sdk/events/RemoteLogService.h"
#include "sdk/signin/CommandTask.h"
#include "sdk/signin/EnvTask.h"
#include "sdk/signin/VRINAPITask.h"

namespace sdk {

std::shared_ptr<TokenTask> createTokenTask() {
    if (EnvTask::isValid()) return makeEnvTask();
    if (CommandTask::isValid()) return makeCommandTask();
    return makeVRINAPITask();
}

// The trace comes in separately because a renewal session has none. The session's callback table
// is left out, since each queued closure is handed a table when it runs.
TokenTaskRecords TokenTaskRecords::from(const RenewalSession& session, Shared<InternalTrace> trace) {
    TokenTaskRecords records;
    records.token = session.token;
    records.userInfo = session.userInfo;
    records.gameProfile = session.gameProfile;
    records.trace = std::move(trace);
    records.config = session.config;
    records.queue = session.queue;
    return records;
}

// Exceptions end here, so trouble in the remote logger cannot break the initialisation of a task
// that reports a field.
void setRemoteFeedField(std::int32_t index, const std::string& text) noexcept {
    try {
        if (const auto remote = Provider<RemoteLogService>::get()) remote->setFeedField(index, text);
    } catch (...) {
    }
}

bool queueTokenCallback(const TokenTaskRecords& records, const TokenErrorTexts& texts) {
    LOG_DEBUG << "--> " << "_MakeCallbackInQueue";
    const Shared<InternalToken> token = records.token;
    std::optional<InternalToken> current;
    // One copy serves both the choice below and the log line, so code, tokens and expiry belong to
    // the same moment even if a renewal writes in between.
    if (token) current = token->get();
    const auto queue = records.queue.lock();

    if (!current || current->errorCode != 0) {
        // The token record is read when the game's thread runs the closure, not now.
        QueuedCallback onError = [token, texts](OrlixPCCallback table) {
            std::int32_t externalError = 0;
            const char* message = "internal token is nullptr";
            if (token) {
                externalError = token->read([](const InternalToken& t) { return t.errorCode; });
                message = texts.message;
            }
            if (table.OnError) table.OnError(OrlixPCError{ORLIX_PC_FUNC_GET_TOKEN, texts.result, message, externalError});
            LOG_DEBUG << "    <TokenInfo Error> externalError: " << externalError << ", message : " << message
                      << ", result : " << texts.result;
            LOG_DEBUG << "    " << texts.failText;
            sendErrorEvent(texts.result, "ORLIX_PC_GET_TOKEN", texts.failText, externalError);
        };
        if (!queue || !queue->push(std::move(onError))) {
            LOG_DEBUG << "    token error callback dropped: the library was shut down";
        }
        // False also when the error callback was queued: the answer speaks of the token callback
        // alone.
        return false;
    }

    LOG_DEBUG << "    <TokenInfo> errorCode: " << current->errorCode
              << ", access : " << maskKey(current->accessToken)
              << ", refresh: " << maskKey(current->refreshToken) << ", expire: " << current->expire;
    // The game receives the token current when the closure runs: a renewal in between hands over
    // the renewed one.
    QueuedCallback onToken = [token](OrlixPCCallback table) {
        // The record exists here, because current is filled only from a non-null token. The local
        // string keeps the pointer given to OnToken valid for the duration of that call.
        const std::string accessToken = token->read([](const InternalToken& t) { return t.accessToken; });
        if (table.OnToken) table.OnToken(accessToken.c_str());
    };
    if (!queue || !queue->pushAnnounced(std::move(onToken), [] { sendRemoteEvent("pcsdk.ontoken", {}); })) {
        LOG_DEBUG << "    token callback dropped: the library was shut down";
        return false;
    }
    LOG_DEBUG << "    " << texts.pushedText;
    return true;
}

}  // namespace sdk

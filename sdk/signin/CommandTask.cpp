/*
 * Turns launcher data into the signed-in state of a core. CommandTask::Init splits the
 * command-line text into protocol, and becomeReady captures the records and opens the task for
 * work. InitCallAccessToken then parses protocol, writes the token, user, profile and trace
 * records and starts renewal, while GetToken queues the game's answer from those same records. Two
 * atomic flags gate this: work needs ready set and stopped clear, and neither flag is ever set
 * back.
 */
#include "sdk/signin/CommandTask.h"

#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "OrlixPCSDK.h"
#include "sdk/log/Log.h"
#include "sdk/events/OrlixLogFeed.h"
#include "sdk/base/Util.h"

namespace sdk {

namespace {

std::int64_t nowSecondsSince1970() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

LauncherDataTask::LauncherDataTask(const Flavour& flavour, RenewalSettings settings)
    : TokenTask(std::move(settings)), flavour(flavour) {}

// Renewal is stopped here, while flavour, protocol and trace still exist; the base destructor runs
// only after they are gone.
LauncherDataTask::~LauncherDataTask() { stop(); }

void LauncherDataTask::becomeReady() {
    captureRenewalSession();
    {
        std::lock_guard<std::mutex> lock(traceMutex_);
        trace = Provider<InternalTrace>::get();
    }
    // Set last: a thread that sees ready as true also sees the captured session, the trace and the
    // protocol values filled in before.
    ready.store(true);
}

TokenTaskRecords LauncherDataTask::records() const {
    Shared<InternalTrace> kept;
    {
        // The lock covers only the copy of the shared handle; the record itself is read and
        // updated later, outside this mutex.
        std::lock_guard<std::mutex> lock(traceMutex_);
        kept = trace;
    }
    return TokenTaskRecords::from(renewalSession(), std::move(kept));
}

void LauncherDataTask::stop() noexcept {
    // The flag goes up before the renewal is stopped, so calls arriving meanwhile are already
    // refused.
    stopped.store(true);
    stopRenewal();
}

int LauncherDataTask::GetToken() {
    try {
        if (!ready.load() || stopped.load()) return ORLIX_PC_RESULT_NOT_INITIALIZED;
        // The queueing result is not passed on: 0 tells the caller only that the task was open for
        // requests, and the token or error itself arrives through the callback.
        _MakeCallbackInQueue();
        return 0;
    } catch (const std::exception& e) {
        LOG_ERROR << "    GetToken exception occurred : " << e.what();
    } catch (...) {
        LOG_ERROR << "    GetToken exception occurred";
    }
    return 0;
}

bool LauncherDataTask::_MakeCallbackInQueue() { return queueTokenCallback(records(), flavour.errorTexts); }

int LauncherDataTask::InitCallAccessToken() {
    try {
        // The order of the two tests decides the code: a task that was stopped without ever
        // becoming ready answers its flavour's 156 or 157, not 100.
        if (!ready.load()) return flavour.notReadyResult;
        if (stopped.load()) return ORLIX_PC_RESULT_NOT_INITIALIZED;

        // Every number is converted before anything is written: a bad value leaves the records as
        // they were (the conversion logs the key's name, never a value).
        const auto values = protocol.parse(nowSecondsSince1970());
        if (!values) return flavour.notReadyResult;

        const TokenTaskRecords target = records();
        // Stays 0 when there is no token record, so the renewal test below has to check the record
        // as well as the code.
        std::int32_t errorCode = 0;
        if (target.token) {
            errorCode = target.token->update([&](InternalToken& t) {
                t.accessToken = values->accessToken;
                t.refreshToken = values->refreshToken;
                t.expire = values->expire;
                // The launcher's token is written even when the record carries an error code; the
                // code is handed out of the update only to decide about renewal.
                return t.errorCode;
            });
        }
        if (target.userInfo) {
            target.userInfo->update([&](InternalUserInfo& u) {
                u.guid = values->guid;
                u.accountType = values->accountType;
            });
        }
        if (target.gameProfile) {
            target.gameProfile->update([&](InternalGameProfile& p) {
                p.gameNo = values->gameNo;
                p.gameId = values->gameId;
                p.marketGameId = values->marketGameId;
                p.cafeKey = values->cafeKey;
                // A negative launcher value keeps the profile's own interval.
                if (values->heartbeatInterval) p.heartbeatInterval = *values->heartbeatInterval;
                if (values->playtimeInterval) p.playtimeInterval = *values->playtimeInterval;
                if (values->playtimeRetryInterval) p.playtimeRetryInterval = *values->playtimeRetryInterval;
            });
        }
        if (target.trace) {
            target.trace->update([&](InternalTrace& t) {
                t.refSessionId = values->refSessionId;
                t.uuid = values->uuid;
                t.serviceProtocol = values->serviceProtocol;
                t.refSourceType = values->refSourceType;
            });
        }

        // Only the wording of the log depends on the guid; the records have been written either
        // way.
        const bool hasGuid = !values->guid.empty();
        LOG_INFO << "    " << (hasGuid ? "received guid token from commandLine" : "received origin token from commandLine");
        // Plain or guid renewal by the user's guid; nothing while the token carries an error code.
        if (target.token && errorCode == 0) startRenewal();
        return 0;
    } catch (const std::exception& e) {
        LOG_ERROR << "    InitCallAccessToken exception occurred : " << e.what();
    } catch (...) {
        LOG_ERROR << "    InitCallAccessToken exception occurred";
    }
    // A caught exception answers the same code as launcher data that does not convert; only the
    // log tells them apart.
    return flavour.notReadyResult;
}

CommandTask::CommandTask()
    : LauncherDataTask(Flavour{ORLIX_PC_RESULT_COMMAND_LINE_DATA_MISSING,
                               TokenErrorTexts{ORLIX_PC_RESULT_COMMAND_LINE_TOKEN_ERROR, "commandTask return error",
                                               "command token callback return fail.",
                                               "command token callback has pushed in queue."}},
                       RenewalSettings{ORLIX_PC_RESULT_COMMAND_LINE_TOKEN_ERROR, ClientIdRule::marketGameIdFirst}) {}

int CommandTask::Init() {
    try {
        LOG_INFO << "    protocol data from commandline";
        setRemoteFeedField(OrlixLogFeed::protocol_type, "commandline");
        // This is the process-wide text that isValid stores, so isValid has to run before Init for
        // launcher data to be found here.
        const std::wstring text = commandLineProtocolText();
        for (const auto& piece : Util::wsplit(text, L"&")) {
            // "name=value"; a third part ("a=b=c") is dropped, a piece without "=" changes nothing.
            const auto parts = Util::wsplit(piece, L"=");
            if (parts.size() >= 2) protocol.set(parts[0], parts[1]);
        }
        // Comes after the last piece is stored, because InitCallAccessToken reads protocol without
        // a lock once ready is set. An exception while splitting skips this call, so Init still
        // answers 0 but InitCallAccessToken then answers 156.
        becomeReady();
        protocol.debugLog();
    } catch (const std::exception& e) {
        LOG_ERROR << "    CommandTask::Init exception occurred : " << e.what();
    } catch (...) {
        LOG_ERROR << "    CommandTask::Init exception occurred";
    }
    return 0;
}

int CommandTask::UnInit() {
    // Stopping does not clear ready, so a second UnInit passes this test, repeats the stop and
    // answers 0 again.
    if (!isReady()) return ORLIX_PC_RESULT_NOT_INITIALIZED;
    stop();
    return 0;
}

bool CommandTask::isValid() {
    try {
        return detectCommandLineLauncherData();
    } catch (...) {
        LOG_ERROR << "    command line could not be read";
        return false;
    }
}

std::shared_ptr<CommandTask> makeCommandTask() { return std::make_shared<CommandTask>(); }

}  // namespace sdk

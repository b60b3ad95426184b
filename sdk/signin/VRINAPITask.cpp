/*
 * Gets the initial token from the launcher library and bridges its callback to a blocking call.
 * InitCallAccessToken sends one request and sleeps on the shared AnswerGate; RunCallback, on
 * another thread, lets the library deliver the answer to _OnGetAccessToken, which writes the
 * records, starts renewal and then wakes the sleeper. Init must succeed before any of this, and
 * UnInit or destruction closes the gate so that nobody sleeps on. The gate's mutex guards the
 * answer state, while libraryMutex_ keeps the token request and the library's termination apart.
 */
#include "sdk/signin/VRINAPITask.h"

#include <cstring>
#include <exception>
#include <utility>

#include "OrlixPCSDK.h"
#include "sdk/log/Log.h"
#include "sdk/base/MaskKey.h"
#include "sdk/events/OrlixLogFeed.h"
#include "sdk/platform/Process.h"

namespace sdk {

namespace {

// A launcher text up to its NUL, never beyond its field (a text may fill the whole field).
template <std::size_t N>
std::string fieldText(const char (&field)[N]) {
    // The field size bounds the search: a field of 4 holding "abcd" without a NUL gives all 4
    // characters, one holding "ab" and a NUL gives 2.
    return std::string(field, strnlen(field, N));
}

// Static storage and literals, so a queued closure that copied these pointers can still run after
// the task is gone.
const TokenErrorTexts kErrorTexts{ORLIX_PC_RESULT_LAUNCHER_TOKEN_ERROR, "vrin_api return error",
                                  "vrin token callback return fail.", "vrin token callback has pushed in queue."};

}  // namespace

VRINAPITask::VRINAPITask()
    : TokenTask(RenewalSettings{ORLIX_PC_RESULT_LAUNCHER_TOKEN_ERROR, ClientIdRule::appKeyOnly}),
      gate(std::make_shared<AnswerGate>()) {}

// Renewal and waiter are released before the library goes. After an UnInit the last step does
// nothing, because the termination has already been claimed.
VRINAPITask::~VRINAPITask() {
    stopRenewal();
    closeGate();
    // The library must let go of the callback object before it is deleted with this task.
    if (initialised.load()) terminateLibrary();
}

TokenTaskRecords VRINAPITask::currentRecords() const { return TokenTaskRecords::from(renewalSession(), nullptr); }

void VRINAPITask::closeGate() noexcept {
    try {
        // Closing under the mutex means a waiter cannot miss the wake between testing its
        // condition and falling asleep.
        std::lock_guard<std::mutex> lock(gate->mutex);
        gate->closed = true;
        gate->changed.notify_all();
    } catch (...) {
    }
}

void VRINAPITask::terminateLibrary() noexcept {
    try {
        // The same lock is held during the token request, so the library is not terminated in the
        // middle of it. The exchange lets a failed Init, UnInit and the destructor all call this
        // while VRINAPI_Term runs at most once.
        std::lock_guard<std::mutex> lock(libraryMutex_);
        if (terminated.exchange(true)) return;
        VRINAPI_Term();
    } catch (...) {
    }
}

int VRINAPITask::Init() {
    try {
        LOG_INFO << "--> " << "VRINAPITask::Init";
        const bool ready = VRINAPI_Init(true);
        LOG_INFO << "    protocol data from ipc";
        setRemoteFeedField(OrlixLogFeed::protocol_type, "ipc");
        // Captured even when the library refused to start, so GetExternalError can still read this
        // core's token record.
        captureRenewalSession();
        if (ready) {
            auto fresh = std::make_unique<Callback>(1, &VRINAPITask::_OnGetAccessToken, this);
            VRINAPI_SetCallback(fresh.get());
            // Replaced only after the library holds the new object.
            callback = std::move(fresh);
            // Set after the callback object is in place; until then the other entry points answer
            // "not initialised" and an incoming launcher answer is dropped.
            initialised.store(true);
            LOG_INFO << "    VRINAPI_Init is success";
            return 0;
        }
        LOG_ERROR << "    VRINAPI_Init is fail";
    } catch (const std::exception& e) {
        LOG_ERROR << "    VRINAPITask::Init exception occurred : " << e.what();
    } catch (...) {
        LOG_ERROR << "    VRINAPITask::Init exception occurred";
    }
    terminateLibrary();
    return ORLIX_PC_RESULT_LAUNCHER_INIT_FAIL;
}

int VRINAPITask::UnInit() {
    // The order of the two tests matters: a call before a successful Init does not set
    // unInitialised, so a later UnInit still does its work. A second one is refused.
    if (!initialised.load() || unInitialised.exchange(true)) return ORLIX_PC_RESULT_NOT_INITIALIZED;
    // No answer is delivered after the library is terminated; then nothing renews and nobody waits.
    terminateLibrary();
    stopRenewal();
    closeGate();
    return 0;
}

int VRINAPITask::RunCallback() {
    if (!initialised.load() || unInitialised.load()) return ORLIX_PC_RESULT_NOT_INITIALIZED;
    try {
        VRINAPI_RunCallback();
    } catch (...) {
        LOG_ERROR << "    VRINAPI_RunCallback exception occurred";
    }
    return 0;
}

// Blocks until the launcher answers or the gate closes, so it must not run on the thread that
// calls RunCallback: that thread would be waiting for an answer only it can deliver.
int VRINAPITask::InitCallAccessToken() {
    if (!initialised.load() || unInitialised.load()) return ORLIX_PC_RESULT_NOT_INITIALIZED;
    // The waiter's own reference: a wake by destruction must not leave it on freed memory.
    const std::shared_ptr<AnswerGate> g = gate;
    try {
        bool send = false;
        {
            std::lock_guard<std::mutex> lock(g->mutex);
            if (g->closed) return ORLIX_PC_RESULT_NOT_INITIALIZED;
            // Test and set under one lock, so of two callers one sends and the other just waits
            // for the same answer.
            send = !g->requested;
            g->requested = true;
        }
        if (send) {
            LOG_INFO << "--> " << "VRINAPI_GetAuthToken";
            const int processId = platform::processId();
            LOG_INFO << "    " << " current process id: " << processId;
            std::string appKey, secretKey, gameId;
            if (const auto config = currentRecords().config) {
                // Copied out of the record because the parameter struct below holds bare pointers,
                // which must stay valid through the library call. Without a config record the
                // strings go out empty.
                config->read([&](const InternalConfig& c) {
                    appKey = c.appKey;
                    secretKey = c.secretKey;
                    gameId = c.gameId;
                });
            }
            LOG_DEBUG << "    " << " game id : " << gameId;
            const StudioAuthParam_t param{appKey.c_str(), secretKey.c_str(), false, processId};
            std::lock_guard<std::mutex> lock(libraryMutex_);
            // Tested with the library lock held, so a termination that came first is seen here and
            // a later one has to wait until the request has been handed over.
            if (terminated.load()) return ORLIX_PC_RESULT_NOT_INITIALIZED;
            VRINAPI_GetAuthTokenWithStudio(&param, gameId.c_str());
        }
    } catch (const std::exception& e) {
        LOG_ERROR << "    VRINAPI_GetAuthToken exception occurred : " << e.what();
        return ORLIX_PC_RESULT_LAUNCHER_TOKEN_ERROR;
    } catch (...) {
        LOG_ERROR << "    VRINAPI_GetAuthToken exception occurred";
        return ORLIX_PC_RESULT_LAUNCHER_TOKEN_ERROR;
    }

    // The answer arrives inside a later RunCallback on the game's thread. From here on nothing of
    // this task is touched: UnInit or the task's destruction may be what ends the wait.
    std::unique_lock<std::mutex> lock(g->mutex);
    // The condition is tested before sleeping, so an answer that came before this point is not
    // missed, and a spurious wake goes back to sleep.
    g->changed.wait(lock, [&] { return g->answered || g->closed; });
    // Looks at answered rather than closed: an answer that arrived just before the gate closed
    // still decides the result.
    if (!g->answered) return ORLIX_PC_RESULT_NOT_INITIALIZED;
    // The failed flag is needed beside the code, because an answer without a record, or an
    // exception while handling it, is stored with code 0.
    if (g->failed || g->errorCode != 0) {
        LOG_ERROR << "    Get Initial Token Error ";
        return ORLIX_PC_RESULT_LAUNCHER_TOKEN_ERROR;
    }
    return 0;
}

void VRINAPITask::_OnGetAccessToken(CBAuthTokenResponse_t* response) {
    const std::shared_ptr<AnswerGate> g = gate;
    bool ours = false;
    // Stores the outcome and wakes the waiter under one lock, so the three fields are seen
    // together.
    auto finish = [&](bool failed, std::int32_t errorCode) noexcept {
        std::lock_guard<std::mutex> lock(g->mutex);
        g->answered = true;
        g->failed = failed;
        g->errorCode = errorCode;
        g->changed.notify_all();
    };
    try {
        if (!initialised.load() || unInitialised.load()) return;
        {
            std::lock_guard<std::mutex> lock(g->mutex);
            if (g->taken || g->closed) {
                LOG_INFO << "    further launcher answer ignored";
                return;
            }
            // Claims the answer before any work, while answered is set only at the end. A second
            // answer is therefore turned away even while the first is still being written.
            g->taken = true;
            // Lets the handlers below finish the gate only for the call that claimed it; an
            // exception in an ignored further answer must not overwrite the first one's outcome.
            ours = true;
        }
        LOG_INFO << "<-- " << "OnGetAccessToken";
        if (response == nullptr) {
            LOG_ERROR << "    launcher answer without a record";
            finish(true, 0);
            return;
        }
        const std::string accessToken = fieldText(response->accessToken);
        const std::string refreshToken = fieldText(response->refreshToken);
        const std::string guid = fieldText(response->guid);
        const std::int32_t errorCode = response->errorCode;
        const std::int32_t expire = response->expire;

        const TokenTaskRecords target = currentRecords();
        if (target.token) {
            // One update for all fields, so a reader cannot see the new token with the old expiry
            // or code.
            target.token->update([&](InternalToken& t) {
                t.accessToken = accessToken;
                t.refreshToken = refreshToken;
                t.errorCode = errorCode;
                t.expire = expire;
                // The launcher's code is kept in errorCode, which is also the field
                // GetExternalError reports.
                t.externalError = 0;
            });
        }
        LOG_DEBUG << "    <TokenInfo> errorCode: " << errorCode << ", access : " << maskKey(accessToken)
                  << ", refresh: " << maskKey(refreshToken) << ", expire: " << expire;
        if (target.userInfo) target.userInfo->update([&](InternalUserInfo& u) { u.guid = guid; });
        LOG_INFO << "    " << (guid.empty() ? "received origin token from launcher" : "received guid token from launcher");

        // Plain or guid renewal by the guid just written; nothing for a refused token.
        if (errorCode == 0 && target.token) startRenewal();
        // Comes last, so InitCallAccessToken returns with the records written and renewal already
        // started. A non-zero code, say 7, makes it return the token error although failed is
        // false.
        finish(false, errorCode);
    } catch (const std::exception& e) {
        LOG_ERROR << "    OnGetAccessToken exception occurred : " << e.what();
        if (ours) finish(true, 0);
    } catch (...) {
        LOG_ERROR << "    OnGetAccessToken exception occurred";
        if (ours) finish(true, 0);
    }
}

int VRINAPITask::GetExternalError() {
    try {
        const auto token = currentRecords().token;
        if (!token) return 0;
        return token->read([](const InternalToken& t) { return t.errorCode; });
    } catch (...) {
        return 0;
    }
}

// Once initialised the answer is 0 even when an error callback was queued or queueing threw; the
// game learns the token's state from the callback, not from this value.
int VRINAPITask::GetToken() {
    if (!initialised.load() || unInitialised.load()) return ORLIX_PC_RESULT_NOT_INITIALIZED;
    try {
        _MakeCallbackInQueue();
    } catch (const std::exception& e) {
        LOG_ERROR << "    GetToken exception occurred : " << e.what();
    } catch (...) {
        LOG_ERROR << "    GetToken exception occurred";
    }
    return 0;
}

bool VRINAPITask::_MakeCallbackInQueue() { return queueTokenCallback(currentRecords(), kErrorTexts); }

std::shared_ptr<VRINAPITask> makeVRINAPITask() { return std::make_shared<VRINAPITask>(); }

}  // namespace sdk

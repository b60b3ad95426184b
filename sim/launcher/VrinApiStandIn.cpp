// Stand-in for the launcher client library: answers token requests from settings instead of a
// running launcher. Answers are queued by the request and delivered only from VRINAPI_RunCallback,
// on the calling thread, with the library's lock released (the callback may call back in).
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/launcher/vrin_api.h"
#include "sim/launcher/vrin_api_sim.h"

namespace {

// Once this many entries are stored, later ones are dropped; the call counts keep rising.
constexpr std::size_t kMaxLogEntries = 512;

// Copies text into a fixed field, cut to leave room for the NUL; null counts as empty.
template <std::size_t N>
void copyText(char (&field)[N], const char* text) {
    // Clearing the whole field supplies the NUL and leaves no bytes of an earlier, longer text
    // behind.
    std::memset(field, 0, N);
    if (text == nullptr) return;
    // Reads at most N - 1 bytes of the source: a 256-byte field takes up to 255 and keeps its last
    // byte zero.
    const std::size_t length = strnlen(text, N - 1);
    std::memcpy(field, text, length);
}

const char* env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : nullptr;
}

// A whole decimal 32-bit number, else the fallback.
std::int32_t numberOr(const char* text, std::int32_t fallback) {
    if (text == nullptr || *text == '\0') return fallback;
    // strtoll sets errno on overflow but does not clear it on success, so a stale value would
    // reject a good number.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    // "12x" fails on the leftover character, and "3000000000" fits a long long but exceeds
    // INT32_MAX; both give the fallback.
    if (errno != 0 || end == text || *end != '\0' || value < INT32_MIN || value > INT32_MAX) return fallback;
    return static_cast<std::int32_t>(value);
}

// Guarded by g_mutex. The first group holds settings, the second the session that Term ends, and
// the last the records that tests read, which outlive Term.
struct State {
    bool initResult = true;
    std::int32_t delivery = VRINSIM_DELIVER_NOW;
    bool duplicate = false;
    CBAuthTokenResponse_t answer{};

    bool initialised = false;
    VRINCallbackBase* callback = nullptr;
    // Each entry is a snapshot of `answer` taken when its request was made.
    std::deque<std::unique_ptr<CBAuthTokenResponse_t>> pending;
    // Raised by Term and Reset: a delivery loop that sees it change stops handing out answers.
    std::uint64_t generation = 0;

    std::int32_t counts[VRINSIM_CALL_COUNT] = {};
    std::vector<std::string> log;
    VRINSimRequest lastRequest{};
};

// Guards the State and g_configured. It is not recursive, so it must be free whenever the
// callback's Run is called.
std::mutex g_mutex;
std::condition_variable g_changed;
bool g_configured = false;

State& state() {
    // Never destroyed: a late call during process exit must still find it.
    static State* s = new State;
    return *s;
}

// The caller holds g_mutex. Only the settings are overwritten; session, counts and log stay as
// they are.
void applyEnvironmentLocked(State& s) {
    const char* init = env("ORLIX_VRIN_INIT_RESULT");
    // Only the exact text "0" makes Init fail; "false" or an empty value leaves it succeeding.
    s.initResult = !(init != nullptr && std::strcmp(init, "0") == 0);
    std::memset(&s.answer, 0, sizeof(s.answer));
    s.answer.errorCode = numberOr(env("ORLIX_VRIN_ERROR_CODE"), 0);
    s.answer.expire = numberOr(env("ORLIX_VRIN_EXPIRE"), 3600);
    const char* access = env("ORLIX_VRIN_ACCESS_TOKEN");
    const char* refresh = env("ORLIX_VRIN_REFRESH_TOKEN");
    // The default stands in for an unset variable only; one set to an empty text gives an empty
    // token.
    copyText(s.answer.accessToken, access != nullptr ? access : "vrin-sim-access-token");
    copyText(s.answer.refreshToken, refresh != nullptr ? refresh : "vrin-sim-refresh-token");
    copyText(s.answer.guid, env("ORLIX_VRIN_GUID"));
    const char* delivery = env("ORLIX_VRIN_DELIVERY");
    // Set first, so that an unset or unknown mode ends up as immediate delivery.
    s.delivery = VRINSIM_DELIVER_NOW;
    if (delivery != nullptr && std::strcmp(delivery, "hold") == 0) s.delivery = VRINSIM_DELIVER_HOLD;
    if (delivery != nullptr && std::strcmp(delivery, "never") == 0) s.delivery = VRINSIM_DELIVER_NEVER;
    const char* duplicate = env("ORLIX_VRIN_DUPLICATE");
    s.duplicate = duplicate != nullptr && std::strcmp(duplicate, "1") == 0;
}

// The state under the lock, with the environment's defaults applied on first use.
State& lockedState() {
    State& s = state();
    // Applied once, so that values set by the VRINSim calls are not overwritten by the next call.
    // A later change of the environment is seen only through VRINSim_Reset.
    if (!g_configured) {
        applyEnvironmentLocked(s);
        g_configured = true;
    }
    return s;
}

// The caller holds g_mutex. The count rises even when the entry is not logged: three RunCallback
// turns, the last delivering one answer, log "RunCallback" and "Run(0)" but count 3 and 1.
void recordLocked(State& s, VRINSimCall call, std::string entry) {
    ++s.counts[call];
    if (call == VRINSIM_CALL_RUN_CALLBACK && !s.log.empty() && s.log.back() == entry) {
        // Runs of idle pump turns would drown the log.
    } else if (s.log.size() < kMaxLogEntries) {
        s.log.push_back(std::move(entry));
    }
    // Wakes VRINSim_WaitForCalls, which waits on the counts, so this is needed even when nothing
    // was logged.
    g_changed.notify_all();
}

}  // namespace

VRIN_API bool VRINAPI_Init(bool enable) {
    try {
        std::lock_guard<std::mutex> lock(g_mutex);
        State& s = lockedState();
        recordLocked(s, VRINSIM_CALL_INIT, std::string("Init(") + (enable ? "1" : "0") + ")");
        // A failing Init also clears the flag left by an earlier successful one. Setting a new
        // init result has no effect until this line runs again.
        s.initialised = s.initResult;
        return s.initialised;
    } catch (...) {
        return false;
    }
}

VRIN_API void VRINAPI_SetCallback(VRINCallbackBase* callback) {
    try {
        std::lock_guard<std::mutex> lock(g_mutex);
        State& s = lockedState();
        // The id is read even before a successful Init, so the pointer must be null or point to a
        // live object in either case.
        recordLocked(s, VRINSIM_CALL_SET_CALLBACK,
                     "SetCallback(" + (callback ? std::to_string(callback->callbackId) : std::string("null")) + ")");
        // Without a successful Init the call is counted and logged, but the pointer is not kept.
        if (s.initialised) s.callback = callback;
    } catch (...) {
    }
}

VRIN_API void VRINAPI_GetAuthTokenWithStudio(const StudioAuthParam_t* param, const char* gameId) {
    try {
        // Everything the caller handed over is copied now: the record lives on the caller's stack.
        VRINSimRequest request{};
        request.made = 1;
        request.paramWasNull = param == nullptr ? 1 : 0;
        if (param != nullptr) {
            request.reservedFlag = param->reservedFlag ? 1 : 0;
            request.processId = param->processId;
            copyText(request.appKey, param->appKey);
            copyText(request.secretKey, param->secretKey);
        }
        copyText(request.gameId, gameId);

        std::lock_guard<std::mutex> lock(g_mutex);
        State& s = lockedState();
        s.lastRequest = request;
        // Held answers are queued here too; only the delivery loop keeps them back. A request made
        // before Init is recorded but gets no answer.
        if (s.initialised && s.delivery != VRINSIM_DELIVER_NEVER) {
            const int answers = s.duplicate ? 2 : 1;
            // Copies the answer as it is now, so a later VRINSim_SetAnswer changes only later
            // requests. With duplicates on, the two answers are separate records.
            for (int i = 0; i < answers; ++i) s.pending.push_back(std::make_unique<CBAuthTokenResponse_t>(s.answer));
        }
        // Counted under the lock that stored the request and its answers, so a thread woken by the
        // count finds both in place.
        recordLocked(s, VRINSIM_CALL_GET_AUTH_TOKEN, "GetAuthTokenWithStudio");
    } catch (...) {
    }
}

VRIN_API void VRINAPI_RunCallback() {
    try {
        std::uint64_t generation = 0;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            State& s = lockedState();
            recordLocked(s, VRINSIM_CALL_RUN_CALLBACK, "RunCallback");
            generation = s.generation;
        }
        // One answer at a time, the lock released around each Run: the callback may call the library
        // (a Term inside it drops the rest).
        for (;;) {
            std::unique_ptr<CBAuthTokenResponse_t> answer;
            VRINCallbackBase* callback = nullptr;
            {
                std::lock_guard<std::mutex> lock(g_mutex);
                State& s = lockedState();
                // Everything is checked again on each turn, because Run may have changed it. The
                // generation covers a callback that calls Term, Init and SetCallback and then
                // requests again: the flags look live, but 1 no longer equals the 0 taken at the
                // start. Without a Term or Reset, an answer requested inside Run goes out in this
                // same call.
                if (s.generation != generation || !s.initialised || s.callback == nullptr ||
                    s.delivery != VRINSIM_DELIVER_NOW || s.pending.empty()) {
                    break;
                }
                // Taken off the queue before Run, so a nested VRINAPI_RunCallback gets the next
                // answer and not this one again, and a Term inside Run cannot free the record in
                // use.
                answer = std::move(s.pending.front());
                s.pending.pop_front();
                callback = s.callback;
                recordLocked(s, VRINSIM_CALL_RUN, "Run(" + std::to_string(answer->errorCode) + ")");
            }
            // The callback object must stay alive until Run returns: Term drops the registered
            // pointer but does not wait for a delivery in progress.
            callback->Run(answer.get());
        }
    } catch (...) {
    }
}

// Ends the session only. Settings, counts, log and last request survive, so a following Init
// starts with the same configured answer.
VRIN_API void VRINAPI_Term() {
    try {
        std::lock_guard<std::mutex> lock(g_mutex);
        State& s = lockedState();
        recordLocked(s, VRINSIM_CALL_TERM, "Term");
        s.initialised = false;
        s.callback = nullptr;
        s.pending.clear();
        ++s.generation;
    } catch (...) {
    }
}

VRIN_API void VRINSim_Reset() {
    try {
        std::lock_guard<std::mutex> lock(g_mutex);
        State& s = state();
        // Carried over the assignment below: a fresh State starts at 0, which a delivery loop
        // begun at generation 0 would take for its own.
        const std::uint64_t generation = s.generation + 1;
        s = State{};
        s.generation = generation;
        applyEnvironmentLocked(s);
        // Keeps the next lockedState from applying the environment again over settings made after
        // the reset.
        g_configured = true;
        g_changed.notify_all();
    } catch (...) {
    }
}

VRIN_API void VRINSim_SetInitResult(bool result) {
    try {
        std::lock_guard<std::mutex> lock(g_mutex);
        lockedState().initResult = result;
    } catch (...) {
    }
}

VRIN_API void VRINSim_SetAnswer(std::int32_t errorCode, const char* accessToken, const char* refreshToken,
                                std::int32_t expire, const char* guid) {
    try {
        std::lock_guard<std::mutex> lock(g_mutex);
        State& s = lockedState();
        // Also clears the reserved bytes that an earlier VRINSim_SetRawAnswer may have filled.
        std::memset(&s.answer, 0, sizeof(s.answer));
        s.answer.errorCode = errorCode;
        s.answer.expire = expire;
        copyText(s.answer.accessToken, accessToken);
        copyText(s.answer.refreshToken, refreshToken);
        copyText(s.answer.guid, guid);
    } catch (...) {
    }
}

VRIN_API void VRINSim_SetRawAnswer(const CBAuthTokenResponse_t* record) {
    if (record == nullptr) return;
    try {
        std::lock_guard<std::mutex> lock(g_mutex);
        std::memcpy(&lockedState().answer, record, sizeof(CBAuthTokenResponse_t));
    } catch (...) {
    }
}

VRIN_API void VRINSim_SetDelivery(std::int32_t mode) {
    if (mode < VRINSIM_DELIVER_NOW || mode > VRINSIM_DELIVER_NEVER) return;
    try {
        std::lock_guard<std::mutex> lock(g_mutex);
        lockedState().delivery = mode;
    } catch (...) {
    }
}

VRIN_API void VRINSim_Release() { VRINSim_SetDelivery(VRINSIM_DELIVER_NOW); }

VRIN_API void VRINSim_SetDuplicateAnswer(bool duplicate) {
    try {
        std::lock_guard<std::mutex> lock(g_mutex);
        lockedState().duplicate = duplicate;
    } catch (...) {
    }
}

VRIN_API std::int32_t VRINSim_CallCount(std::int32_t call) {
    // VRINSIM_CALL_COUNT is the array's size and not a call, so it is refused as well.
    if (call < 0 || call >= VRINSIM_CALL_COUNT) return -1;
    try {
        std::lock_guard<std::mutex> lock(g_mutex);
        return lockedState().counts[call];
    } catch (...) {
        return -1;
    }
}

VRIN_API std::int32_t VRINSim_WaitForCalls(std::int32_t call, std::int32_t count, std::int32_t timeoutMs) {
    if (call < 0 || call >= VRINSIM_CALL_COUNT) return 0;
    try {
        std::unique_lock<std::mutex> lock(g_mutex);
        State& s = lockedState();
        // The counts are tested before any waiting, so a number already reached answers at once,
        // even with a zero time-out; a negative one is taken as zero. The reference stays valid
        // while the wait releases the lock, because Reset assigns to the same State. A Reset
        // during the wait starts the count again from zero.
        const bool reached = g_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                                                [&] { return s.counts[call] >= count; });
        return reached ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

VRIN_API std::size_t VRINSim_CallLog(char* buffer, std::size_t size) {
    try {
        std::string text;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            for (const auto& entry : lockedState().log) text += entry + "\n";
        }
        if (buffer != nullptr && size > 0) {
            // "Init(1)" and "Term" make 13 bytes with their line ends; a size of 10 gets 9 of them
            // and a NUL, and the answer is still 13. A caller that asks with a null buffer first
            // needs one byte more than the answer.
            const std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
            std::memcpy(buffer, text.data(), n);
            buffer[n] = '\0';
        }
        return text.size();
    } catch (...) {
        return 0;
    }
}

VRIN_API void VRINSim_LastRequest(VRINSimRequest* out) {
    if (out == nullptr) return;
    try {
        std::lock_guard<std::mutex> lock(g_mutex);
        *out = lockedState().lastRequest;
    } catch (...) {
    }
}

VRIN_API std::int32_t VRINSim_PendingAnswers() {
    try {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Held answers are included; one being delivered has already left the queue.
        return static_cast<std::int32_t>(lockedState().pending.size());
    } catch (...) {
        return -1;
    }
}

VRIN_API std::int32_t VRINSim_CallbackId() {
    try {
        std::lock_guard<std::mutex> lock(g_mutex);
        const State& s = lockedState();
        return s.callback != nullptr ? s.callback->callbackId : -1;
    } catch (...) {
        return -1;
    }
}

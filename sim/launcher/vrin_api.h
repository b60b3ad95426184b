#pragma once
// The launcher client library's C interface (libvrin_api64.so) and the two records it exchanges with
// the SDK. The layouts below are what the launcher library expects; the asserts keep them from
// drifting.
//
// Order of calls: VRINAPI_Init, VRINAPI_SetCallback, then VRINAPI_GetAuthTokenWithStudio while
// VRINAPI_RunCallback keeps being called, and last VRINAPI_Term. Answers reach the registered
// callback only from inside VRINAPI_RunCallback, on the calling thread; never after VRINAPI_Term.
#include <cstddef>
#include <cstdint>

#if defined(VRIN_BUILDING_LIBRARY)
#define VRIN_API extern "C" __attribute__((visibility("default")))
#else
#define VRIN_API extern "C"
#endif

// The callback object the library keeps and calls. `Run` is its only virtual entry: the library
// sees a pointer to a one-entry table followed by `callbackId`. There is deliberately no virtual
// destructor (it would add entries the library does not expect); the owner deletes the object
// through its concrete type, and the protected destructor stops anyone deleting it through the base.
class VRINCallbackBase {
public:
    virtual void Run(void* param) = 0;

    // Which kind of answer the object receives (1: the token answer).
    std::int32_t callbackId = 0;

protected:
    VRINCallbackBase() = default;
    explicit VRINCallbackBase(std::int32_t id) : callbackId(id) {}
    VRINCallbackBase(const VRINCallbackBase&) = delete;
    VRINCallbackBase& operator=(const VRINCallbackBase&) = delete;
    ~VRINCallbackBase() = default;
};

// The table pointer, then the id (padded to the pointer's alignment).
static_assert(sizeof(VRINCallbackBase) == 16, "VRINCallbackBase: table pointer + 32-bit id");
static_assert(alignof(VRINCallbackBase) == 8, "VRINCallbackBase: pointer alignment");

// Calls a member function of T with the answer record. The handler must not throw: nothing may
// unwind into the launcher library, so Run stops whatever gets through.
template <class T, class P>
class VRINCallback final : public VRINCallbackBase {
public:
    using Handler = void (T::*)(P*);

    VRINCallback(std::int32_t id, Handler handler, T* object) noexcept
        : VRINCallbackBase(id), handler_(handler), object_(object) {}
    ~VRINCallback() = default;

    void Run(void* param) override {
        try {
            if (object_ != nullptr && handler_ != nullptr) (object_->*handler_)(static_cast<P*>(param));
        } catch (...) {
        }
    }

private:
    Handler handler_;
    T* object_;
};

// The token request: the game's keys and process. Lives on the caller's stack; the library reads it
// during the call only.
struct StudioAuthParam_t {
    const char* appKey;     // NUL-terminated UTF-8
    const char* secretKey;  // NUL-terminated UTF-8
    bool reservedFlag;      // always false
    std::int32_t processId;
};
static_assert(sizeof(StudioAuthParam_t) == 24, "StudioAuthParam_t size");
static_assert(offsetof(StudioAuthParam_t, appKey) == 0, "StudioAuthParam_t::appKey");
static_assert(offsetof(StudioAuthParam_t, secretKey) == 8, "StudioAuthParam_t::secretKey");
static_assert(offsetof(StudioAuthParam_t, reservedFlag) == 16, "StudioAuthParam_t::reservedFlag");
static_assert(offsetof(StudioAuthParam_t, processId) == 20, "StudioAuthParam_t::processId");

// The token answer handed to the callback; owned by the library and valid during the call only.
// The texts are NUL-terminated unless they fill their whole field.
inline constexpr std::size_t kVrinTokenSize = 1024;
inline constexpr std::size_t kVrinGuidSize = 128;
struct CBAuthTokenResponse_t {
    std::int32_t reserved0;
    char accessToken[kVrinTokenSize];
    char refreshToken[kVrinTokenSize];
    std::int32_t expire;     // lifetime in seconds
    std::int32_t errorCode;  // 0: the launcher granted the token
    unsigned char reserved1[2049];
    char guid[kVrinGuidSize];  // empty for an origin token
};
static_assert(offsetof(CBAuthTokenResponse_t, accessToken) == 4, "CBAuthTokenResponse_t::accessToken");
static_assert(offsetof(CBAuthTokenResponse_t, refreshToken) == 1028, "CBAuthTokenResponse_t::refreshToken");
static_assert(offsetof(CBAuthTokenResponse_t, expire) == 2052, "CBAuthTokenResponse_t::expire");
static_assert(offsetof(CBAuthTokenResponse_t, errorCode) == 2056, "CBAuthTokenResponse_t::errorCode");
static_assert(offsetof(CBAuthTokenResponse_t, reserved1) == 2060, "CBAuthTokenResponse_t::reserved1");
static_assert(offsetof(CBAuthTokenResponse_t, guid) == 4109, "CBAuthTokenResponse_t::guid");
static_assert(sizeof(CBAuthTokenResponse_t) == 4240, "CBAuthTokenResponse_t size");

// true: ready for the calls below; false: only VRINAPI_Term may follow.
VRIN_API bool VRINAPI_Init(bool enable);
// Keeps the pointer (not owned) until VRINAPI_Term.
VRIN_API void VRINAPI_SetCallback(VRINCallbackBase* callback);
// Starts the token request and returns at once; the answer comes once, through the callback.
VRIN_API void VRINAPI_GetAuthTokenWithStudio(const StudioAuthParam_t* param, const char* gameId);
// Delivers pending answers on the calling thread before it returns.
VRIN_API void VRINAPI_RunCallback();
// Ends the library's work: pending answers and the callback are dropped.
VRIN_API void VRINAPI_Term();

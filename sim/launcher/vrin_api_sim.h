#pragma once
/*
 * Test control of the stand-in launcher library (not part of the launcher library's interface; the
 * SDK never calls it). Tests link the same libvrin_api64.so as the SDK, so they steer the instance
 * the SDK talks to.
 *
 * Defaults, read from the environment when the library is first used and by VRINSim_Reset, for
 * programs that do not link this interface (the demo, black-box runs):
 *   ORLIX_VRIN_INIT_RESULT    "0": VRINAPI_Init answers false; anything else (or unset): true
 *   ORLIX_VRIN_ERROR_CODE     the answer's errorCode (decimal); default 0
 *   ORLIX_VRIN_ACCESS_TOKEN   the answer's access token; default "vrin-sim-access-token"
 *   ORLIX_VRIN_REFRESH_TOKEN  the answer's refresh token; default "vrin-sim-refresh-token"
 *   ORLIX_VRIN_EXPIRE         the answer's lifetime in seconds (decimal); default 3600
 *   ORLIX_VRIN_GUID           the answer's guid; default "" (an origin token)
 *   ORLIX_VRIN_DELIVERY       "now" (default), "hold" or "never"
 *   ORLIX_VRIN_DUPLICATE      "1": every request is answered twice
 * Texts longer than their field are cut to fit (with a NUL); a malformed number keeps the default.
 */
#include <cstddef>
#include <cstdint>

#include "sim/launcher/vrin_api.h"

/* The library's calls, for VRINSim_CallCount and VRINSim_WaitForCalls. */
enum VRINSimCall : std::int32_t {
    VRINSIM_CALL_INIT = 0,
    VRINSIM_CALL_SET_CALLBACK = 1,
    VRINSIM_CALL_GET_AUTH_TOKEN = 2,
    VRINSIM_CALL_RUN_CALLBACK = 3,
    VRINSIM_CALL_TERM = 4,
    VRINSIM_CALL_RUN = 5, /* answers delivered to the callback's Run */
    VRINSIM_CALL_COUNT = 6
};

/* When queued answers reach the callback. */
enum VRINSimDelivery : std::int32_t {
    VRINSIM_DELIVER_NOW = 0,   /* at the next VRINAPI_RunCallback */
    VRINSIM_DELIVER_HOLD = 1,  /* queued, but kept until VRINSim_Release */
    VRINSIM_DELIVER_NEVER = 2  /* requests are recorded and never answered */
};

/* The last token request as the library saw it during the call. */
struct VRINSimRequest {
    std::int32_t made;          /* 0 until a request was recorded */
    std::int32_t paramWasNull;  /* the record pointer was null (nothing else is filled) */
    std::int32_t reservedFlag;
    std::int32_t processId;
    char appKey[256];
    char secretKey[256];
    char gameId[256];
};

/* Back to a freshly loaded library with the environment's defaults: not initialised, no callback,
 * no answers, counts and log empty. */
VRIN_API void VRINSim_Reset();

/* What VRINAPI_Init answers. */
VRIN_API void VRINSim_SetInitResult(bool result);

/* The answer every later request gets. Null texts count as empty; texts are cut to their field. */
VRIN_API void VRINSim_SetAnswer(std::int32_t errorCode, const char* accessToken, const char* refreshToken,
                                std::int32_t expire, const char* guid);

/* The answer as a whole record, byte for byte (for texts that fill their field without a NUL). */
VRIN_API void VRINSim_SetRawAnswer(const CBAuthTokenResponse_t* record);

/* When answers are delivered (VRINSimDelivery). Switching to NOW delivers held answers at the next
 * VRINAPI_RunCallback. */
VRIN_API void VRINSim_SetDelivery(std::int32_t mode);
/* Lets held answers go: the same as VRINSim_SetDelivery(VRINSIM_DELIVER_NOW). */
VRIN_API void VRINSim_Release();

/* Whether each request is answered twice. */
VRIN_API void VRINSim_SetDuplicateAnswer(bool duplicate);

/* How often a call was made since the last reset (VRINSimCall); -1 for an unknown call. */
VRIN_API std::int32_t VRINSim_CallCount(std::int32_t call);

/* Waits until the call was made at least `count` times; 1 when it was, 0 when timeoutMs ran out. */
VRIN_API std::int32_t VRINSim_WaitForCalls(std::int32_t call, std::int32_t count, std::int32_t timeoutMs);

/* The calls in order, one per line ("Init(1)", "SetCallback(1)", "GetAuthTokenWithStudio",
 * "RunCallback", "Run(0)", "Term"); runs of RunCallback that delivered nothing appear once. Keys
 * and tokens never appear. Writes at most size - 1 bytes and a NUL; answers the full length. */
VRIN_API std::size_t VRINSim_CallLog(char* buffer, std::size_t size);

/* Copies the last token request into *out. */
VRIN_API void VRINSim_LastRequest(VRINSimRequest* out);

/* Answers queued and not yet delivered. */
VRIN_API std::int32_t VRINSim_PendingAnswers();

/* The registered callback's callbackId; -1 while none is registered. */
VRIN_API std::int32_t VRINSim_CallbackId();

#pragma once
// Fixed texts that travel with result codes: the error_func names of the function types (carried by
// the remote event "pcsdk.onerror") and the OrlixPCError.message texts. Every text is a static text of
// the library, valid for its whole life, so a pointer may be handed to the game as it is.
#include <string_view>

namespace sdk {

// The error_func name of an ApiFunctionType value ("ORLIX_PC_GET_STAT" for 4); "" for any other value.
const char* functionTypeName(int functionType) noexcept;

// The OrlixPCError.message of a code that reaches OnError with a fixed text ("Stats call api http(s)
// error" for 255). A code with two texts answers its usual one (54: the request text; 155, 158, 159:
// the error answer); the other is in resultText below. "" for a code without a text (900 included:
// see restExceptionMessage).
const char* resultMessage(int result) noexcept;

// The OrlixPCError.message of an unexpected exception (900) in a REST class's response handler: the
// class name followed by " exception" ("StatsRest exception"). An unknown name answers "exception".
const char* restExceptionMessage(std::string_view restClassName) noexcept;

namespace resultText {
inline constexpr const char* serverConfigRequestFail = "Get Server Config is fail(request)";
inline constexpr const char* serverConfigResponseFail = "Get Server Config is fail(response)";
inline constexpr const char* launcherTokenError = "vrin_api return error";
inline constexpr const char* commandTaskTokenError = "commandTask return error";
inline constexpr const char* envTaskTokenError = "envtask return error";
inline constexpr const char* internalTokenNull = "internal token is nullptr";
// The steps of the network part of initialisation (function type 0).
inline constexpr const char* initTokenFail = "Fail to get token";
inline constexpr const char* trustStoreFail = "The trust store is not a readable file";
inline constexpr const char* initKvrFail = "Fail to get kvr info from api";
inline constexpr const char* initMemberFail = "Fail to get member from api";
// An unexpected exception ended the network part of initialisation (900).
inline constexpr const char* unexpectedException = "unexpected exception";
}  // namespace resultText

}  // namespace sdk

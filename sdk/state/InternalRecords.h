#pragma once
// The plain records through which the core, the token tasks, the report task and the REST clients
// share what the library knows about the signed-in user and the running game. The core makes one of
// each per initialisation and publishes it through its Provider slot inside a Guarded<T>
// (sdk/state/Provider.h), so every read and write of a record goes through the record's lock.
//
// Narrow texts are UTF-8; wide texts are wchar_t.
#include <cstdint>
#include <string>
#include <vector>

namespace sdk {

// The current sign-in.
struct InternalToken {
    std::string accessToken;
    std::string refreshToken;
    // The launcher's code delivered with the initial token; 0 means usable.
    std::int32_t errorCode = 0;
    // Lifetime of the access token in seconds.
    std::int32_t expire = 0;
    // HTTP status or service code of the last failed renewal; 0 after a successful renewal and
    // whenever the launcher delivers a token. The renewal chooses between a scheduled renewal and a
    // retry by it.
    std::int32_t externalError = 0;
};

// The signed-in user.
struct InternalUserInfo {
    // Unsigned, as the service and the public records have it: a number above 2^63 stays itself.
    std::uint64_t memberNo = 0;
    std::wstring nickname;
    // When not empty, the user number in requests and popup keys is this text read as an unsigned
    // decimal number; otherwise memberNo.
    std::string guid;
    std::int32_t accountType = 0;
    // External error of the last failed member fetch (or play-time report).
    std::int32_t externalError = 0;
};

// The policy totals. A successful fetch overwrites the first six fields and leaves externalError.
struct InternalKvrInfo {
    bool isDefault = false;
    std::string nation;
    std::string regulation;
    std::string timeZone;
    std::int32_t utcOffset = 0;
    std::string lang;
    std::int32_t externalError = 0;
};

// The running game.
struct InternalGameProfile {
    std::string gameId;
    std::int32_t gameNo = 0;
    std::string cafeKey;
    std::string worldId;
    std::int64_t characterNo = 0;
    std::string marketGameId;
    // Seconds between play-time reports, before a failed report is retried, between heartbeats.
    std::int32_t playtimeInterval = 1800;
    std::int32_t playtimeRetryInterval = 300;
    std::int32_t heartbeatInterval = 300;
};

// The shutdown policy. Nothing writes the two message fields: the notices take their texts from the
// language resource (keys "shutdown_alert_message" and "shutdown_message").
struct InternalShutdownInfo {
    // Set when the core is made: true exactly when the game's callback table has OnShutdown.
    bool needShutdownCheck = false;
    bool shutdownUser = false;
    std::int64_t shutdownTime = 0;
    std::int64_t currentTime = 0;
    std::wstring shutdownAlertMessage;
    std::wstring shutdownMessage;
    // Minutes before the shutdown at which notices are due.
    std::vector<std::int32_t> vecInadvanceMinutes;
    std::int32_t exposureTimeInSec = 0;
    std::int32_t externalError = 0;
};

// The trace ids.
struct InternalTrace {
    // A new record carries a new UUID text; it is also the request header "transaction-id".
    InternalTrace();

    std::string transactionId;
    // From the launcher data; empty until a token task copies them.
    std::string refSessionId;
    std::string uuid;
    std::string serviceProtocol;
    std::string refSourceType;
};

// The current language.
struct InternalLanguage {
    // A new record holds the operating system's language, stored through set().
    InternalLanguage();

    // Stores the code lower-cased byte by byte.
    void set(std::string code);

    std::string languageCode;
};

// The external error of the last failed product request; a later success does not clear it.
struct InternalError {
    std::int32_t externalError = 0;
};

}  // namespace sdk

#pragma once
// Where remote events go before a server configuration names the log service (the events of
// OrlixPC_Init itself): the build's log host (ORLIX_LOG_HOST in the CMake cache), or the environment
// variable ORLIX_LOG_HOST when it holds a value, read once as the library loads. A developer's
// simulated platform names its own log service there, so a session against it reaches no host the
// build named. The value must be an http or https URL of a host: a scheme, a host name or address and
// at most a port and a closing '/'; no user information, path, query or fragment. A value that is
// not is ignored (the build's host is used) and the log says why, without the value.
#include <cstddef>
#include <string>

namespace sdk {

class LogHostSetting {
public:
    static constexpr const char* kVariable = "ORLIX_LOG_HOST";
    static constexpr std::size_t kMostCharacters = 300;
    // The log service's path on its host, whichever host is chosen.
    static constexpr const char* kLogPath = "/std_orlix";

    // The log endpoint for the build's host and the variable's value (null: not set), and why a value
    // was refused (empty when it was taken or there was none).
    struct Choice {
        std::string endpoint;
        bool fromEnvironment = false;
        std::string refusal;
    };
    static Choice choose(const std::string& builtInEndpoint, const char* value);

    // "<scheme>://<host>[:<port>]/std_orlix" for a value that is a URL of a host; else empty, with
    // why in refusal.
    static std::string endpointOf(const std::string& value, std::string& refusal);

    // Reads the variable the first time and keeps the choice for the process; answers the endpoint to
    // use (the kept one on later calls). When the choice cannot be made, the built-in endpoint.
    static std::string atLoad(const std::string& builtInEndpoint);

    // One log line about the kept choice (for each session's log): a refused value as a warning, else
    // where the first events go, at info.
    static void logChoice() noexcept;
};

}  // namespace sdk

/*
 * Feeds the launcher-data task from environment variables. Init walks the protocol keys by index,
 * looks each name up as a variable and stores what it finds; becomeReady then opens the inherited
 * GetToken and InitCallAccessToken, which do the rest from protocol. isValid tells whether this
 * source applies.
 */
#include "sdk/signin/EnvTask.h"

#include <exception>
#include <string>

#include "OrlixPCSDK.h"
#include "sdk/log/Log.h"
#include "sdk/events/OrlixLogFeed.h"
#include "sdk/base/Utf8.h"
#include "sdk/platform/Process.h"

namespace sdk {

EnvTask::EnvTask()
    : LauncherDataTask(Flavour{ORLIX_PC_RESULT_ENVIRONMENT_DATA_MISSING,
                               TokenErrorTexts{ORLIX_PC_RESULT_ENVIRONMENT_TOKEN_ERROR, "envtask return error",
                                               "env token callback return fail.",
                                               "command token callback has pushed in queue."}},
                       RenewalSettings{ORLIX_PC_RESULT_ENVIRONMENT_TOKEN_ERROR, ClientIdRule::marketGameIdFirst}) {}

int EnvTask::Init() {
    try {
        LOG_INFO << "Launcher data from env";
        setRemoteFeedField(OrlixLogFeed::protocol_type, "env");
        for (int index = 0; index < Protocol::keyCount; ++index) {
            const std::wstring& name = protocol.name(index);
            // The environment bounds a value's length; invalid UTF-8 becomes U+FFFD.
            const auto value = platform::environmentVariable(Util::toUtf8Lossy(name));
            if (!value) {
                // Severity none: written whatever the log level.
                LOG_NONE << name << ": " << "field not found" << ", size : " << 0;
                continue;
            }
            protocol.setValue(index, Util::fromUtf8(*value));
        }
        // Reached even when no variable was found: the keys then hold their defaults, and the
        // parse in InitCallAccessToken decides whether those will do.
        becomeReady();
        protocol.debugLog();
    } catch (const std::exception& e) {
        LOG_ERROR << "    EnvTask::Init exception occurred : " << e.what();
    } catch (...) {
        LOG_ERROR << "    EnvTask::Init exception occurred";
    }
    return 0;
}

int EnvTask::UnInit() {
    // There is no readiness test, so this answers 0 even before Init. The stop is final: a later
    // Init sets ready, but GetToken and InitCallAccessToken still answer 100.
    stop();
    return 0;
}

bool EnvTask::isValid() {
    try {
        return isEnvironmentLauncherData();
    } catch (...) {
        LOG_ERROR << "    environment could not be read";
        return false;
    }
}

std::shared_ptr<EnvTask> makeEnvTask() { return std::make_shared<EnvTask>(); }

}  // namespace sdk

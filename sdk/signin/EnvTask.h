#pragma once
// The token task fed by launcher data in environment variables, one variable per key name (the
// launcher sets "OrlixLauncherData" to "FromEnvironment" to choose it). Otherwise CommandTask's twin.
#include <memory>

#include "sdk/signin/CommandTask.h"

namespace sdk {

class EnvTask final : public LauncherDataTask {
public:
    EnvTask();

    // Reads one environment variable per key; a missing one keeps the key's default. Answers 0.
    int Init() override;
    // Stops the renewal; answers 0.
    int UnInit() override;

    // True when "OrlixLauncherData" holds exactly "FromEnvironment".
    static bool isValid();
};

std::shared_ptr<EnvTask> makeEnvTask();

}  // namespace sdk

#pragma once
// The two token tasks fed by launcher data: the command line (CommandTask) and the environment
// (EnvTask, sdk/signin/EnvTask.h). Both read the launcher data into their Protocol record in Init,
// copy it into the records of their core when the initialisation thread asks for the token, start
// the token's renewal, and answer the game's token requests through the callback queue.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "sdk/signin/Protocol.h"
#include "sdk/signin/TokenSource.h"
#include "sdk/signin/TokenTask.h"

namespace sdk {

class LauncherDataTask : public TokenTask {
public:
    ~LauncherDataTask() override;

    // 100 before Init and after UnInit; else queues OnToken, or OnError when the token record is
    // missing or carries a non-zero errorCode, and answers 0.
    int GetToken() override;

    // 156/157 before Init and when a launcher number does not convert (nothing is written then);
    // 100 after UnInit; else copies the launcher data into the token, user, game-profile and trace
    // records, starts renewal when the token's errorCode is 0, and answers 0.
    int InitCallAccessToken() override;

    // Answers true when it queued the token callback.
    bool _MakeCallbackInQueue();

    bool isReady() const noexcept { return ready.load(); }
    const Protocol& getProtocol() const noexcept { return protocol; }

protected:
    struct Flavour {
        std::int32_t notReadyResult;  // 156 command line, 157 environment
        TokenErrorTexts errorTexts;   // 158 / 159
    };
    LauncherDataTask(const Flavour& flavour, RenewalSettings settings);

    // Called by Init once the launcher data is in `protocol`: keeps the core's records, sets ready.
    void becomeReady();
    // Stops the renewal for good and refuses further work.
    void stop() noexcept;
    bool isStopped() const noexcept { return stopped.load(); }

    Protocol protocol;

private:
    // The records of the core this task was initialised with.
    TokenTaskRecords records() const;

    const Flavour flavour;
    std::atomic<bool> ready{false};
    std::atomic<bool> stopped{false};
    mutable std::mutex traceMutex_;
    // Kept beside the renewal's session, which holds the other records.
    Shared<InternalTrace> trace;
};

class CommandTask final : public LauncherDataTask {
public:
    CommandTask();

    // Reads the launcher data found on the command line; answers 0.
    int Init() override;
    // 100 before Init; else stops the renewal and answers 0.
    int UnInit() override;

    // True when an argument of the process's command line carries launcher data; stores its text
    // as the process-wide command-line protocol text.
    static bool isValid();
};

std::shared_ptr<CommandTask> makeCommandTask();

}  // namespace sdk

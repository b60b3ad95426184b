#pragma once
// The token task that asks the platform launcher through its client library (vrin_api64) when the
// game was started without launcher data. The library answers only from inside VRINAPI_RunCallback,
// which this task calls on every callback turn of the game's thread; the initialisation thread waits
// in InitCallAccessToken until that answer has been taken (or the task is un-initialised).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "sim/launcher/vrin_api.h"
#include "sdk/signin/TokenSource.h"
#include "sdk/signin/TokenTask.h"

namespace sdk {

class VRINAPITask final : public TokenTask {
public:
    VRINAPITask();
    // Calls VRINAPI_Term when UnInit did not, before the callback object goes; wakes a waiting
    // InitCallAccessToken (which then answers 100).
    ~VRINAPITask() override;

    // 0, or 150 when the launcher library did not initialise (it is terminated at once).
    int Init() override;
    // 100 when the library is not initialised or already terminated; else terminates it, stops the
    // renewal, wakes the wait for the launcher's answer and answers 0.
    int UnInit() override;
    // 100 when not initialised or after UnInit (the library is not called); else lets the library
    // deliver its answers on this thread and answers 0.
    int RunCallback() override;
    // 100 when not initialised or after UnInit; otherwise asks the launcher for the token once and
    // waits until the answer was taken: 0, or 155 when the launcher answered with an error code. A
    // wait ended by UnInit or by the task's destruction answers 100.
    int InitCallAccessToken() override;
    // The launcher's error code in the token record; 0 without a record.
    int GetExternalError() override;
    // 100 when not initialised or after UnInit; else queues OnToken (or OnError) and answers 0.
    int GetToken() override;

    // The launcher's token answer, inside VRINAPI_RunCallback. Taken once; a later answer is logged
    // and ignored. Nothing escapes into the library.
    void _OnGetAccessToken(CBAuthTokenResponse_t* response);
    // Answers true when it queued the token callback.
    bool _MakeCallbackInQueue();

    using Callback = VRINCallback<VRINAPITask, CBAuthTokenResponse_t>;

private:
    // The hand-over between the launcher's answer (game's thread) and the waiting initialisation
    // thread. Held shared by the waiter, so a wake by destruction never leaves it on freed memory.
    struct AnswerGate {
        std::mutex mutex;
        std::condition_variable changed;
        bool requested = false;  // the token request was sent
        bool taken = false;      // an answer arrived (later ones are ignored)
        bool answered = false;   // the answer's values are in the records
        bool failed = false;     // taking the answer failed; the token step fails
        bool closed = false;     // UnInit or destruction ended the wait
        std::int32_t errorCode = 0;  // the taken answer's errorCode
    };

    void closeGate() noexcept;
    void terminateLibrary() noexcept;
    TokenTaskRecords currentRecords() const;

    std::atomic<bool> initialised{false};
    std::atomic<bool> unInitialised{false};
    std::atomic<bool> terminated{false};
    // Serialises the token request with VRINAPI_Term (UnInit on the game's thread may race the
    // initialisation thread's request).
    std::mutex libraryMutex_;
    std::unique_ptr<Callback> callback;
    const std::shared_ptr<AnswerGate> gate;
};

std::shared_ptr<VRINAPITask> makeVRINAPITask();

}  // namespace sdk

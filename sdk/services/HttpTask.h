#pragma once
// The task through which every service request of the game passes. A method stores an error and a
// success closure in the service, sends the request with the current access token and returns 0.
// When the answer has been handled (on an HTTP worker thread), one closure runs: a success sends its
// remote event and then queues a job that hands the result to the game's callback; a failure queues
// an OnError job and then sends "pcsdk.onerror". The jobs run inside OrlixPC_RunCallback on the
// game's thread and free the result after the game's callback has returned; a job discarded unrun
// (OrlixPC_UnInit) frees it without calling the game.
//
// Each request is tied to the callback queue of the core that was current when it was sent. An answer
// that arrives once that queue is gone (the core was shut down) is dropped: no job, no event.
#include <cstdint>
#include <memory>
#include <string>

#include "OrlixPCSDK.h"
#include "sdk/core/CallbackQueue.h"
#include "sdk/signin/Task.h"

namespace sdk {

class StatsService;
class AchievementService;
class LeaderboardService;
class GlobalDomainService;
class MemberService;
class ShutdownService;
class PopupService;
class AuthService;
class CustomLogService;
class BillingService;

class HttpTask : public Task {
public:
    HttpTask(std::shared_ptr<StatsService> statsService, std::shared_ptr<AchievementService> achievementService,
             std::shared_ptr<LeaderboardService> leaderboardService,
             std::shared_ptr<GlobalDomainService> globalDomainService, std::shared_ptr<MemberService> memberService,
             std::shared_ptr<ShutdownService> shutdownService, std::shared_ptr<PopupService> popupService,
             std::shared_ptr<AuthService> authService, std::shared_ptr<CustomLogService> customLogService,
             std::shared_ptr<BillingService> billingService);
    ~HttpTask() override;

    // Nothing to start, nothing to stop (requests in flight are left to finish), nothing to do on the
    // game's thread: all three answer 0.
    int Init() override;
    int UnInit() override;
    int RunCallback() override;

    // OnGetStat with the stat, or OnError with function type 4. Answers 0 once the request is sent; a
    // URL the transport rejects throws. 252 when the task holds no stats service.
    int GetStat(const std::string& host, const std::string& gameId, std::uint64_t userNo, const std::string& statId);
    // OnSetStat with the stored value, or OnError with function type 5; otherwise as GetStat.
    int SetStat(const std::string& host, const std::string& gameId, std::uint64_t userNo, const std::string& statId,
                std::int32_t value);

    // The job every error closure queues: calls OnError with its copy of the record (whose message is a
    // static text: nothing to free).
    static QueuedCallback invokeOnError(const OrlixPCError& error);

private:
    std::shared_ptr<StatsService> statsService;
    std::shared_ptr<AchievementService> achievementService;
    std::shared_ptr<LeaderboardService> leaderboardService;
    std::shared_ptr<GlobalDomainService> globalDomainService;
    std::shared_ptr<MemberService> memberService;
    std::shared_ptr<ShutdownService> shutdownService;
    std::shared_ptr<PopupService> popupService;
    std::shared_ptr<AuthService> authService;
    std::shared_ptr<CustomLogService> customLogService;
    std::shared_ptr<BillingService> billingService;
};

}  // namespace sdk

#include "sdk/services/HttpTask.h"

#include <map>
#include <utility>

#include "sdk/foundation/InternalRecords.h"
#include "sdk/foundation/Log.h"
#include "sdk/foundation/Provider.h"
#include "sdk/foundation/RemoteLogService.h"
#include "sdk/services/AchievementService.h"
#include "sdk/services/BillingService.h"
#include "sdk/services/CustomLogService.h"
#include "sdk/services/GlobalDomainService.h"
#include "sdk/services/LeaderboardService.h"
#include "sdk/services/MemberService.h"
#include "sdk/services/PopupService.h"
#include "sdk/services/ShutdownService.h"
#include "sdk/services/StatsService.h"

namespace sdk {
namespace {

// The queue of the core that is current now. Held weakly by the request's closures: a late answer
// must neither keep a shut-down core's queue alive nor reach the queue of a core made after it.
std::weak_ptr<CallbackQueue> currentQueue() { return Provider<CallbackQueue>::get(); }

std::string currentAccessToken() {
    const auto token = Provider<InternalToken>::get();
    if (!token) return std::string();
    return token->read([](const InternalToken& t) { return t.accessToken; });
}

// A remote event never changes what the game receives: nothing it does may escape.
void sendRemoteEvent(const std::string& type, const std::map<std::string, std::string>& params) noexcept {
    try {
        if (const auto remote = Provider<RemoteLogService>::get()) remote->SendLog(type, params);
    } catch (...) {
    }
}

ErrorClosure makeErrorClosure(std::weak_ptr<CallbackQueue> queue, const char* errorFunc) {
    return [queue = std::move(queue), errorFunc](OrlixPCError error) {
        const auto target = queue.lock();
        if (!target) {
            LOG_DEBUG << "    " << errorFunc << " error dropped: the library was shut down";
            return;
        }
        // Queued before the event is sent: the game learns of the failure even when the post fails.
        target->push(HttpTask::invokeOnError(error));
        sendRemoteEvent("pcsdk.onerror", {{"error_type", std::to_string(error.result)},
                                          {"error_func", errorFunc},
                                          {"error_msg", error.message ? error.message : ""},
                                          {"error_external", std::to_string(error.externalError)}});
    };
}

// The success closure of a method whose result is one owned record: sends the event, then queues a
// job that hands the record to the game (deliver) and frees it when the job goes.
template <class Result, class Deliver>
std::function<void(bool, Result)> makeSuccessClosure(std::weak_ptr<CallbackQueue> queue, const char* event,
                                                     const char* method, Deliver deliver) {
    return [queue = std::move(queue), event, method, deliver](bool, Result result) {
        const auto target = queue.lock();
        if (!target) {
            LOG_DEBUG << "    " << method << " answer dropped: the library was shut down";
            return;
        }
        sendRemoteEvent(event, {});
        target->push([deliver, result = std::move(result)](OrlixPCCallback callbacks) {
            deliver(callbacks, result.get());
        });
        LOG_DEBUG << "    " << method << " callback push queue";
    };
}

}  // namespace

HttpTask::HttpTask(std::shared_ptr<StatsService> statsService, std::shared_ptr<AchievementService> achievementService,
                   std::shared_ptr<LeaderboardService> leaderboardService,
                   std::shared_ptr<GlobalDomainService> globalDomainService,
                   std::shared_ptr<MemberService> memberService, std::shared_ptr<ShutdownService> shutdownService,
                   std::shared_ptr<PopupService> popupService, std::shared_ptr<AuthService> authService,
                   std::shared_ptr<CustomLogService> customLogService,
                   std::shared_ptr<BillingService> billingService)
    : statsService(std::move(statsService)),
      achievementService(std::move(achievementService)),
      leaderboardService(std::move(leaderboardService)),
      globalDomainService(std::move(globalDomainService)),
      memberService(std::move(memberService)),
      shutdownService(std::move(shutdownService)),
      popupService(std::move(popupService)),
      authService(std::move(authService)),
      customLogService(std::move(customLogService)),
      billingService(std::move(billingService)) {}

// The members go in reverse order of the list.
HttpTask::~HttpTask() = default;

int HttpTask::Init() { return 0; }
int HttpTask::UnInit() { return 0; }
int HttpTask::RunCallback() { return 0; }

QueuedCallback HttpTask::invokeOnError(const OrlixPCError& error) {
    return [error](OrlixPCCallback callbacks) {
        if (callbacks.OnError) callbacks.OnError(error);
    };
}

int HttpTask::GetStat(const std::string& host, const std::string& gameId, std::uint64_t userNo,
                      const std::string& statId) {
    if (!statsService) {
        LOG_ERROR << "    stats service is missing";
        return ORLIX_PC_RESULT_STAT_TASK_MISSING;
    }
    const auto queue = currentQueue();
    statsService->errorCallback.set(makeErrorClosure(queue, "ORLIX_PC_GET_STAT"));
    statsService->getStatCallback.set(makeSuccessClosure<StatResult>(
        queue, "pcsdk.onstat", "GetStat", [](const OrlixPCCallback& callbacks, const OrlixPCStat& stat) {
            if (callbacks.OnGetStat) callbacks.OnGetStat(stat);
        }));
    statsService->GetStat(host, gameId, userNo, statId, currentAccessToken());
    return 0;
}

int HttpTask::SetStat(const std::string& host, const std::string& gameId, std::uint64_t userNo,
                      const std::string& statId, std::int32_t value) {
    if (!statsService) {
        LOG_ERROR << "    stats service is missing";
        return ORLIX_PC_RESULT_STAT_TASK_MISSING;
    }
    const auto queue = currentQueue();
    statsService->errorCallback.set(makeErrorClosure(queue, "ORLIX_PC_SET_STAT"));
    statsService->setStatCallback.set(makeSuccessClosure<StatValueResult>(
        queue, "pcsdk.onsetstat", "SetStat", [](const OrlixPCCallback& callbacks, const OrlixPCStatValue& value) {
            if (callbacks.OnSetStat) callbacks.OnSetStat(value);
        }));
    statsService->SetStat(host, gameId, userNo, statId, value, currentAccessToken());
    return 0;
}

}  // namespace sdk

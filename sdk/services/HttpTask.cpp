#include "sdk/services/HttpTask.h"

#include <cstdlib>
#include <map>
#include <utility>

#include "sdk/state/InternalRecords.h"
#include "sdk/log/Log.h"
#include "sdk/state/Provider.h"
#include "sdk/events/RemoteLogService.h"
#include "sdk/clients/AchievementService.h"
#include "sdk/clients/BillingService.h"
#include "sdk/clients/CustomLogService.h"
#include "sdk/clients/GlobalDomainService.h"
#include "sdk/clients/LeaderboardService.h"
#include "sdk/clients/MemberService.h"
#include "sdk/clients/PopupService.h"
#include "sdk/clients/ShutdownService.h"
#include "sdk/services/HttpTaskSupport.h"
#include "sdk/http/RecordText.h"
#include "sdk/http/Restful.h"
#include "sdk/clients/StatsService.h"

namespace sdk {
namespace {

// The success closure of a method whose result is one owned holder: sends the event, then queues a
// job that hands the result to the game (deliver) and frees it when the job goes. Event and push are
// one step with respect to UnInit: a result the game will never see is not announced.
template <class Result, class Deliver>
std::function<void(bool, Result)> makeSuccessClosure(std::weak_ptr<CallbackQueue> queue, const char* event,
                                                     const char* method, Deliver deliver) {
    return [queue = std::move(queue), event, method, deliver](bool, Result result) {
        const auto target = queue.lock();
        if (!target) {
            LOG_DEBUG << "    " << method << " answer dropped: the library was shut down";
            return;
        }
        const bool queued = target->pushAnnounced(
            [deliver, result = std::move(result)](OrlixPCCallback callbacks) { deliver(callbacks, result.get()); },
            [event] { sendRemoteEvent(event, {}); });
        if (!queued) {
            LOG_DEBUG << "    " << method << " answer dropped: the library was shut down";
            return;
        }
        LOG_DEBUG << "    " << method << " callback push queue";
    };
}

// Hands the making of a game's request to the transport's thread (Restful::requestLater): the export
// pays for copying the request's texts and one hand-over, not for its URL, headers and closures, and
// the game's frame keeps its caches. send(queue, onError) calls the service there. Should send throw
// there (an API host the transport refuses), the game hears of it through onError, as the library's
// own failure. send owns its texts (moved in, not copied from a const reference, which would make
// every move of the closure a copy), and the job fits inside the transport's job, so that handing it
// over allocates nothing.
//
// A request whose URL the service found refused (refusesUrl, asked before its texts moved into send)
// is made here instead, on the calling thread: the refusal (the client's, for an id that cannot stand
// as one path segment, or the transport's) then leaves the export as its answer (900, the refusal's
// text in the fail event), and no closure is called.
template <class Send>
void sendLater(bool urlRefused, const char* errorFunc, int functionType, Send send) {
    if (urlRefused) {
        const std::weak_ptr<CallbackQueue> queue = taskSupport::currentQueue();
        send(queue, taskSupport::makeErrorClosure(queue, errorFunc));
        return;
    }
    auto job = [queue = taskSupport::currentQueue(), errorFunc, functionType, send = std::move(send)] {
        const ErrorClosure onError = taskSupport::makeErrorClosure(queue, errorFunc);
        try {
            send(queue, onError);
            return;
        } catch (const std::exception& e) {
            LOG_ERROR << "    " << errorFunc << " request not made: " << e.what();
        } catch (...) {
            LOG_ERROR << "    " << errorFunc << " request not made";
        }
        onError(OrlixPCError{functionType, ORLIX_PC_RESULT_EXCEPTION, "the request could not be made", 0});
    };
    static_assert(Restful::Job::fitsInside<decltype(job)>(),
                  "a per-frame request's job must fit inside a Restful::Job");
    Restful::requestLater(std::move(job));
}

// The custom event as the game gave it; the request's success closure keeps it and makes each
// delivery its own C copy.
struct CustomEventCopy {
    std::string name;
    std::string category1;
    std::string category2;
    float simpleValue = 0.0f;
    std::vector<std::pair<std::string, std::string>> params;
};

// One delivery of a custom event: the record and its parameter array, all heap copies.
struct CustomEventDelivery {
    OrlixPCCustomEvent event{};
    OrlixPCCustomEventParameter* params = nullptr;
    int count = 0;
};

void freeCustomEventDelivery(CustomEventDelivery& d) noexcept {
    std::free(const_cast<char*>(d.event.name));
    std::free(const_cast<char*>(d.event.category1));
    std::free(const_cast<char*>(d.event.category2));
    d.event = OrlixPCCustomEvent{};
    if (d.params != nullptr) {
        for (int i = 0; i < d.count; ++i) {
            std::free(const_cast<char*>(d.params[i].key));
            std::free(const_cast<char*>(d.params[i].value));
        }
        delete[] d.params;
    }
    d.params = nullptr;
    d.count = 0;
}

OwnedRecord<CustomEventDelivery> makeCustomEventDelivery(const CustomEventCopy& copy) {
    return OwnedRecord<CustomEventDelivery>::build(freeCustomEventDelivery, [&copy](CustomEventDelivery& d) {
        d.event.name = dupCString(copy.name);
        d.event.category1 = dupCString(copy.category1);
        d.event.category2 = dupCString(copy.category2);
        d.event.simpleValue = copy.simpleValue;
        if (copy.params.empty()) return;
        d.params = new OrlixPCCustomEventParameter[copy.params.size()]();
        d.count = static_cast<int>(copy.params.size());
        for (std::size_t i = 0; i < copy.params.size(); ++i) {
            d.params[i].key = dupCString(copy.params[i].first);
            d.params[i].value = dupCString(copy.params[i].second);
        }
    });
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

int HttpTask::GetStat(SharedText host, std::string gameId, std::uint64_t userNo, std::string statId) {
    if (!statsService) {
        LOG_ERROR << "    stats service is missing";
        return ORLIX_PC_RESULT_STAT_TASK_MISSING;
    }
    const bool refused = statsService->refusesUrl(host, gameId, statId);
    sendLater(refused, "ORLIX_PC_GET_STAT", ORLIX_PC_FUNC_GET_STAT,
              [service = statsService, host = std::move(host), gameId = std::move(gameId), userNo,
               statId = std::move(statId), token = taskSupport::currentTokenRecord()](
                  const std::weak_ptr<CallbackQueue>& queue, const ErrorClosure& onError) {
                  service->GetStat(host, gameId, userNo, statId, taskSupport::accessTokenOf(token),
                                   makeSuccessClosure<StatResult>(
                                       queue, "pcsdk.onstat", "GetStat",
                                       [](const OrlixPCCallback& callbacks, const OrlixPCStat& stat) {
                                           if (callbacks.OnGetStat) callbacks.OnGetStat(stat);
                                       }),
                                   onError);
              });
    return 0;
}

int HttpTask::SetStat(SharedText host, std::string gameId, std::uint64_t userNo, std::string statId,
                      std::int32_t value) {
    if (!statsService) {
        LOG_ERROR << "    stats service is missing";
        return ORLIX_PC_RESULT_STAT_TASK_MISSING;
    }
    const bool refused = statsService->refusesUrl(host, gameId, statId);
    sendLater(refused, "ORLIX_PC_SET_STAT", ORLIX_PC_FUNC_SET_STAT,
              [service = statsService, host = std::move(host), gameId = std::move(gameId), userNo,
               statId = std::move(statId), value, token = taskSupport::currentTokenRecord()](
                  const std::weak_ptr<CallbackQueue>& queue, const ErrorClosure& onError) {
                  service->SetStat(
                      host, gameId, userNo, statId, value, taskSupport::accessTokenOf(token),
                      makeSuccessClosure<StatValueResult>(
                          queue, "pcsdk.onsetstat", "SetStat",
                          [](const OrlixPCCallback& callbacks, const OrlixPCStatValue& result) {
                              if (callbacks.OnSetStat) callbacks.OnSetStat(result);
                          }),
                      onError);
              });
    return 0;
}

int HttpTask::GetAchievement(SharedText host, std::string gameId, std::uint64_t userNo,
                             std::string achievementId) {
    if (!achievementService) {
        LOG_ERROR << "    achievement service is missing";
        return ORLIX_PC_RESULT_ACHIEVEMENT_TASK_MISSING;
    }
    const bool refused = achievementService->refusesUrl(host, gameId, achievementId);
    sendLater(refused, "ORLIX_PC_GET_ACHIEVEMENT", ORLIX_PC_FUNC_GET_ACHIEVEMENT,
              [service = achievementService, host = std::move(host), gameId = std::move(gameId), userNo,
               achievementId = std::move(achievementId), token = taskSupport::currentTokenRecord()](
                  const std::weak_ptr<CallbackQueue>& queue, const ErrorClosure& onError) {
                  service->GetAchievement(
                      host, gameId, userNo, achievementId, taskSupport::accessTokenOf(token),
                      makeSuccessClosure<AchievementResult>(
                          queue, "pcsdk.onachievement", "GetAchievement",
                          [](const OrlixPCCallback& callbacks, const OrlixPCAchievement& a) {
                              if (callbacks.OnGetAchievement) callbacks.OnGetAchievement(a);
                          }),
                      onError);
              });
    return 0;
}

int HttpTask::GetAllAchievement(SharedText host, std::string gameId, std::uint64_t userNo) {
    if (!achievementService) {
        LOG_ERROR << "    achievement service is missing";
        return ORLIX_PC_RESULT_ACHIEVEMENT_TASK_MISSING;
    }
    const bool refused = achievementService->refusesUrl(host, gameId, std::string());
    sendLater(refused, "ORLIX_PC_GET_ALL_ACHIEVEMENT", ORLIX_PC_FUNC_GET_ALL_ACHIEVEMENT,
              [service = achievementService, host = std::move(host), gameId = std::move(gameId), userNo,
               token = taskSupport::currentTokenRecord()](const std::weak_ptr<CallbackQueue>& queue,
                                             const ErrorClosure& onError) {
                  service->GetAllAchievement(
                      host, gameId, userNo, taskSupport::accessTokenOf(token),
                      makeSuccessClosure<AchievementListResult>(
                          queue, "pcsdk.onallachievement", "GetAllAchievement",
                          [](const OrlixPCCallback& callbacks, const AchievementList& list) {
                              if (callbacks.OnGetAllAchievement) {
                                  callbacks.OnGetAllAchievement(list.count, list.items);
                              }
                          }),
                      onError);
              });
    return 0;
}

int HttpTask::GetRank(SharedText host, std::string leaderboardId, std::uint64_t userNo,
                      std::uint32_t pageIndex, std::uint32_t pageSize) {
    if (!leaderboardService) {
        LOG_ERROR << "    leaderboard service is missing";
        return ORLIX_PC_RESULT_RANK_TASK_MISSING;
    }
    // The flag is not examined: an answer without a list reaches the game as an empty page.
    const bool refused = leaderboardService->refusesUrl(host, leaderboardId);
    sendLater(refused, "ORLIX_PC_GET_RANK", ORLIX_PC_FUNC_GET_RANK,
              [service = leaderboardService, host = std::move(host), leaderboardId = std::move(leaderboardId),
               userNo, pageIndex, pageSize, token = taskSupport::currentTokenRecord()](
                  const std::weak_ptr<CallbackQueue>& queue, const ErrorClosure& onError) {
                  service->GetRank(host, leaderboardId, userNo, pageIndex, pageSize,
                                   taskSupport::accessTokenOf(token),
                                   makeSuccessClosure<RankListResult>(
                                       queue, "pcsdk.onrank", "GetRank",
                                       [](const OrlixPCCallback& callbacks, const RankList& list) {
                                           if (callbacks.OnGetRank) {
                                               callbacks.OnGetRank(list.count, list.items, list.totalCount);
                                           }
                                       }),
                                   onError);
              });
    return 0;
}

int HttpTask::StashCustomEvent(const std::string& host, std::string name, std::string category1,
                               std::string category2, float simpleValue,
                               std::vector<std::pair<std::string, std::string>> params) {
    if (!customLogService) {
        LOG_ERROR << "    custom log service is missing";
        return ORLIX_PC_RESULT_CUSTOM_EVENT_TASK_MISSING;
    }
    const auto queue = taskSupport::currentQueue();
    // This request's own texts: an overlapping event never lends its texts to this one's delivery.
    auto copy = std::make_shared<const CustomEventCopy>(CustomEventCopy{
        std::move(name), std::move(category1), std::move(category2), simpleValue, std::move(params)});
    CustomLogService::StashCustomEventCallback onSuccess = [queue, copy](bool) {
        const auto target = queue.lock();
        if (!target) {
            LOG_DEBUG << "    StashCustomEvent answer dropped: the library was shut down";
            return;
        }
        OwnedRecord<CustomEventDelivery> delivery = makeCustomEventDelivery(*copy);
        const bool queued = target->pushAnnounced(
            [delivery = std::move(delivery)](OrlixPCCallback callbacks) {
                const CustomEventDelivery& d = delivery.get();
                if (callbacks.OnSendCustomEvent) callbacks.OnSendCustomEvent(d.event, d.count, d.params);
            },
            [] { sendRemoteEvent("pcsdk.onstashcustomevent", {}); });
        if (!queued) {
            LOG_DEBUG << "    StashCustomEvent answer dropped: the library was shut down";
            return;
        }
        LOG_DEBUG << "    StashCustomEvent callback push queue";
    };
    customLogService->StashCustomEvent(
        host, copy->name, copy->category1, copy->category2, simpleValue, copy->params, std::move(onSuccess),
        taskSupport::makeErrorClosure(queue, "ORLIX_PC_STASH_CUSTOM_EVENT",
                                      "stash custom event api error occurred : "));
    return 0;
}

}  // namespace sdk

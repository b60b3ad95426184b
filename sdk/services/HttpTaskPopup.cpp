// The popup methods of the service task: automatic, manual and news popups, and the community page.
// Besides the popups, each delivery hands the game the request headers with which to open the pages;
// every delivery owns its own copy of them, so overlapping requests never share or swap headers.
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sdk/http/ResultText.h"
#include "sdk/state/InternalDisallowedPopup.h"
#include "sdk/state/InternalRecords.h"
#include "sdk/log/Log.h"
#include "sdk/state/Provider.h"
#include "sdk/events/RemoteLogService.h"
#include "sdk/services/HttpTask.h"
#include "sdk/services/HttpTaskSupport.h"
#include "sdk/clients/PopupService.h"
#include "sdk/clients/PopupUser.h"
#include "sdk/http/RecordText.h"
#include "sdk/clients/AuthService.h"

namespace sdk {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HeaderArray {
    std::int32_t count = 0;
    OrlixPCPopupRequestHeader* headers = nullptr;
};
using HeaderResult = OwnedRecord<HeaderArray>;
using WebPopupResult = OwnedRecord<OrlixPCWebPopup>;

void freeHeaders(HeaderArray& array) noexcept {
    if (array.headers != nullptr) {
        for (std::int32_t i = 0; i < array.count; ++i) {
            std::free(const_cast<char*>(array.headers[i].name));
            std::free(const_cast<char*>(array.headers[i].value));
        }
        delete[] array.headers;
    }
    array.headers = nullptr;
    array.count = 0;
}

// One delivery's own heap copy of the header list.
HeaderResult copyHeaders(const Headers& headers) {
    HeaderArray array;
    array.headers = new OrlixPCPopupRequestHeader[headers.size()]();
    array.count = static_cast<std::int32_t>(headers.size());
    // Owned before the first text is copied: a failed copy frees the ones made.
    HeaderResult result(array, freeHeaders);
    for (std::size_t i = 0; i < headers.size(); ++i) {
        result->headers[i].name = dupCString(headers[i].first);
        result->headers[i].value = dupCString(headers[i].second);
    }
    return result;
}

// The community page: the page address, the close button alone, one day, type 1, no images.
WebPopupResult communityPage(const std::string& url) {
    OrlixPCWebPopup page{};
    page.closeButton = true;
    page.disallowedDay = 1;
    page.type = 1;
    // Owned before the first text is copied: a failed copy frees the ones made.
    WebPopupResult result(page, [](OrlixPCWebPopup& p) { freePopupTexts(p); });
    OrlixPCWebPopup& owned = result.get();
    owned.url = dupCString(url);
    owned.normalFileUrl = dupCString("");
    owned.normalFileId = dupCString("");
    owned.pressedFileUrl = dupCString("");
    owned.pressedFileId = dupCString("");
    return result;
}

// The headers with which the game opens a popup page, with the values current when the request is made.
std::shared_ptr<const Headers> popupHeaders(const std::string& accessToken, const std::string& language,
                                            const std::string& worldId, std::int64_t characterNo) {
    // The game's web view needs the bare token here, not a bearer header.
    return std::make_shared<const Headers>(Headers{
        {"Authorization", accessToken},
        {"ServerID", worldId},
        {"CharacterNo", std::to_string(characterNo)},
        {"Accept-Language", language},
        {"Accept", "text/html"},
    });
}

// The automatic popups the current user did not hide.
AutoPopupResult shownToCurrentUser(AutoPopupResult popups) {
    const auto store = Provider<InternalDisallowedPopup>::get();
    if (!store) return popups;
    InternalUserInfo user;
    if (const auto published = Provider<InternalUserInfo>::get()) user = published->get();
    return dropDisallowedPopups(std::move(popups), popupUserNumber(user), *store);
}

// The success closure of a popup method: the job with the result and a copy of the headers, queued
// together with the method's event (a result the game will never see is not announced). prepare (the
// automatic-popup filter) runs first; should it or a copy fail, the game hears of the request through
// onError as an exception of the popup client, and no success is announced.
template <class Result, class Prepare, class Deliver>
std::function<void(bool, Result)> makePopupSuccessClosure(std::weak_ptr<CallbackQueue> queue,
                                                          std::shared_ptr<const Headers> headers,
                                                          ErrorClosure onError, int functionType,
                                                          const char* event, const char* method, Prepare prepare,
                                                          Deliver deliver) {
    return [queue = std::move(queue), headers = std::move(headers), onError = std::move(onError), functionType, event,
            method, prepare, deliver](bool, Result result) {
        const auto target = queue.lock();
        if (!target || target->isClosed()) {
            LOG_DEBUG << "    " << method << " answer dropped: the library was shut down";
            return;
        }
        Result shown;
        HeaderResult headerCopy;
        try {
            shown = prepare(std::move(result));
            headerCopy = copyHeaders(*headers);
        } catch (const std::exception& e) {
            LOG_ERROR << "    " << method << " result could not be prepared: " << e.what();
            OrlixPCError error{};
            error.functionType = functionType;
            error.result = ORLIX_PC_RESULT_EXCEPTION;
            error.message = restExceptionMessage("PopupRest");
            onError(error);
            return;
        }
        const bool queued = target->pushAnnounced(
            [deliver, shown = std::move(shown), headerCopy = std::move(headerCopy)](OrlixPCCallback callbacks) {
                deliver(callbacks, shown.get(), headerCopy.get());
            },
            [event] { sendRemoteEvent(event, {}); });
        if (!queued) {
            LOG_DEBUG << "    " << method << " answer dropped: the library was shut down";
            return;
        }
        LOG_DEBUG << "    " << method << " callback push queue";
    };
}

template <class Result>
Result unchanged(Result result) {
    return result;
}

// What one popup method is known by: its function type, the function name and log of its errors, its
// event and its name in the logs.
struct PopupMethod {
    int functionType;
    const char* errorFunc;
    const char* errorLog;
    const char* event;
    const char* name;
};

int popupServiceMissing() {
    LOG_ERROR << "    popup service is missing";
    return ORLIX_PC_RESULT_POPUP_TASK_MISSING;
}

// One request of a popup method, with the headers current now: the closures (see
// makePopupSuccessClosure) go with the access token to send, which passes them to the popup client.
template <class Result, class Prepare, class Deliver, class Send>
int requestPopups(const PopupMethod& method, const std::string& language, const std::string& worldId,
                  std::int64_t characterNo, Prepare prepare, Deliver deliver, Send send) {
    const auto queue = taskSupport::currentQueue();
    ErrorClosure onError = taskSupport::makeErrorClosure(queue, method.errorFunc, method.errorLog);
    const std::string accessToken = currentAccessToken();
    auto headers = popupHeaders(accessToken, language, worldId, characterNo);
    auto onSuccess = makePopupSuccessClosure<Result>(queue, headers, onError, method.functionType, method.event,
                                                     method.name, prepare, deliver);
    send(accessToken, std::move(onSuccess), std::move(onError));
    return 0;
}

constexpr PopupMethod kAutoPopup{ORLIX_PC_FUNC_GET_AUTO_POPUP, "ORLIX_PC_GET_AUTO_POPUP",
                                 "get auto popup api error occurred : ", "pcsdk.onautopopup", "GetAutoPopup"};
constexpr PopupMethod kManualPopup{ORLIX_PC_FUNC_GET_MANUAL_POPUP, "ORLIX_PC_GET_MANUAL_POPUP",
                                   "get manual popup api error occurred : ", "pcsdk.onmanualpopup",
                                   "GetManualPopup"};
constexpr PopupMethod kNewsPopup{ORLIX_PC_FUNC_GET_NEWS_POPUP, "ORLIX_PC_GET_NEWS_POPUP",
                                 "get news popup api error occurred : ", "pcsdk.onnewspopup", "GetNewsPopup"};

}  // namespace

int HttpTask::GetAutoPopup(const std::string& host, const std::string& language, const std::string& worldId,
                           std::int64_t characterNo) {
    if (!popupService) return popupServiceMissing();
    return requestPopups<AutoPopupResult>(
        kAutoPopup, language, worldId, characterNo, shownToCurrentUser,
        [](const OrlixPCCallback& callbacks, const PopupList<OrlixPCAutoPopup>& list, const HeaderArray& h) {
            if (callbacks.OnGetAutoPopup) callbacks.OnGetAutoPopup(list.count, list.popups, h.count, h.headers);
        },
        [&](const std::string& accessToken, auto onSuccess, ErrorClosure onError) {
            popupService->GetAutoPopup(host, language, worldId, characterNo, accessToken, std::move(onSuccess),
                                       std::move(onError));
        });
}

int HttpTask::GetManualPopup(const std::string& host, const std::string& language, const std::string& worldId,
                             std::int64_t characterNo, const std::string& resourceKey) {
    if (!popupService) return popupServiceMissing();
    return requestPopups<ManualPopupResult>(
        kManualPopup, language, worldId, characterNo, unchanged<ManualPopupResult>,
        [](const OrlixPCCallback& callbacks, const PopupList<OrlixPCManualPopup>& list, const HeaderArray& h) {
            if (callbacks.OnGetManualPopup) callbacks.OnGetManualPopup(list.count, list.popups, h.count, h.headers);
        },
        [&](const std::string& accessToken, auto onSuccess, ErrorClosure onError) {
            popupService->GetManualPopup(host, language, worldId, characterNo, resourceKey, accessToken,
                                         std::move(onSuccess), std::move(onError));
        });
}

int HttpTask::GetNewsPopup(const std::string& host, const std::string& language, const std::string& worldId,
                           std::int64_t characterNo) {
    if (!popupService) return popupServiceMissing();
    return requestPopups<NewsPopupResult>(
        kNewsPopup, language, worldId, characterNo, unchanged<NewsPopupResult>,
        [](const OrlixPCCallback& callbacks, const OrlixPCNewsPopup& popup, const HeaderArray& h) {
            if (callbacks.OnGetNewsPopup) callbacks.OnGetNewsPopup(popup, h.count, h.headers);
        },
        [&](const std::string& accessToken, auto onSuccess, ErrorClosure onError) {
            popupService->GetNewsPopup(host, language, worldId, characterNo, accessToken, std::move(onSuccess),
                                       std::move(onError));
        });
}

int HttpTask::GetCommunityPopup(const std::string& authHost, const std::string& pageHost, const std::string& gameId,
                                std::int32_t gameNo, const std::string& worldId, std::int64_t characterNo,
                                const std::string& cafeKey, std::int32_t accountType) {
    if (!authService) {
        LOG_ERROR << "    auth service is missing";
        return ORLIX_PC_RESULT_POPUP_TASK_MISSING;
    }
    const auto queue = taskSupport::currentQueue();
    ErrorClosure onError = taskSupport::makeErrorClosure(queue, "ORLIX_PC_GET_COMMUNITY_POPUP",
                                                         "get community popup api error occurred : ");
    const std::string accessToken = currentAccessToken();
    // Entries 0 and 1 get the online tokens of the answer.
    Headers headers{
        {"authorization", std::string()},
        {"authorizationr", std::string()},
        {"authorizationm", accessToken},
        {"GameID", gameId},
        {"gameno", std::to_string(gameNo)},
        {"account_type", std::to_string(accountType)},
        {"ServerID", worldId},
        {"characterNo", std::to_string(characterNo)},
        {"ADID", std::string()},
    };
    // The page address as it is: nothing added, nothing encoded.
    std::string pageUrl = pageHost + "/" + cafeKey;

    // The conversion is synchronous, so whether a closure ran is known when it returns.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    AuthService::TokenCallback onToken = [queue, headers = std::move(headers), pageUrl = std::move(pageUrl), answered,
                                          onError](bool, InternalAuthToken token) {
        answered->store(true);
        const auto target = queue.lock();
        if (!target || target->isClosed()) {
            LOG_DEBUG << "    GetCommunityPopup answer dropped: the library was shut down";
            return;
        }
        WebPopupResult pageResult;
        HeaderResult headerCopy;
        try {
            pageResult = communityPage(pageUrl);
            Headers filled = headers;
            filled[0].second = token.accessToken;
            filled[1].second = token.refreshToken;
            headerCopy = copyHeaders(filled);
        } catch (const std::exception& e) {
            LOG_ERROR << "    GetCommunityPopup result could not be prepared: " << e.what();
            OrlixPCError error{};
            error.functionType = ORLIX_PC_FUNC_GET_COMMUNITY_POPUP;
            error.result = ORLIX_PC_RESULT_EXCEPTION;
            error.message = restExceptionMessage("AuthRest");
            onError(error);
            return;
        }
        const bool queued = target->pushAnnounced(
            [pageResult = std::move(pageResult), headerCopy = std::move(headerCopy)](OrlixPCCallback callbacks) {
                if (callbacks.OnGetCommunityPopup) {
                    callbacks.OnGetCommunityPopup(pageResult.get(), headerCopy->count, headerCopy->headers);
                }
            },
            [] { sendRemoteEvent("pcsdk.onconverttoonlinetoken", {}); });
        if (!queued) {
            LOG_DEBUG << "    GetCommunityPopup answer dropped: the library was shut down";
            return;
        }
        LOG_DEBUG << "    GetCommunityPopup callback push queue";
    };
    ErrorClosure onFailure = [onError, answered](OrlixPCError error) {
        answered->store(true);
        onError(error);
    };
    authService->ConvertToOnlineToken(authHost, gameId, accessToken, std::move(onToken), std::move(onFailure));
    if (!answered->load()) {
        // A good envelope without a usable token: the game is still answered.
        OrlixPCError error{};
        error.functionType = ORLIX_PC_FUNC_GET_COMMUNITY_POPUP;
        error.result = ORLIX_PC_RESULT_AUTH_RESPONSE_ERROR;
        error.message = resultMessage(ORLIX_PC_RESULT_AUTH_RESPONSE_ERROR);
        error.externalError = 0;
        onError(error);
    }
    return 0;
}

}  // namespace sdk

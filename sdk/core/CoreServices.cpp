// The core's service operations: the checks every request passes before it is handed to its task,
// and the few operations the core answers itself (user, coupon page, hidden popups, language, trace
// hint, add-in registration).
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "OrlixPCSDK.h"
#include "sdk/state/CallbackQueue.h"
#include "sdk/core/Core.h"
#include "sdk/core/CoreServerConfig.h"
#include "sdk/core/TextPools.h"
#include "sdk/state/InternalDisallowedPopup.h"
#include "sdk/log/Log.h"
#include "sdk/state/Provider.h"
#include "sdk/events/RemoteLogService.h"
#include "sdk/state/ServerConfig.h"
#include "sdk/base/Stopwatch.h"
#include "sdk/base/Utf8.h"
#include "sdk/base/Util.h"
#include "sdk/env/UtilEnvironment.h"
#include "sdk/services/HttpTask.h"
#include "sdk/clients/PopupUser.h"
#include "sdk/http/RecordText.h"
#include "sdk/signin/CommandTask.h"
#include "sdk/report/ReportTask.h"
#include "sdk/signin/TokenTask.h"

namespace sdk {
namespace {

// Sent from the calling thread, unlike the exports' sendEvent (ExportFrame.h).
void sendEventNow(const std::string& type) noexcept {
    // The catch-all is needed because an exception leaving a noexcept function ends the process; a
    // failed log event must not cost the caller its operation. Without a provider the event is
    // dropped.
    try {
        if (const auto remote = Provider<RemoteLogService>::get()) remote->SendLog(type, {});
    } catch (...) {
    }
}

// Copies the text out under the record's lock, for callers that send or answer the token itself;
// the others use hasAccessToken. The const_cast is there because getToken is not a const method,
// and nothing is changed through it.
std::string accessToken(const Core& core) {
    const auto token = const_cast<Core&>(core).getToken();
    return token ? token->read([](const InternalToken& t) { return t.accessToken; }) : std::string();
}

// Looked at in place: a copy of the token would cost the game's thread an allocation per export.
bool hasAccessToken(const Core& core) {
    const auto token = const_cast<Core&>(core).getToken();
    return token && token->read([](const InternalToken& t) { return !t.accessToken.empty(); });
}

// The guid wins over the member number: guid "123" with memberNo 7 gives 123, an empty guid gives
// 7, and a missing record gives 0. What parseGuid throws passes through here and through the
// calling operation, so the request is not handed to its task.
std::uint64_t userNumber(Core& core) {
    const auto user = core.getUserInfo();
    if (!user) return 0;
    return user->read([](const InternalUserInfo& u) { return u.guid.empty() ? u.memberNo : parseGuid(u.guid); });
}

// A copy of the profile taken in one read, so the world and character that pass isSet are the very
// ones that are sent, even when another thread sets a new profile meanwhile.
struct ProfileFields {
    std::string worldId;
    std::int64_t characterNo = 0;
    std::int32_t gameNo = 0;
    std::string cafeKey;
    // Both halves are needed: world "w1" with character 0 counts as not set. The game number and
    // cafe key play no part, so either may still be 0 or empty in a set profile.
    bool isSet() const { return !worldId.empty() && characterNo != 0; }
};

// A missing record gives the default fields, which isSet turns down, so callers need no test of
// their own.
ProfileFields profileFields(Core& core) {
    const auto profile = core.getGameProfile();
    if (!profile) return {};
    return profile->read([](const InternalGameProfile& p) {
        return ProfileFields{p.worldId, p.characterNo, p.gameNo, p.cafeKey};
    });
}

// The coupon page and its headers, owned by the job that delivers them.
struct CouponDelivery {
    // The texts inside are raw allocations that copying this struct does not duplicate; whoever
    // holds it must end it once through freeCoupon.
    OrlixPCWebPopup popup{};
    OrlixPCPopupRequestHeader* headers = nullptr;
    // The number of entries freeCoupon walks, so it must match the array in headers.
    std::int32_t headerCount = 0;
};

// Must also cope with a half-built page: free ignores null, and an absent header array is skipped.
// The texts go back through free and the array through delete[], matching how GetCouponPopup
// allocates them; the two must not be mixed.
void freeCoupon(CouponDelivery& d) noexcept {
    std::free(const_cast<char*>(d.popup.url));
    std::free(const_cast<char*>(d.popup.normalFileUrl));
    std::free(const_cast<char*>(d.popup.normalFileId));
    std::free(const_cast<char*>(d.popup.pressedFileUrl));
    std::free(const_cast<char*>(d.popup.pressedFileId));
    if (d.headers != nullptr) {
        for (std::int32_t i = 0; i < d.headerCount; ++i) {
            std::free(const_cast<char*>(d.headers[i].name));
            std::free(const_cast<char*>(d.headers[i].value));
        }
        delete[] d.headers;
    }
    // Leaves null pointers and a zero count behind, so a second call would find nothing to free.
    d = CouponDelivery{};
}

}  // namespace

// Refuses without a log line, unlike the operations that go through refuse, and does not ask for
// an access token.
int Core::GetToken() {
    if (getCallbacks().OnToken == nullptr) return ORLIX_PC_RESULT_NO_ON_TOKEN;
    const auto task = getTask<TokenTask>();
    if (!task) return ORLIX_PC_RESULT_TASK_MISSING;
    return task->GetToken();
}

// Answered by the core itself, with no task and no token check. The game receives the user as the
// record stands when the job runs, so a change between this call and the pump is included.
int Core::GetUser() {
    if (getCallbacks().OnUser == nullptr) return ORLIX_PC_RESULT_NO_ON_USER;
    LOG_INFO << "--> " << "GetUser";
    // The job holds the record, not the core: the texts are copied when the job runs.
    const Shared<InternalUserInfo> record = getUserInfo();
    // The severity is tested first so that the record's texts are not copied for a line nobody
    // will see.
    if (log::isEnabled(log::Severity::debug) && record) {
        const InternalUserInfo user = record->get();
        LOG_DEBUG << "    <UserInfo> memberno: " << user.memberNo << ", nickName: " << user.nickname
                  << ", guid: " << user.guid;
    }
    QueuedCallback job = [record](OrlixPCCallback callbacks) {
        // With no record the job ends without calling the game, although GetUser has already
        // answered 0.
        if (callbacks.OnUser == nullptr || !record) return;
        // This copy must stay alive across the OnUser call, since the delivered nickname and guid
        // point into its strings. They become invalid when the job returns, so the game has to
        // copy what it wants to keep.
        const InternalUserInfo user = record->get();
        OrlixPCUser delivered;
        delivered.memberNo = user.memberNo;
        delivered.nickname = user.nickname.c_str();
        delivered.guid = user.guid.c_str();
        callbacks.OnUser(delivered);
    };
    // Marks the queueing of the answer, not its delivery.
    sendEventNow("pcsdk.onuser");
    // RunCallback delivers it later on the game's thread. If the queue is already closed the job
    // is destroyed unrun, and the call still answers 0.
    getCallbackQueue()->push(std::move(job));
    LOG_DEBUG << "    Userinfo callback has pushed in queue.";
    return 0;
}

int Core::GetStat(const std::string& statId) {
    // The order of the checks decides which code the game sees when several things are missing:
    // without a callback and without a token, the callback's code is answered. The operations
    // below rely on the same order.
    if (getCallbacks().OnGetStat == nullptr) return refuse(ORLIX_PC_RESULT_NO_ON_GET_STAT, "OnGetStat callback is not exist.");
    if (!hasAccessToken(*this)) return refuse(ORLIX_PC_RESULT_STAT_NO_TOKEN, "access token is empty.");
    const auto task = getTask<HttpTask>();
    if (!task) return refuse(ORLIX_PC_RESULT_STAT_TASK_MISSING, "ORLIX_PC_STATS_TASK_EMPTY");
    // Read after the checks because a guid that is not a number throws here; a call that is going
    // to be refused then still answers its code.
    const std::uint64_t user = userNumber(*this);
    return task->GetStat(apiHostOf(*this), gameIdOf(*this), user, statId);
}

// Has a callback code of its own but shares the token and task codes with GetStat, so those two do
// not tell which operation failed. The value is passed on without a range check.
int Core::SetStat(const std::string& statId, int value) {
    if (getCallbacks().OnSetStat == nullptr) return refuse(ORLIX_PC_RESULT_NO_ON_SET_STAT, "OnSetStat callback is not exist.");
    if (!hasAccessToken(*this)) return refuse(ORLIX_PC_RESULT_STAT_NO_TOKEN, "access token is empty.");
    const auto task = getTask<HttpTask>();
    if (!task) return refuse(ORLIX_PC_RESULT_STAT_TASK_MISSING, "ORLIX_PC_STATS_TASK_EMPTY");
    const std::uint64_t user = userNumber(*this);
    return task->SetStat(apiHostOf(*this), gameIdOf(*this), user, statId, value);
}

int Core::GetAchievement(const std::string& achievementId) {
    if (getCallbacks().OnGetAchievement == nullptr) {
        return refuse(ORLIX_PC_RESULT_NO_ON_GET_ACHIEVEMENT, "OnGetAchievement callback is not exist.");
    }
    if (!hasAccessToken(*this)) return refuse(ORLIX_PC_RESULT_ACHIEVEMENT_NO_TOKEN, "access token is empty.");
    const auto task = getTask<HttpTask>();
    if (!task) return refuse(ORLIX_PC_RESULT_ACHIEVEMENT_TASK_MISSING, "ORLIX_PC_ACHIEVEMENT_TASK_EMPTY");
    const std::uint64_t user = userNumber(*this);
    return task->GetAchievement(apiHostOf(*this), gameIdOf(*this), user, achievementId);
}

// Differs from GetAchievement in its callback and in naming no achievement; the token and task
// codes are shared by both.
int Core::GetAllAchievement() {
    if (getCallbacks().OnGetAllAchievement == nullptr) {
        return refuse(ORLIX_PC_RESULT_NO_ON_GET_ALL_ACHIEVEMENT, "OnGetAllAchievement callback is not exist.");
    }
    if (!hasAccessToken(*this)) return refuse(ORLIX_PC_RESULT_ACHIEVEMENT_NO_TOKEN, "access token is empty.");
    const auto task = getTask<HttpTask>();
    if (!task) return refuse(ORLIX_PC_RESULT_ACHIEVEMENT_TASK_MISSING, "ORLIX_PC_ACHIEVEMENT_TASK_EMPTY");
    const std::uint64_t user = userNumber(*this);
    return task->GetAllAchievement(apiHostOf(*this), gameIdOf(*this), user);
}

int Core::GetRank(const std::string& leaderboardId, std::uint32_t pageIndex, std::uint32_t pageSize,
                  bool includeMyRank) {
    if (getCallbacks().OnGetRank == nullptr) return refuse(ORLIX_PC_RESULT_NO_ON_GET_RANK, "OnGetRank callback is not exist.");
    if (!hasAccessToken(*this)) return refuse(ORLIX_PC_RESULT_RANK_NO_TOKEN, "access token is empty.");
    const auto task = getTask<HttpTask>();
    if (!task) return refuse(ORLIX_PC_RESULT_RANK_TASK_MISSING, "ORLIX_PC_LEADERBOARD_TASK_EMPTY");
    // 0 stands for no user here. The guid is not even parsed without includeMyRank, so an
    // unreadable guid makes the call throw only when the player's own rank is wanted.
    const std::uint64_t user = includeMyRank ? userNumber(*this) : 0;
    // Unlike the stat and achievement requests this one passes no game id; the page index and size
    // go through unchecked.
    return task->GetRank(apiHostOf(*this), leaderboardId, user, pageIndex, pageSize);
}

// Neither a callback nor a token is checked, so the core does not refuse this call before sign-in.
int Core::GetKvrInfo() {
    const auto task = getTask<HttpTask>();
    if (!task) return refuse(ORLIX_PC_RESULT_TOTAL_TASK_MISSING, "ORLIX_PC_GLOBALDOMAIN_TASK_EMPTY");
    return task->GetTotal(apiHostOf(*this));
}

int Core::GetMember() {
    // The token is only tested, not handed over; the task receives just the API host. No callback
    // is checked, so a call without one is not refused here.
    if (!hasAccessToken(*this)) return refuse(ORLIX_PC_RESULT_MEMBER_NO_TOKEN, "access token is empty.");
    const auto task = getTask<HttpTask>();
    if (!task) return refuse(ORLIX_PC_RESULT_MEMBER_TASK_MISSING, "ORLIX_PC_MEMBER_TASK_EMPTY");
    return task->GetMember(apiHostOf(*this));
}

int Core::GetShutdown() {
    if (!hasAccessToken(*this)) return refuse(ORLIX_PC_RESULT_SHUTDOWN_NO_TOKEN, "access token is empty.");
    const auto task = getTask<HttpTask>();
    if (!task) return refuse(ORLIX_PC_RESULT_SHUTDOWN_TASK_MISSING, "ORLIX_PC_SHUTDOWN_TASK_EMPTY");
    return task->GetShutdown(apiHostOf(*this));
}

// Stores whatever it is given and answers 0, even without a record. An empty world or character 0
// shows up later, when the popup operations refuse with the missing-profile code.
int Core::SetGameProfile(const std::string& worldId, std::int64_t characterNo) {
    if (const auto profile = getGameProfile()) {
        // Both fields change in one update, so a reader cannot pair the new world with the old
        // character. The record's game number and cafe key are left as they are.
        profile->update([&](InternalGameProfile& p) {
            p.worldId = worldId;
            p.characterNo = characterNo;
        });
    }
    return 0;
}

int Core::GetAutoPopup() {
    if (getCallbacks().OnGetAutoPopup == nullptr) {
        return refuse(ORLIX_PC_RESULT_NO_ON_GET_AUTO_POPUP, "OnGetAutoPopup callback is not exist.");
    }
    if (!hasAccessToken(*this)) return refuse(ORLIX_PC_RESULT_POPUP_NO_TOKEN, "access token is empty.");
    const ProfileFields profile = profileFields(*this);
    // Tested before the task is looked up, so a missing profile is reported ahead of a missing
    // task.
    if (!profile.isSet()) return refuse(ORLIX_PC_RESULT_NO_GAME_PROFILE, "OrlixPC_SetGameProfile API was not called.");
    const auto task = getTask<HttpTask>();
    if (!task) return refuse(ORLIX_PC_RESULT_POPUP_TASK_MISSING, "ORLIX_PC_POPUP_TASK_EMPTY");
    return task->GetAutoPopup(apiHostOf(*this), languageOf(*this), profile.worldId,
                              profile.characterNo);
}

int Core::GetManualPopup(const std::string& resourceKey) {
    if (getCallbacks().OnGetManualPopup == nullptr) {
        return refuse(ORLIX_PC_RESULT_NO_ON_GET_MANUAL_POPUP, "OnGetManualPopup callback is not exist.");
    }
    if (!hasAccessToken(*this)) return refuse(ORLIX_PC_RESULT_POPUP_NO_TOKEN, "access token is empty.");
    const ProfileFields profile = profileFields(*this);
    if (!profile.isSet()) return refuse(ORLIX_PC_RESULT_NO_GAME_PROFILE, "OrlixPC_SetGameProfile API was not called.");
    const auto task = getTask<HttpTask>();
    if (!task) return refuse(ORLIX_PC_RESULT_POPUP_TASK_MISSING, "ORLIX_PC_POPUP_TASK_EMPTY");
    // The resource key is not checked; an empty one reaches the task as it is.
    return task->GetManualPopup(apiHostOf(*this), languageOf(*this), profile.worldId,
                                profile.characterNo, resourceKey);
}

// Follows GetAutoPopup step by step, with its own callback and task method.
int Core::GetNewsPopup() {
    if (getCallbacks().OnGetNewsPopup == nullptr) {
        return refuse(ORLIX_PC_RESULT_NO_ON_GET_NEWS_POPUP, "OnGetNewsPopup callback is not exist.");
    }
    if (!hasAccessToken(*this)) return refuse(ORLIX_PC_RESULT_POPUP_NO_TOKEN, "access token is empty.");
    const ProfileFields profile = profileFields(*this);
    if (!profile.isSet()) return refuse(ORLIX_PC_RESULT_NO_GAME_PROFILE, "OrlixPC_SetGameProfile API was not called.");
    const auto task = getTask<HttpTask>();
    if (!task) return refuse(ORLIX_PC_RESULT_POPUP_TASK_MISSING, "ORLIX_PC_POPUP_TASK_EMPTY");
    return task->GetNewsPopup(apiHostOf(*this), languageOf(*this), profile.worldId,
                              profile.characterNo);
}

// The core builds this page itself and queues it, so no HttpTask is needed. The texts must outlive
// this function, hence the owned copies instead of pointers into local strings.
int Core::GetCouponPopup() {
    if (getCallbacks().OnGetCouponPopup == nullptr) {
        return refuse(ORLIX_PC_RESULT_NO_ON_GET_COUPON_POPUP, "OnGetCouponPopup callback is not exist.");
    }
    // The text itself is needed for a header below. Testing and sending the same copy means that a
    // token cleared meanwhile cannot leave that header empty.
    const std::string token = accessToken(*this);
    if (token.empty()) return refuse(ORLIX_PC_RESULT_POPUP_NO_TOKEN, "access token is empty.");
    const ProfileFields profile = profileFields(*this);
    if (!profile.isSet()) return refuse(ORLIX_PC_RESULT_NO_GAME_PROFILE, "OrlixPC_SetGameProfile API was not called.");

    // Owned before the first text is copied: a failed copy frees the ones made.
    OwnedRecord<CouponDelivery> coupon(CouponDelivery{}, freeCoupon);
    OrlixPCWebPopup& page = coupon->popup;
    page.url = dupCString(serverConfigOf(*this).bill_quarnet + "/G-Coupon/RegCouponInGame.aspx");
    page.closeButton = true;
    page.navigationBar = true;
    page.backButton = true;
    page.forwardButton = true;
    page.refreshButton = true;
    page.homeButton = true;
    page.disallowedButton = false;
    page.disallowedDay = 1;
    // Empty texts instead of null pointers. Each field gets its own copy because freeCoupon frees
    // them one by one; a literal or a shared pointer here would break that.
    page.normalFileUrl = dupCString("");
    page.normalFileId = dupCString("");
    page.pressedFileUrl = dupCString("");
    page.pressedFileId = dupCString("");
    page.type = 1;

    // These strings end with the function, so the loop below copies them into the delivery.
    const std::pair<const char*, std::string> headers[] = {
        {"Authorization", token},
        {"ServerID", profile.worldId},
        {"CharacterNo", std::to_string(profile.characterNo)},
        {"Accept-Language", languageOf(*this)},
        {"GameID", gameIdOf(*this)},
    };
    // Must equal the number of rows above, since the loop indexes both arrays with it: a larger
    // value reads past the table, a smaller one drops headers.
    constexpr std::int32_t kHeaderCount = 5;
    // The trailing parentheses zero the entries. If the copy for entry 2 throws, entries 3 and 4
    // hold null and freeing them does nothing.
    coupon->headers = new OrlixPCPopupRequestHeader[kHeaderCount]();
    // Set once the array exists: if the allocation throws, the count is still 0 and the pointer
    // null.
    coupon->headerCount = kHeaderCount;
    for (std::int32_t i = 0; i < kHeaderCount; ++i) {
        coupon->headers[i].name = dupCString(headers[i].first);
        coupon->headers[i].value = dupCString(headers[i].second);
    }

    sendEventNow("pcsdk.oncouponpopup");
    // The capture keeps the page and headers alive until the job is gone, whether it ran or was
    // discarded. The callback is tested again on the table the pump passes in.
    getCallbackQueue()->push([coupon](OrlixPCCallback callbacks) {
        if (callbacks.OnGetCouponPopup) callbacks.OnGetCouponPopup(coupon->popup, coupon->headerCount, coupon->headers);
    });
    LOG_DEBUG << "    GetCouponPopup callback push queue";
    return 0;
}

int Core::GetCommunityPopup() {
    if (getCallbacks().OnGetCommunityPopup == nullptr) {
        return refuse(ORLIX_PC_RESULT_NO_ON_GET_COMMUNITY_POPUP, "OnGetCommunityPopup callback is not exist.");
    }
    if (!hasAccessToken(*this)) return refuse(ORLIX_PC_RESULT_POPUP_NO_TOKEN, "access token is empty.");
    const ProfileFields profile = profileFields(*this);
    if (!profile.isSet()) return refuse(ORLIX_PC_RESULT_NO_GAME_PROFILE, "OrlixPC_SetGameProfile API was not called.");
    const auto task = getTask<HttpTask>();
    if (!task) return refuse(ORLIX_PC_RESULT_POPUP_TASK_MISSING, "ORLIX_PC_POPUP_TASK_EMPTY");
    const auto user = getUserInfo();
    // Without a user record the account type is sent as 0.
    const std::int32_t accountType = user ? user->read([](const InternalUserInfo& u) { return u.accountType; }) : 0;
    // One copy serves both addresses, so they come from the same configuration.
    const ServerConfig servers = serverConfigOf(*this);
    // The game number and cafe key are not covered by isSet and SetGameProfile does not fill them,
    // so they may go out as 0 and empty.
    return task->GetCommunityPopup(servers.apis_tessaro, servers.sdkpage_quarnet, gameIdOf(*this), profile.gameNo,
                                   profile.worldId, profile.characterNo, profile.cafeKey, accountType);
}

// Files an end time for the popup under a key made of user and popup id. The day count is not
// checked: 0 gives the present moment and a negative count a time in the past. The entry goes into
// the store in memory, which is written when the session ends.
int Core::SetPopupDisallowed(int popupId, int days) {
    const auto user = getUserInfo();
    // Without a user record the entry is filed under user number 0.
    const std::uint64_t userNo = user ? popupUserNumber(user->get()) : 0;
    const std::string key = InternalDisallowedPopup::makeKey(userNo, popupId);
    // Computed wide enough that no count of days can overflow; the milliseconds always fit 64 bits.
    const __int128 ticks = static_cast<__int128>(Util::Stopwatch::nowTicks()) +
                           static_cast<__int128>(days) * static_cast<__int128>(864000000000LL);
    // From ticks to milliseconds: one day adds 864000000000 / 10000 = 86400000. The largest 32-bit
    // count, 2147483647 days, makes about 1.86e21 ticks, beyond the 9.2e18 a signed 64-bit number
    // holds, yet about 1.86e17 milliseconds, which fit.
    __int128 millis = ticks / 10000;
    // Both bounds serve the cast below, which would change a value outside the 64-bit range.
    if (millis > std::numeric_limits<std::int64_t>::max()) millis = std::numeric_limits<std::int64_t>::max();
    if (millis < std::numeric_limits<std::int64_t>::min()) millis = std::numeric_limits<std::int64_t>::min();
    // Stored as decimal text. The pointer is used untested: the constructor takes the store shared
    // by the process's cores when it is given none.
    getDisallowedPopup()->setEntry(key, std::to_string(static_cast<std::int64_t>(millis)));
    LOG_DEBUG << "    SetPopupDisallowed return no_error";
    return 0;
}

int Core::SetLanguage(const char* language) {
    // A null pointer counts as an empty code, which is stored like any other; building a string
    // from null would be undefined.
    std::string code = language ? std::string(language) : std::string();
    // Compared in lower case, so "System" and "SYSTEM" also select the operating system's
    // language.
    if (Util::toLower(code) == "system") code = Util::toUtf8Lossy(Util::Environment::getOSLanguage());
    // Lowered after the replacement, so the system's language is covered too: "EN-us" is stored as
    // "en-us".
    code = Util::toLower(code);
    LOG_INFO << "    languageCode : " << code;
    if (const auto record = getLanguage()) {
        record->update([&](InternalLanguage& l) { l.languageCode = code; });
    }
    return 0;
}

std::wstring Core::TranslateLanguage(const std::string& key) {
    const auto resource = getLanguageResource();
    // Without a resource the caller gets the key itself, widened, rather than an empty text.
    if (!resource) return Util::fromUtf8(key);
    // The language is read on each call, so a SetLanguage takes effect with the next translation.
    return resource->translate(key, languageOf(*this));
}

// Needs no access token, so the core does not refuse events before sign-in. The texts and
// parameters are taken by value and moved on to the task, which spares a second copy.
int Core::StashCustomEvent(std::string name, std::string category1, std::string category2, float simpleValue,
                           CustomEventParams params) {
    if (getCallbacks().OnSendCustomEvent == nullptr) {
        return refuse(ORLIX_PC_RESULT_NO_ON_SEND_CUSTOM_EVENT, "OnSendCustomEvent callback is not exist.");
    }
    const auto task = getTask<HttpTask>();
    if (!task) return refuse(ORLIX_PC_RESULT_CUSTOM_EVENT_TASK_MISSING, "ORLIX_PC_CUSTOMLOG_TASK_EMPTY");
    return task->StashCustomEvent(serverConfigOf(*this).logs_tallyhub, std::move(name), std::move(category1),
                                  std::move(category2), simpleValue, std::move(params));
}

// Fills the caller's struct at once and queues nothing. A missing record gives the texts of a
// default trace.
int Core::GetTraceHint(OrlixPCTraceHint& traceHint) {
    const auto record = getTrace();
    // Copied in one read so the five texts belong to the same state. The copy ends on return, so
    // the struct must take its pointers from internText and not from these strings.
    const InternalTrace trace = record ? record->get() : InternalTrace();
    // The session id handed out is the record's transaction id.
    traceHint.sessionId = internText(trace.transactionId);
    traceHint.refSessionId = internText(trace.refSessionId);
    traceHint.uuid = internText(trace.uuid);
    traceHint.serviceProtocol = internText(trace.serviceProtocol);
    traceHint.refSourceType = internText(trace.refSourceType);
    sendEventNow("pcsdk.ontracehint");
    LOG_DEBUG << "    GetTraceHint return struct";
    return 0;
}

// The configuration is published before the task is looked up, so whatever InitCallAccessToken
// starts already finds this core's copy. It stays published even when the call answers that the
// task is missing.
int Core::RequestToken() {
    // The token tasks and the launcher bridge read the process-wide copy from their own threads.
    setGlobalServerConfig(serverConfigOf(*this));
    const auto task = getTask<TokenTask>();
    if (!task) return ORLIX_PC_RESULT_TASK_MISSING;
    return task->InitCallAccessToken();
}

// Has no answer, so a missing report task shows in the log alone. Which sign-in applies is judged
// by whether the task list holds a LauncherDataTask, so that task must have been added before this
// call.
void Core::BeginReporting() {
    const auto report = getTask<ReportTask>();
    if (!report) {
        LOG_ERROR << "    ORLIX_PC_REPORT_TASK_EMPTY";
        return;
    }
    // Play time and heartbeats follow a sign-in from launcher data only.
    const SignInSource source = getTask<LauncherDataTask>() ? SignInSource::launcherData : SignInSource::launcherLibrary;
    report->BeginReporting(source);
}

// Asks the token task, while the two methods below read records. A missing task or record reads as
// 0 in all three.
int Core::GetTokenExternalError() {
    const auto task = getTask<TokenTask>();
    return task ? task->GetExternalError() : 0;
}

int Core::GetKvrExternalError() {
    const auto record = getKvrInfo();
    return record ? record->read([](const InternalKvrInfo& k) { return k.externalError; }) : 0;
}

int Core::GetMemberExternalError() {
    const auto record = getUserInfo();
    return record ? record->read([](const InternalUserInfo& u) { return u.externalError; }) : 0;
}

// Registers the function and answers the session's details in one call. Every refusal comes before
// the registration, so an empty result from here means that nothing was registered.
OrlixPCAddInResult Core::registerAddInCallback(OrlixPCAddInCallback* callback) {
    const std::string token = accessToken(*this);
    if (token.empty()) {
        LOG_ERROR << "    <registerAddInCallback> access token is empty";
        return emptyAddInResult();
    }
    // A null address acts as a null callback.
    const OrlixPCAddInCallback function = callback ? *callback : nullptr;
    const auto task = getTask<TokenTask>();
    // Unlike the missing token, these two cases are refused without a log line.
    if (function == nullptr || !task) return emptyAddInResult();
    task->addAddInCallback(function);

    const auto& config = getConfig();
    // Environment and game id are taken in one read so that they belong together; without a
    // configuration both are empty.
    const auto [environment, game] = config ? config->read([](const InternalConfig& c) {
        return std::make_pair(c.env, c.gameId);
    }) : std::make_pair(std::string(), std::string());
    // The plain member number is answered here, not the guid that userNumber prefers, and 0
    // without a record.
    const auto user = getUserInfo();
    OrlixPCAddInResult result;
    // The result carries pointers, so the texts go through internText: the local strings they are
    // made from end with this function.
    result.accessToken = internText(token);
    result.environment = internText(environment);
    result.gameId = internText(game);
    // The add-in record's number is signed by its definition: a member number above 2^63 keeps its bits.
    result.memberNo =
        static_cast<std::int64_t>(user ? user->read([](const InternalUserInfo& u) { return u.memberNo; }) : 0);
    return result;
}

}  // namespace sdk

// The sixteen service exports. Each is one call of the shared frame (ExportFrame.h) with its argument
// checks and its core operation; what differs between them is in their ServiceExport record.
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <cpprest/json.h>

#include "OrlixPCSDK.h"
#include "sdk/base/ControlCharacters.h"
#include "sdk/core/ExportFrame.h"
#include "sdk/core/ICore.h"
#include "sdk/state/InternalRecords.h"
#include "sdk/events/OrlixLogFeed.h"
#include "sdk/events/OrlixLogRest.h"
#include "sdk/state/Provider.h"
#include "sdk/events/RemoteLogService.h"

using sdk::ICore;
namespace ex = sdk::exports;

namespace {

// Lets the game ask for its token, user, statistics, achievements, ranks and popups, and set its
// profile, language and custom events. Each export hands serviceExport a ServiceExport record, an
// argument check and a core operation; a check answers 0 to let the call go on, or an error code
// to refuse it. Two exports add a last step that brings the remote event feed in line with what
// the core stored. Lambdas that need the arguments capture them by reference, so they are only
// valid while the export is running.
const ex::ServiceExport kGetTokenExport{"OrlixPC_GetToken", "pcsdk.gettoken.",
                                        "OrlixPC_GetToken orlix exception occurred.", nullptr,
                                        "OrlixPC_GetToken is fail"};
const ex::ServiceExport kGetUserExport{"OrlixPC_GetUser", "pcsdk.getuser.",
                                       "OrlixPC_GetUser orlix exception occurred.",
                                       "OrlixPC_GetUserInfo exception occurred."};
// Records with just a name and a stem leave the other fields at their defaults. The stem ends in a
// dot because an outcome word is joined to it, as in "pcsdk.getstat." plus "try".
const ex::ServiceExport kGetStatExport{"OrlixPC_GetStat", "pcsdk.getstat."};
const ex::ServiceExport kSetStatExport{"OrlixPC_SetStat", "pcsdk.setstat."};
const ex::ServiceExport kGetAchievementExport{"OrlixPC_GetAchievement", "pcsdk.getachievement."};
const ex::ServiceExport kGetAllAchievementExport{"OrlixPC_GetAllAchievement", "pcsdk.getallachievement."};
const ex::ServiceExport kGetRankExport{"OrlixPC_GetRank", "pcsdk.getrank."};
const ex::ServiceExport kSetGameProfileExport{"OrlixPC_SetGameProfile", "pcsdk.setgameprofile."};
const ex::ServiceExport kGetAutoPopupExport{"OrlixPC_GetAutoPopup", "pcsdk.getautopopup."};
const ex::ServiceExport kGetManualPopupExport{"OrlixPC_GetManualPopup", "pcsdk.getmanualpopup."};
const ex::ServiceExport kGetNewsPopupExport{"OrlixPC_GetNewsPopup", "pcsdk.getnewspopup."};
const ex::ServiceExport kGetCouponPopupExport{"OrlixPC_GetCouponPopup", "pcsdk.getcouponpopup."};
const ex::ServiceExport kGetCommunityPopupExport{"OrlixPC_GetCommunityPopup", "pcsdk.getcommunitypopup."};
// The event stem is spelled this way on the wire.
const ex::ServiceExport kSetPopupDisallowedExport{"OrlixPC_SetPopupDisallowed", "pcsdk.setpopupdisallowd."};
const ex::ServiceExport kSetLanguageExport{"OrlixPC_SetLanguage", "pcsdk.setlanguage."};
const ex::ServiceExport kStashCustomEventExport{"OrlixPC_StashCustomEvent", "pcsdk.stashcustomevent."};

// The longest language OrlixPC_SetLanguage takes: the length every language tag fits in.
constexpr std::size_t kLanguageMaxBytes = 35;

// After a stored game profile: every later remote event carries it as character_info.
ex::EventParams publishGameProfile(ICore& core, const std::string& worldId, std::int64_t characterNo) {
    // The profile is read back from the core instead of being taken from the arguments, so the
    // feed shows what was really stored.
    const auto profile = core.getGameProfile();
    if (profile) {
        // Both values are copied out in one read, so the number and the world id belong to the
        // same profile.
        const auto stored = profile->read([](const sdk::InternalGameProfile& p) {
            return std::make_pair(p.characterNo, p.worldId);
        });
        const auto remote =
            std::dynamic_pointer_cast<sdk::OrlixLogRest>(sdk::Provider<sdk::RemoteLogService>::get());
        // The cast gives null when the provider has no remote log service or has one of another
        // type; the feed is then left as it was and the call still succeeds.
        if (remote) {
            if (const auto feed = remote->getFeed()) {
                // Both members are set as one field, so an event cannot combine a new character
                // with an old world.
                feed->setField(
                    sdk::OrlixLogFeed::character_info,
                    {{"character_no", web::json::value::number(static_cast<int64_t>(stored.first))},
                     {"world_id", web::json::value::string(stored.second)}});
            }
        }
    }
    // These are the game's own arguments, as text: character 42 is "42" here but a JSON number in
    // the feed field.
    return {{"world_id", worldId}, {"character_no", std::to_string(characterNo)}};
}

}  // namespace

extern "C" {

ORLIX_PC_API OrlixPCResult OrlixPC_GetToken(void) {
    // There is no argument to refuse, hence noCheck; the core's code is the operation's result.
    return ex::serviceExport(kGetTokenExport, ex::noCheck, [](ICore& core) { return core.GetToken(); });
}

ORLIX_PC_API OrlixPCResult OrlixPC_GetUser(void) {
    return ex::serviceExport(kGetUserExport, ex::noCheck, [](ICore& core) { return core.GetUser(); });
}

ORLIX_PC_API OrlixPCResult OrlixPC_GetStat(const char* statId) {
    // The check works on the game's raw pointer, and the text is copied only in the operation, so
    // a refused call never copies it.
    return ex::serviceExport(
        kGetStatExport,
        [&] {
            return ex::isEmpty(statId) ? ex::refuse(ORLIX_PC_RESULT_STAT_EMPTY_ID,
                                                    "OrlixPC_GetStat statId parameter is null or empty")
                                       : 0;
        },
        [&](ICore& core) { return core.GetStat(ex::copyText(statId)); });
}

// Only the id is checked. The value goes to the core as it is, zero and negative numbers included.
ORLIX_PC_API OrlixPCResult OrlixPC_SetStat(const char* statId, int value) {
    return ex::serviceExport(
        kSetStatExport,
        [&] {
            return ex::isEmpty(statId) ? ex::refuse(ORLIX_PC_RESULT_STAT_EMPTY_ID,
                                                    "OrlixPC_SetStat statId parameter is null or empty")
                                       : 0;
        },
        [&](ICore& core) { return core.SetStat(ex::copyText(statId), value); });
}

ORLIX_PC_API OrlixPCResult OrlixPC_GetAchievement(const char* achievementId) {
    return ex::serviceExport(
        kGetAchievementExport,
        [&] {
            // The error code is specific to achievements, so the game can tell an empty id here
            // from an empty statistic id.
            return ex::isEmpty(achievementId)
                       ? ex::refuse(ORLIX_PC_RESULT_ACHIEVEMENT_EMPTY_ID,
                                    "OrlixPC_GetAchievement achievementId parameter is null or empty")
                       : 0;
        },
        [&](ICore& core) { return core.GetAchievement(ex::copyText(achievementId)); });
}

ORLIX_PC_API OrlixPCResult OrlixPC_GetAllAchievement(void) {
    return ex::serviceExport(kGetAllAchievementExport, ex::noCheck,
                             [](ICore& core) { return core.GetAllAchievement(); });
}

// Pages are counted from 1, and neither the index nor the size has an upper limit here; any such
// limit would have to come from further on.
ORLIX_PC_API OrlixPCResult OrlixPC_GetRank(const char* leaderboardId, unsigned int pageIndex,
                                           unsigned int pageSize, bool includeMyRank) {
    return ex::serviceExport(
        kGetRankExport,
        [&] {
            // The three refusals share one code and differ only in their text. With a valid id,
            // pageIndex 1 and pageSize 0, the first two tests pass and the last one refuses the
            // call.
            if (ex::isEmpty(leaderboardId)) {
                return ex::refuse(ORLIX_PC_RESULT_RANK_INVALID_ARGUMENT,
                                  "OrlixPC_GetRank leaderboardId parameter is null or empty");
            }
            if (pageIndex == 0) {
                return ex::refuse(ORLIX_PC_RESULT_RANK_INVALID_ARGUMENT,
                                  "OrlixPC_GetRank pageIndex parameter is zero");
            }
            if (pageSize == 0) {
                return ex::refuse(ORLIX_PC_RESULT_RANK_INVALID_ARGUMENT,
                                  "OrlixPC_GetRank pageSize parameter is zero");
            }
            return 0;
        },
        [&](ICore& core) {
            return core.GetRank(ex::copyText(leaderboardId), pageIndex, pageSize, includeMyRank);
        });
}

// Stores the world and character in the core, then lets publishGameProfile update the feed. The
// character number is not checked, so zero and negative values are passed on.
ORLIX_PC_API OrlixPCResult OrlixPC_SetGameProfile(const char* worldId, int64_t characterNo) {
    return ex::serviceExport(
        kSetGameProfileExport,
        [&] {
            // Has to come before the control character test, which is given the raw pointer and
            // should not meet a null one.
            if (ex::isEmpty(worldId)) {
                return ex::refuse(ORLIX_PC_RESULT_EMPTY_ARGUMENT,
                                  "OrlixPC_SetGameProfile worldId parameter is null or empty");
            }
            // The world id is the ServerID header the popup pages hand the game for its web view.
            if (sdk::holdsControlCharacter(worldId)) {
                // Answers with the same code as an empty id, so only the text tells the two
                // refusals apart.
                return ex::refuse(ORLIX_PC_RESULT_EMPTY_ARGUMENT,
                                  "OrlixPC_SetGameProfile worldId parameter holds a control character");
            }
            return 0;
        },
        [&](ICore& core) { return core.SetGameProfile(ex::copyText(worldId), characterNo); },
        [&](ICore& core) { return publishGameProfile(core, ex::copyText(worldId), characterNo); });
}

ORLIX_PC_API OrlixPCResult OrlixPC_GetAutoPopup(void) {
    return ex::serviceExport(kGetAutoPopupExport, ex::noCheck,
                             [](ICore& core) { return core.GetAutoPopup(); });
}

ORLIX_PC_API OrlixPCResult OrlixPC_GetManualPopup(const char* resourceKey) {
    return ex::serviceExport(
        kGetManualPopupExport,
        [&] {
            // The key picks the popup to fetch, and an empty one is refused here before the core
            // is asked.
            return ex::isEmpty(resourceKey)
                       ? ex::refuse(ORLIX_PC_RESULT_POPUP_EMPTY_RESOURCE_KEY,
                                    "OrlixPC_GetManualPopup resourceKey parameter is null or empty")
                       : 0;
        },
        [&](ICore& core) { return core.GetManualPopup(ex::copyText(resourceKey)); });
}

ORLIX_PC_API OrlixPCResult OrlixPC_GetNewsPopup(void) {
    return ex::serviceExport(kGetNewsPopupExport, ex::noCheck,
                             [](ICore& core) { return core.GetNewsPopup(); });
}

ORLIX_PC_API OrlixPCResult OrlixPC_GetCouponPopup(void) {
    return ex::serviceExport(kGetCouponPopupExport, ex::noCheck,
                             [](ICore& core) { return core.GetCouponPopup(); });
}

ORLIX_PC_API OrlixPCResult OrlixPC_GetCommunityPopup(void) {
    return ex::serviceExport(kGetCommunityPopupExport, ex::noCheck,
                             [](ICore& core) { return core.GetCommunityPopup(); });
}

// Both numbers reach the core unchecked, so a zero or negative count of days is for the core to
// deal with.
ORLIX_PC_API OrlixPCResult OrlixPC_SetPopupDisallowed(int popupId, int days) {
    return ex::serviceExport(kSetPopupDisallowedExport, ex::noCheck,
                             [&](ICore& core) { return core.SetPopupDisallowed(popupId, days); });
}

// The tests run from cheapest to most specific: null or empty, then length, then content. After a
// successful change the locale field of the feed follows the new language.
ORLIX_PC_API OrlixPCResult OrlixPC_SetLanguage(const char* language) {
    return ex::serviceExport(
        kSetLanguageExport,
        [&] {
            if (ex::isEmpty(language)) {
                return ex::refuse(ORLIX_PC_RESULT_EMPTY_ARGUMENT,
                                  "OrlixPC_SetLanguage language parameter is null or empty");
            }
            // The code travels in every remote event and popup request from now on; a language tag is
            // shorter than this, so a longer text is no language.
            if (::strnlen(language, kLanguageMaxBytes + 1) > kLanguageMaxBytes) {
                // strnlen looks at no more than 36 bytes, one above the limit, which is enough to
                // decide: a text of 35 bytes yields 35 and passes, while one of 36 or 500 yields
                // 36 and is refused. The length is in bytes, not characters. Keep the 35 in this
                // text in step with kLanguageMaxBytes.
                return ex::refuse(ORLIX_PC_RESULT_EMPTY_ARGUMENT,
                                  "OrlixPC_SetLanguage language parameter is longer than 35 bytes");
            }
            // It is a header of the shop and popup requests.
            if (sdk::holdsControlCharacter(language)) {
                // The length test has already passed, so this scan covers a short, terminated
                // text.
                return ex::refuse(ORLIX_PC_RESULT_EMPTY_ARGUMENT,
                                  "OrlixPC_SetLanguage language parameter holds a control character");
            }
            return 0;
        },
        [&](ICore& core) {
            // The named string owns the characters that c_str() points to and lives until
            // SetLanguage has returned.
            const std::string code = ex::copyText(language);
            return core.SetLanguage(code.c_str());
        },
        [](ICore& core) {
            // The code as the core stored it ("system" already replaced, lower case).
            if (const auto record = core.getLanguage()) {
                ex::setFeedField(sdk::OrlixLogFeed::locale,
                                 record->read([](const sdk::InternalLanguage& l) { return l.languageCode; }));
            }
            // The new language is already in the feed, so no extra event parameters are added.
            return ex::EventParams{};
        });
}

// Queues a named event with two categories, a number and optional key and value pairs. Only the
// name is required; the game must make sure that params really holds paramsSize entries, since the
// loop trusts that count.
ORLIX_PC_API OrlixPCResult OrlixPC_StashCustomEvent(const char* name, const char* category1,
                                                    const char* category2, float simpleValue,
                                                    OrlixPCCustomEventParameter* params, int paramsSize) {
    return ex::serviceExport(
        kStashCustomEventExport,
        [&] {
            return ex::isEmpty(name) ? ex::refuse(ORLIX_PC_RESULT_CUSTOM_EVENT_EMPTY_NAME,
                                                  "OrlixPC_StashCustomEvent name parameter is null or empty")
                                     : 0;
        },
        [&](ICore& core) {
            // Null texts, and a null array with a positive size, are taken as empty.
            sdk::CustomEventParams pairs;
            // A null array or a size of zero or less leaves pairs empty, and the event is stashed
            // without parameters. The test also keeps a negative size out of the cast below, where
            // -1 would become a huge unsigned number.
            if (params != nullptr && paramsSize > 0) {
                pairs.reserve(static_cast<std::size_t>(paramsSize));
                for (int i = 0; i < paramsSize; ++i) {
                    // Entries keep the game's order, and repeated keys are not merged: a size of 3
                    // gives three pairs, even if two share a key or one has a null value.
                    pairs.emplace_back(ex::copyText(params[i].key), ex::copyText(params[i].value));
                }
            }
            // The game's texts are copied once, here; from here on they are moved.
            return core.StashCustomEvent(ex::copyText(name), ex::copyText(category1), ex::copyText(category2),
                                         simpleValue, std::move(pairs));
        });
}

}  // extern "C"

/*
 * Fetches achievements over REST and turns the JSON answers into records with heap texts for the
 * game's closures. A request method builds the URL, then hands the transport a handler that owns
 * the closures and keeps the client alive. The handler passes the answer to ServiceAnswer::handle
 * with a parser; the parser fills an owning result and returns a delivery that calls onSuccess.
 * The URL is built before the request is made, so an unusable id throws to the caller and no
 * closure runs.
 */
#include "sdk/clients/AchievementRest.h"

#include <cpprest/json.h>

#include <limits>
#include <stdexcept>
#include <utility>

#include "sdk/log/Log.h"
#include "sdk/base/Utf8.h"
#include "sdk/http/PayloadReader.h"
#include "sdk/http/RecordText.h"
#include "sdk/http/UrlCheck.h"
#include "sdk/http/UrlRefusal.h"

namespace sdk {
namespace {

// Both operations below point to this, so they report the same pair of result codes: one for HTTP
// errors, one for a bad response.
constexpr ServiceClient kAchievementClient{"AchievementRest", "achievement", ORLIX_PC_RESULT_ACHIEVEMENT_HTTP_ERROR,
                                           ORLIX_PC_RESULT_ACHIEVEMENT_RESPONSE_ERROR};
// The payload kind must match what the parser expects: readAchievement reads an object here, while
// the list parser below calls as_array.
constexpr ServiceOperation kGetAchievement{&kAchievementClient, ORLIX_PC_FUNC_GET_ACHIEVEMENT,
                                           "- parseGetAchievement", log::Severity::error, PayloadKind::object};
constexpr ServiceOperation kGetAllAchievement{&kAchievementClient, ORLIX_PC_FUNC_GET_ALL_ACHIEVEMENT,
                                              "- parseGetAllAchievement", log::Severity::error, PayloadKind::array};

// Reads one achievement into a zeroed record whose texts its owner frees (also when this throws
// part-way). An element that is not an object reads as one without members.
void readAchievement(const web::json::value& element, OrlixPCAchievement& a) {
    // Each copy goes straight into the record as soon as it is made, so if a later member throws,
    // the owner still reaches the earlier ones. The record must come in zeroed: texts already in
    // it would be overwritten without being freed. freeAchievementTexts releases them with
    // std::free, so a new text member needs a malloc-family copy here and a matching free there.
    const PayloadReader reader(element);
    a.achievementId = dupCString(reader.text("achievement_id"));
    a.name = dupWideText(reader.wideText("name"));
    a.description = dupWideText(reader.wideText("description"));
    a.defaultImage = dupWideText(reader.wideText("default_image"));
    a.achievedImage = dupWideText(reader.wideText("achieved_image"));
    // The goal and its operation sit in a nested object, so they need a reader of their own;
    // "value" further down belongs to the outer element.
    const PayloadReader condition = reader.object("condition");
    a.condition.goalValue = condition.int32("goal_value");
    a.condition.valueOperation = dupCString(condition.text("value_operation"));
    a.condition.type = dupCString(condition.text("type"));
    a.value = reader.int32("value");
    a.status = dupCString(reader.text("status"));
}

// Appends to the caller's line, so the single and the list parser can each write their own heading
// first. Expects a record that readAchievement has filled, since it streams the text pointers as
// they are.
void describeAchievement(log::Line& out, const OrlixPCAchievement& a) {
    out << " achievement_id: " << a.achievementId << ", name: " << a.name
        << ", description: " << a.description << ", default_image: " << a.defaultImage
        << ", achieved_image: " << a.achievedImage << ", condition.goal_value: " << a.condition.goalValue
        << ", condition.value_operation: " << a.condition.valueOperation
        << ", condition.type: " << a.condition.type << ", value: " << a.value << ", status: " << a.status;
}

}  // namespace

// Host "H", game id "g1" and member 42 give "H/achievement/v2.0/service/g1/member/42". The result
// has no trailing slash; _achievementUrl adds one before its own segment.
std::string AchievementRest::_achievementsUrl(const std::string& host, const std::string& gameId,
                                              std::uint64_t memberNo) {
    // The ids go in as they are, each as one segment: the transport percent-encodes the finished URL.
    std::string url = host + "/achievement/v2.0/service/";
    transport::appendSegment(url, gameId);
    return url.append("/member/").append(std::to_string(memberNo));
}

// Extends the URL of all achievements, so a change of path there changes both requests. With
// achievement id "a7" the example above ends in "/member/42/a7".
std::string AchievementRest::_achievementUrl(const std::string& host, const std::string& gameId,
                                             std::uint64_t memberNo, const std::string& achievementId) {
    std::string url = _achievementsUrl(host, gameId, memberNo) + "/";
    transport::appendSegment(url, achievementId);
    return url;
}

// Checks the same caller texts that the two URL builders insert. If another text ever goes into
// those URLs, it has to be added to this chain too, or the check and the request will disagree.
bool AchievementRest::refusesUrl(const std::string& host, const std::string& gameId,
                                 const std::string& achievementId) const noexcept {
    // The rest of both URLs (their words and the member number) holds none of what is refused.
    return UrlRefusal().host(host).segment(gameId).segment(achievementId).refused();
}

RequestOptions AchievementRest::_requestOptions(const std::string& accessToken) {
    return serviceRequestOptions(ServiceQueue::achievements, 0, accessToken);
}

// Needs the client to be owned by a shared_ptr: shared_from_this throws std::bad_weak_ptr
// otherwise. The closures are moved into the handler, which passes them on by reference when the
// answer comes.
bool AchievementRest::GetAchievement(const std::string& host, const std::string& gameId, std::uint64_t memberNo,
                                     const std::string& achievementId, const std::string& accessToken,
                                     GetAchievementCallback onSuccess, ErrorClosure onError) {
    const std::string url = _achievementUrl(host, gameId, memberNo, achievementId);
    LOG_DEBUG << "    URL: " << url;
    restful_.Request(url, _requestOptions(accessToken),
                     [self = shared_from_this(), onSuccess = std::move(onSuccess), onError = std::move(onError)](
                         const HttpResponse& response, std::exception_ptr failure) {
                         self->GetAchievementResponse(response, failure, onSuccess, onError);
                     });
    return true;
}

// Works like GetAchievement without the last path segment; the answer is then an array and goes to
// the list handler.
bool AchievementRest::GetAllAchievement(const std::string& host, const std::string& gameId, std::uint64_t memberNo,
                                        const std::string& accessToken, GetAllAchievementCallback onSuccess,
                                        ErrorClosure onError) {
    const std::string url = _achievementsUrl(host, gameId, memberNo);
    LOG_DEBUG << "    URL: " << url;
    restful_.Request(url, _requestOptions(accessToken),
                     [self = shared_from_this(), onSuccess = std::move(onSuccess), onError = std::move(onError)](
                         const HttpResponse& response, std::exception_ptr failure) {
                         self->GetAllAchievementResponse(response, failure, onSuccess, onError);
                     });
    return true;
}

// Parsing and delivering are two steps. The parser lambda builds the whole result first, so a
// member of the wrong type throws before the game's callback is entered.
void AchievementRest::GetAchievementResponse(const HttpResponse& response, const std::exception_ptr& failure,
                                             const GetAchievementCallback& onSuccess,
                                             const ErrorClosure& onError) noexcept {
    ServiceAnswer::handle(
        kGetAchievement, response, failure,
        [&onSuccess](const web::json::value& payload) -> Delivery {
            AchievementResult result = _parseGetAchievement(payload);
            // The delivery holds a copy of the result, which keeps the texts alive until it is
            // destroyed, but only a reference to onSuccess. It must therefore not outlive the
            // closure held by the request's handler. With an empty onSuccess the result is simply
            // released.
            return [&onSuccess, result] {
                if (onSuccess) onSuccess(true, result);
            };
        },
        onError);
}

void AchievementRest::GetAllAchievementResponse(const HttpResponse& response, const std::exception_ptr& failure,
                                                const GetAllAchievementCallback& onSuccess,
                                                const ErrorClosure& onError) noexcept {
    ServiceAnswer::handle(
        kGetAllAchievement, response, failure,
        [&onSuccess](const web::json::value& payload) -> Delivery {
            AchievementListResult result = _parseGetAllAchievement(payload);
            // Copying the holder shares the one array rather than duplicating the records; the
            // last copy to go frees it.
            return [&onSuccess, result] {
                if (onSuccess) onSuccess(true, result);
            };
        },
        onError);
}

AchievementResult AchievementRest::_parseGetAchievement(const web::json::value& payload) {
    // Owned from the start, so a member of the wrong type further down frees the texts made so far.
    AchievementResult result = makeAchievementResult();
    readAchievement(payload, result.get());
    // Checked first so that the description is not put together when debug logging is off.
    if (log::isEnabled(log::Severity::debug)) {
        log::Line line(log::Severity::debug);
        line << "    <OrlixPCAchievement>";
        describeAchievement(line, result.get());
    }
    return result;
}

// Throws when the payload is not an array, before anything is allocated.
AchievementListResult AchievementRest::_parseGetAllAchievement(const web::json::value& payload) {
    const web::json::array& elements = payload.as_array();
    // An array longer than a record count can say cannot come in one answer body; refuse it rather
    // than cut it.
    if (elements.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::length_error("too many achievements");
    }
    const auto count = static_cast<std::int32_t>(elements.size());
    LOG_DEBUG << "    achievement size " << count;
    AchievementListResult result = makeAchievementListResult();
    // An empty answer is still a success: items stays null and count 0, the form AchievementList
    // prescribes for no entries.
    if (count == 0) return result;

    AchievementList& list = result.get();
    // The trailing parentheses zero every record, so those not yet read hold null pointers, which
    // std::free accepts.
    list.items = new OrlixPCAchievement[static_cast<std::size_t>(count)]();
    // Set before the records are read. If the third of five throws, freeAchievementList still
    // visits all five: two complete, one partly filled, two zeroed. Setting it after the loop
    // would leak the texts made so far.
    list.count = count;
    for (std::int32_t i = 0; i < count; ++i) readAchievement(elements.at(static_cast<std::size_t>(i)), list.items[i]);

    // One line per achievement.
    for (std::int32_t i = 0; i < count && log::isEnabled(log::Severity::debug); ++i) {
        log::Line line(log::Severity::debug);
        line << "    <OrlixPCAchievement> (Index: " << i << ")";
        describeAchievement(line, list.items[i]);
    }
    return result;
}

}  // namespace sdk

/*
 * Fetches one page of a leaderboard's ranks and turns the JSON answer into records the game can
 * read. GetRank builds the URL and queues the request with a handler that owns the client and both
 * closures; when the answer comes, the handler passes it to GetRankResponse. There
 * ServiceAnswer::handle is given the parser, which hands back a delivery that calls the success
 * closure. The page travels as a RankListResult from the parser to the game, so its texts and
 * array live as long as some copy of it does.
 */
#include "sdk/clients/LeaderboardRest.h"

#include <cpprest/json.h>

#include <limits>
#include <stdexcept>
#include <utility>

#include "sdk/log/Log.h"
#include "sdk/base/Utf8.h"
#include "sdk/http/CheckedNumber.h"
#include "sdk/http/PayloadReader.h"
#include "sdk/http/RecordText.h"
#include "sdk/http/UrlCheck.h"
#include "sdk/http/UrlRefusal.h"

namespace sdk {
namespace {

constexpr ServiceClient kLeaderboardClient{"LeaderboardRest", "leaderboard", ORLIX_PC_RESULT_RANK_HTTP_ERROR,
                                           ORLIX_PC_RESULT_RANK_RESPONSE_ERROR};
constexpr ServiceOperation kGetRank{&kLeaderboardClient, ORLIX_PC_FUNC_GET_RANK, "- parseGetRank",
                                    log::Severity::error, PayloadKind::object};

}  // namespace

// Reads the digits by hand, so the result doesn't depend on the locale: " +7" gives 7, "12ab"
// gives 12, and "" or "-" throws for want of a digit.
std::uint64_t LeaderboardRest::_memberNumber(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i >= text.size() || text[i] < '0' || text[i] > '9') {
        throw std::invalid_argument("user_id is not a decimal number");
    }
    std::uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const auto digit = static_cast<std::uint64_t>(text[i] - '0');
        // Tested before the multiplication, since unsigned arithmetic would wrap silently. With
        // value 1844674407370955161 a next digit of 5 passes and gives the 64-bit maximum, while a
        // 6 lowers the limit to 1844674407370955160 and throws.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            throw std::out_of_range("user_id is beyond 64 bits");
        }
        value = value * 10 + digit;
    }
    // The sign is judged only once the digits are read, so "-0" is accepted as 0 while "-5"
    // throws.
    if (negative && value != 0) throw std::out_of_range("user_id is negative");
    return value;
}

std::string LeaderboardRest::_rankUrl(const std::string& host, const std::string& leaderboardId,
                                      std::uint64_t userNo, std::uint32_t pageIndex, std::uint32_t pageSize) {
    // The id goes in as it is, as one segment: the transport percent-encodes the finished URL.
    std::string url = host + "/vexil/v2.0/rank/";
    transport::appendSegment(url, leaderboardId);
    url += "?page_index=" + std::to_string(pageIndex) + "&page_size=" + std::to_string(pageSize);
    if (userNo != 0) url += "&user_id=" + std::to_string(userNo);
    return url;
}

bool LeaderboardRest::refusesUrl(const std::string& host, const std::string& leaderboardId) const noexcept {
    // The rest of _rankUrl (its words, names and numbers) holds none of what is refused.
    return UrlRefusal().host(host).segment(leaderboardId).refused();
}

bool LeaderboardRest::GetRank(const std::string& host, const std::string& leaderboardId, std::uint64_t userNo,
                              std::uint32_t pageIndex, std::uint32_t pageSize, const std::string& accessToken,
                              GetRankCallback onSuccess, ErrorClosure onError) {
    // Built before anything is sent, so an id that _rankUrl refuses leaves by exception with
    // neither closure called.
    std::string url = _rankUrl(host, leaderboardId, userNo, pageIndex, pageSize);
    LOG_DEBUG << "    URL: " << url;

    restful_.Request(std::move(url), serviceRequestOptions(ServiceQueue::ranks, 0, accessToken),
                     [self = shared_from_this(), onSuccess = std::move(onSuccess), onError = std::move(onError)](
                         const HttpResponse& response, std::exception_ptr failure) {
                         self->GetRankResponse(response, failure, onSuccess, onError);
                     });
    return true;
}

void LeaderboardRest::GetRankResponse(const HttpResponse& response, const std::exception_ptr& failure,
                                      const GetRankCallback& onSuccess, const ErrorClosure& onError) noexcept {
    ServiceAnswer::handle(
        kGetRank, response, failure,
        [&onSuccess](const web::json::value& payload) -> Delivery {
            // The delivery holds onSuccess by reference, so it must run before GetRankResponse
            // returns. The parsed page is held by value, because this local is gone by the time
            // the delivery runs.
            Parsed parsed = _parseGetRank(payload);
            return [&onSuccess, parsed] {
                if (onSuccess) onSuccess(parsed.success, parsed.ranks);
            };
        },
        onError);
}

LeaderboardRest::Parsed LeaderboardRest::_parseGetRank(const web::json::value& payload) {
    const PayloadReader reader(payload);
    RankListResult result = makeRankListResult();
    RankList& list = result.get();
    // Read before the list is looked at but stored only after it is found, so an answer without a
    // list reports a total of 0.
    const std::uint32_t total = reader.uint32("total_count");

    if (!payload.is_object() || !payload.has_field("list") || !payload.at("list").is_array()) {
        LOG_DEBUG << "    list field not exist";
        return Parsed{false, result};
    }
    const web::json::array& elements = payload.at("list").as_array();
    // An array longer than a record count can say cannot come in one answer body; refuse it rather
    // than cut it.
    if (elements.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::length_error("too many ranks");
    }
    const auto count = static_cast<std::int32_t>(elements.size());
    LOG_DEBUG << "    rank size " << count;
    list.totalCount = total;
    // An empty page still succeeds and keeps the total: "total_count" 40 with an empty "list"
    // gives totalCount 40, count 0 and null items.
    if (count == 0) return Parsed{true, result};

    // Owned from here, so a failure part-way frees the texts made so far and the array.
    list.items = new OrlixPCRank[static_cast<std::size_t>(count)]();
    // Set before the first text is made. The array starts zeroed, so if record 2 of 5 throws,
    // freeRankList can still walk all 5: freeing a null text does nothing.
    list.count = count;
    for (std::int32_t i = 0; i < count; ++i) {
        const PayloadReader element(elements.at(static_cast<std::size_t>(i)));
        OrlixPCRank& rank = list.items[i];
        // A record without "user_id" keeps member number 0; one whose text isn't a number fails
        // the whole page.
        if (element.has("user_id")) rank.memberNo = _memberNumber(element.text("user_id"));
        rank.score = element.int32("score");
        // Read as the unsigned count it is, kept within the record's signed field.
        rank.rank = saturatingCast<std::int32_t>(static_cast<std::uint64_t>(element.uint32("rank")));
        // Both texts become the record's own and are released with std::free in freeRankList, so
        // they must not point into the JSON value.
        rank.nickname = dupWideText(element.wideText("user_name"));
        rank.profileImage = dupWideText(element.wideText("profile_image"));
    }

    // One line per rank.
    for (std::int32_t i = 0; i < count && log::isEnabled(log::Severity::debug); ++i) {
        const OrlixPCRank& rank = list.items[i];
        LOG_DEBUG << "    <OrlixPCRank> (Index: " << i << ") member_no: " << std::uint64_t{rank.memberNo}
                  << ", score: " << rank.score << ", rank: " << rank.rank << ", nickname: " << rank.nickname
                  << ", profile_image: " << rank.profileImage;
    }
    return Parsed{true, result};
}

}  // namespace sdk

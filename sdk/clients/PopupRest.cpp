/*
 * Fetches the opening, manual and news popups and turns their JSON into public records. The three
 * requests share the URL and header builders and differ in trigger, record type and closures. An
 * answer goes through ServiceAnswer::handle to its parser, where readPopup first gathers one
 * element into a PopupFields and fill then copies that into the record. Opening and manual popups
 * become lists through parseList, while news yields a single record. The records' texts are heap
 * copies held by an owner made before the first one is filled, so a failure part-way leaves
 * nothing behind.
 */
#include "sdk/clients/PopupRest.h"

#include <cpprest/json.h>

#include <stdexcept>
#include <type_traits>
#include <utility>

#include "sdk/log/Log.h"
#include "sdk/http/CheckedNumber.h"
#include "sdk/http/PayloadReader.h"
#include "sdk/http/RecordText.h"

namespace sdk {
namespace {

constexpr ServiceClient kPopupClient{"PopupRest", "popup", ORLIX_PC_RESULT_POPUP_HTTP_ERROR,
                                     ORLIX_PC_RESULT_POPUP_RESPONSE_ERROR};
// The payload of all three operations is an array, unlike the single object of the rank and member
// answers.
constexpr ServiceOperation kGetAutoPopup{&kPopupClient, ORLIX_PC_FUNC_GET_AUTO_POPUP, "- parseGetAutoPopup",
                                         log::Severity::error, PayloadKind::array};
constexpr ServiceOperation kGetManualPopup{&kPopupClient, ORLIX_PC_FUNC_GET_MANUAL_POPUP, "- parseGetManualPopup",
                                           log::Severity::debug, PayloadKind::array};
constexpr ServiceOperation kGetNewsPopup{&kPopupClient, ORLIX_PC_FUNC_GET_NEWS_POPUP, "- parseGetNewsPopup",
                                         log::Severity::debug, PayloadKind::array};

// One popup description as read from the answer, before it becomes a public record.
struct PopupFields {
    std::string origin;
    // Filled for manual popups only; the other kinds leave it empty.
    std::string resourceKey;
    std::int32_t id = 0;
    std::string url;
    bool closeButton = false;
    bool navigationBar = false;
    bool backButton = false;
    bool forwardButton = false;
    bool refreshButton = false;
    bool homeButton = false;
    bool disallowedButton = false;
    // Stays 0 for a popup without "ui"; with "ui" the answer must supply it.
    std::int32_t disallowedDay = 0;
    std::string normalFileUrl;
    std::string normalFileId;
    std::string pressedFileUrl;
    std::string pressedFileId;
    // Comes from "close_button_image", not from the popup itself, and stays 0 without that image.
    std::int32_t type = 0;
};

// The nested objects ("control", "visible", "close_button_image", ...) that hold something else than
// an object read as empty ones; only "ui" must be an object, since it must hold "disallowed_day".
PopupFields readPopup(const web::json::value& element, bool manual) {
    const PayloadReader reader(element);
    PopupFields f;
    f.origin = reader.text("origin");
    // An opening or news popup that happens to carry a "resource_key" has it ignored, as fill
    // copies the key into manual records only.
    if (manual) f.resourceKey = reader.text("resource_key");
    f.id = reader.int32("id");
    f.url = reader.text("url");

    const web::json::value* control = presentMember(element, "control");
    const web::json::value* ui = control != nullptr ? presentMember(*control, "ui") : nullptr;
    // A popup without "control" or "ui" is valid: it keeps its origin, id and url, while the flags
    // stay false and the button texts empty.
    if (ui == nullptr) return f;
    if (!ui->is_object()) throw std::runtime_error("popup \"ui\" is not an object");

    // Optional: without "visible" all seven flags stay false, and reading goes on with the day.
    if (const web::json::value* visibleValue = presentMember(*ui, "visible")) {
        const PayloadReader visible(*visibleValue);
        f.closeButton = visible.boolean("close_button");
        f.navigationBar = visible.boolean("navigation_bar");
        f.backButton = visible.boolean("back_button");
        f.forwardButton = visible.boolean("forward_button");
        f.refreshButton = visible.boolean("refresh_button");
        f.homeButton = visible.boolean("home_button");
        f.disallowedButton = visible.boolean("disallowed_button");
    }

    const web::json::value* day = presentMember(*ui, "disallowed_day");
    // Missing and non-numeric are both refused here, so a 0 in the record means either a real 0 or
    // a popup without "ui". The exception also leaves parseList, so one bad popup fails the whole
    // list.
    if (day == nullptr || !day->is_number()) throw std::runtime_error("popup \"ui\" lacks a numeric \"disallowed_day\"");
    f.disallowedDay = PayloadReader(*ui).int32("disallowed_day");

    // The image and its two states are each optional. With "normal" but no "pressed", the normal
    // texts are set and the pressed ones stay empty.
    if (const web::json::value* image = presentMember(*ui, "close_button_image")) {
        if (const web::json::value* normal = presentMember(*image, "normal")) {
            const PayloadReader n(*normal);
            f.normalFileUrl = n.text("file_url");
            f.normalFileId = n.text("file_id");
        }
        if (const web::json::value* pressed = presentMember(*image, "pressed")) {
            const PayloadReader p(*pressed);
            f.pressedFileUrl = p.text("file_url");
            f.pressedFileId = p.text("file_id");
        }
        f.type = PayloadReader(*image).int32("type");
    }
    return f;
}

// Every text gets its own heap copy, the empty text included. A failed copy throws; the record's
// owner frees the copies already made.
template <class Popup>
void fillCommon(Popup& record, const PopupFields& f) {
    // Expects a fresh record: the text pointers are overwritten without freeing what they held, so
    // filling the same record twice would leak the first copies.
    record.origin = dupCString(f.origin);
    record.id = f.id;
    record.url = dupCString(f.url);
    record.closeButton = f.closeButton;
    record.navigationBar = f.navigationBar;
    record.backButton = f.backButton;
    record.forwardButton = f.forwardButton;
    record.refreshButton = f.refreshButton;
    record.homeButton = f.homeButton;
    record.disallowedButton = f.disallowedButton;
    record.disallowedDay = f.disallowedDay;
    record.normalFileUrl = dupCString(f.normalFileUrl);
    record.normalFileId = dupCString(f.normalFileId);
    record.pressedFileUrl = dupCString(f.pressedFileUrl);
    record.pressedFileId = dupCString(f.pressedFileId);
    record.type = f.type;
}

// The overloads let parseList call fill by one name and have the record type choose whether a
// resource key is copied.
void fill(OrlixPCAutoPopup& record, const PopupFields& f) { fillCommon(record, f); }
void fill(OrlixPCNewsPopup& record, const PopupFields& f) { fillCommon(record, f); }
void fill(OrlixPCManualPopup& record, const PopupFields& f) {
    fillCommon(record, f);
    // Copied after the common fields; if this copy fails, the texts already in the record are
    // released by its owner.
    record.resourceKey = dupCString(f.resourceKey);
}

const char* flag(bool value) { return value ? "true" : "false"; }

template <class Popup>
void describePopup(log::Line& out, const Popup& p) {
    out << " origin: " << p.origin;
    // A constexpr test, because the discarded branch isn't instantiated: the other record types
    // then need no resourceKey member to compile.
    if constexpr (std::is_same_v<Popup, OrlixPCManualPopup>) out << ", resource_key: " << p.resourceKey;
    out << ", id: " << std::int32_t{p.id} << ", url: " << p.url << ", close_button: " << flag(p.closeButton)
        << ", navigation_bar: " << flag(p.navigationBar) << ", back_button: " << flag(p.backButton)
        << ", forward_button: " << flag(p.forwardButton) << ", refresh_button: " << flag(p.refreshButton)
        << ", home_button: " << flag(p.homeButton) << ", disallowed_button: " << flag(p.disallowedButton)
        << ", disallowed_day: " << std::int32_t{p.disallowedDay} << ", normal_file_url: " << p.normalFileUrl
        << ", normal_file_id: " << p.normalFileId << ", pressed_file_url: " << p.pressedFileUrl
        << ", pressed_file_id: " << p.pressedFileId << ", type: " << std::int32_t{p.type};
}

// The number of popups in the answer, as the record count.
std::int32_t popupCount(const web::json::value& payload, const char* sizeLog) {
    // A payload that isn't an array counts as 0 popups, so the callers can return before they
    // touch as_array. A size beyond 2147483647 is held at that value instead of turning negative.
    const std::size_t size = payload.is_array() ? payload.as_array().size() : 0;
    const std::int32_t n = saturatingCast<std::int32_t>(static_cast<std::uint64_t>(size));
    LOG_DEBUG << "    " << sizeLog << n;
    return n;
}

// Shared by the opening and manual parsers. The caller picks the record type and passes the
// matching make function, which returns an owner with room for n records; sizeLog and tag only
// shape the debug lines.
template <class Popup>
OwnedRecord<PopupList<Popup>> parseList(const web::json::value& payload, const char* sizeLog, const char* tag,
                                        OwnedRecord<PopupList<Popup>> (*make)(std::int32_t)) {
    const std::int32_t n = popupCount(payload, sizeLog);
    // Owned from the start: a popup that fails further down frees every record made so far.
    OwnedRecord<PopupList<Popup>> result = make(n);
    // Must come before as_array, which throws on a value that isn't an array; popupCount has
    // reported such a value as 0.
    if (n == 0) return result;
    const web::json::array& elements = payload.as_array();
    // Fixed by the record type, so readPopup looks for a resource key exactly where fill will copy
    // one.
    constexpr bool manual = std::is_same_v<Popup, OrlixPCManualPopup>;
    for (std::int32_t i = 0; i < n; ++i) {
        // readPopup finishes before fill starts, so a malformed element throws while its own
        // record is still untouched; only the earlier records then hold texts to free.
        fill(result->popups[i], readPopup(elements.at(static_cast<std::size_t>(i)), manual));
    }
    // One line per popup.
    for (std::int32_t i = 0; i < n && log::isEnabled(log::Severity::debug); ++i) {
        log::Line line(log::Severity::debug);
        line << "    " << tag << " (Index: " << i << ")";
        // Reads the finished record, not the JSON, so the log shows the values the game will get.
        describePopup(line, result->popups[i]);
    }
    return result;
}

}  // namespace

// The query is already open when it returns, so a caller can add a parameter by appending
// "&name=value", as GetManualPopup does.
std::string PopupRest::_popupUrl(const std::string& host, const char* trigger) {
    // Texts go in as they are: the transport percent-encodes the finished URL.
    return host + "/popup-gw/v2.0/mashup-popups?mashup_trigger_type=" + trigger + "&device_type=PCSDK";
}

// Language, world and character go in headers rather than in the URL, so the debug line with the
// URL doesn't show them. The character number is sent as signed decimal text.
RequestOptions PopupRest::_requestOptions(const std::string& language, const std::string& worldId,
                                          std::int64_t characterNo, const std::string& accessToken) {
    RequestOptions options = serviceRequestOptions(ServiceQueue::popups, 0, accessToken);
    options.headers.emplace("Accept-Language", language);
    options.headers.emplace("World-Id", worldId);
    options.headers.emplace("Character-No", std::to_string(characterNo));
    return options;
}

bool PopupRest::GetAutoPopup(const std::string& host, const std::string& language, const std::string& worldId,
                             std::int64_t characterNo, const std::string& accessToken,
                             GetAutoPopupCallback onSuccess, ErrorClosure onError) {
    // Each closure falls back on its own: a caller may give a success closure and still use the
    // stored error closure. The stored one is copied now, so replacing it later doesn't affect
    // this request.
    if (!onSuccess) onSuccess = getAutoPopupCallback.get();
    if (!onError) onError = errorCallback.get();
    const std::string url = _popupUrl(host, "OPENING");
    LOG_DEBUG << "    URL: " << url;
    // The handler owns the client and both closures, which keeps them alive until the answer has
    // been handled.
    restful_.Request(url, _requestOptions(language, worldId, characterNo, accessToken),
                     [self = shared_from_this(), onSuccess = std::move(onSuccess), onError = std::move(onError)](
                         const HttpResponse& response, std::exception_ptr failure) {
                         self->GetAutoPopupResponse(response, failure, onSuccess, onError);
                     });
    return true;
}

// Takes the same path as GetAutoPopup, with the resource key as an extra query parameter that
// names the popup wanted.
bool PopupRest::GetManualPopup(const std::string& host, const std::string& language, const std::string& worldId,
                               std::int64_t characterNo, const std::string& resourceKey,
                               const std::string& accessToken, GetManualPopupCallback onSuccess,
                               ErrorClosure onError) {
    if (!onSuccess) onSuccess = getManualPopupCallback.get();
    if (!onError) onError = errorCallback.get();
    // The key is encoded on its own, because a "&" or "#" inside it would otherwise end the
    // parameter; once the URL is joined, such a character can't be told from a real separator.
    const std::string url = _popupUrl(host, "MANUAL") + "&resource_key=" + Restful::encodeComponent(resourceKey);
    LOG_DEBUG << "    URL: " << url;
    restful_.Request(url, _requestOptions(language, worldId, characterNo, accessToken),
                     [self = shared_from_this(), onSuccess = std::move(onSuccess), onError = std::move(onError)](
                         const HttpResponse& response, std::exception_ptr failure) {
                         self->GetManualPopupResponse(response, failure, onSuccess, onError);
                     });
    return true;
}

bool PopupRest::GetNewsPopup(const std::string& host, const std::string& language, const std::string& worldId,
                             std::int64_t characterNo, const std::string& accessToken,
                             GetNewsPopupCallback onSuccess, ErrorClosure onError) {
    // Filled in before the handler is built, since the handler moves these two closures into
    // itself and doesn't look at the stored ones again.
    if (!onSuccess) onSuccess = getNewsPopupCallback.get();
    if (!onError) onError = errorCallback.get();
    const std::string url = _popupUrl(host, "EVENT_NEWS");
    LOG_DEBUG << "    URL: " << url;
    restful_.Request(url, _requestOptions(language, worldId, characterNo, accessToken),
                     [self = shared_from_this(), onSuccess = std::move(onSuccess), onError = std::move(onError)](
                         const HttpResponse& response, std::exception_ptr failure) {
                         self->GetNewsPopupResponse(response, failure, onSuccess, onError);
                     });
    return true;
}

void PopupRest::GetAutoPopupResponse(const HttpResponse& response, const std::exception_ptr& failure,
                                     const GetAutoPopupCallback& onSuccess, const ErrorClosure& onError) noexcept {
    ServiceAnswer::handle(
        kGetAutoPopup, response, failure,
        [&onSuccess](const web::json::value& payload) -> Delivery {
            AutoPopupResult result = _parseGetAutoPopup(payload);
            // The result is captured by value, so the records outlive the parsing step; onSuccess
            // is only referred to, so the delivery must run before GetAutoPopupResponse returns.
            return [&onSuccess, result] {
                if (onSuccess) onSuccess(true, result);
            };
        },
        onError);
}

void PopupRest::GetManualPopupResponse(const HttpResponse& response, const std::exception_ptr& failure,
                                       const GetManualPopupCallback& onSuccess, const ErrorClosure& onError) noexcept {
    ServiceAnswer::handle(
        kGetManualPopup, response, failure,
        [&onSuccess](const web::json::value& payload) -> Delivery {
            ManualPopupResult result = _parseGetManualPopup(payload);
            // The capture holds another owner of the same list; the records are freed when the
            // last owner goes, whether or not a closure was there to take them.
            return [&onSuccess, result] {
                if (onSuccess) onSuccess(true, result);
            };
        },
        onError);
}

void PopupRest::GetNewsPopupResponse(const HttpResponse& response, const std::exception_ptr& failure,
                                     const GetNewsPopupCallback& onSuccess, const ErrorClosure& onError) noexcept {
    ServiceAnswer::handle(
        kGetNewsPopup, response, failure,
        [&onSuccess](const web::json::value& payload) -> Delivery {
            NewsPopupResult result = _parseGetNewsPopup(payload);
            // The flag is true for an answer without news as well, so the receiver has to
            // recognise that case by the record's empty texts.
            return [&onSuccess, result] {
                if (onSuccess) onSuccess(true, result);
            };
        },
        onError);
}

// An empty array is a success here: the closure gets a list of no popups, not an error.
AutoPopupResult PopupRest::_parseGetAutoPopup(const web::json::value& payload) {
    return parseList<OrlixPCAutoPopup>(payload, "auto popup size ", "<OrlixPCAutoPopup>", makeAutoPopupResult);
}

ManualPopupResult PopupRest::_parseGetManualPopup(const web::json::value& payload) {
    return parseList<OrlixPCManualPopup>(payload, "manual popup size ", "<OrlixPCManualPopup>",
                                         makeManualPopupResult);
}

NewsPopupResult PopupRest::_parseGetNewsPopup(const web::json::value& payload) {
    // Counts the whole array though at most one popup is used: with three in the answer the log
    // says 3 and one record comes out.
    const std::int32_t n = popupCount(payload, "news popup size ");
    // Holds exactly one record, not a list, so the result has no count to check.
    NewsPopupResult result = makeNewsPopupResult();
    if (n == 0) {
        // No news: one record of empty texts, zeros and false flags.
        fill(result.get(), PopupFields());
        return result;
    }
    // Only the first popup is shown; the others are not read.
    fill(result.get(), readPopup(payload.as_array().at(0), false));
    if (log::isEnabled(log::Severity::debug)) {
        log::Line line(log::Severity::debug);
        line << "    <OrlixPCNewsPopup>";
        describePopup(line, result.get());
    }
    // A malformed first popup throws before this point, but a malformed second one goes unnoticed,
    // because it isn't read.
    return result;
}

}  // namespace sdk

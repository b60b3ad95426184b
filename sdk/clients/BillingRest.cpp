/*
 * Sends the shop and billing requests and turns their answers into the records handed to the
 * game-side closures. Each public operation builds its URL with shopUrl, logs it without the shop
 * key, packs headers and body through _requestOptions and gives the transport a handler that holds
 * the client, the closures and whatever else that one request needs. When the answer arrives, the
 * handler calls the matching ...Response method, which passes a ServiceOperation and a parsing
 * lambda to ServiceAnswer. That lambda parses first and returns a Delivery that calls onSuccess.
 * No request state is kept in the client itself, so overlapping requests do not disturb one
 * another.
 */
#include "sdk/clients/BillingRest.h"

#include <cpprest/json.h>

#include <charconv>
#include <cmath>
#include <utility>

#include "sdk/log/Log.h"
#include "sdk/base/MaskKey.h"
#include "sdk/base/Stopwatch.h"
#include "sdk/base/Util.h"
#include "sdk/http/UrlCheck.h"

namespace sdk {
namespace {

// The operations below store the address of this object in their own constexpr initialisers, which
// needs static storage and a definition ahead of them.
constexpr ServiceClient kBillingClient{"BillingRest", "billing", ORLIX_PC_RESULT_BILLING_HTTP_ERROR,
                                       ORLIX_PC_RESULT_BILLING_RESPONSE_ERROR};
constexpr ServiceOperation kFetchShopCategories{&kBillingClient, ORLIX_PC_FUNC_FETCH_SHOP_CATEGORIES,
                                                "- parseFetchShopCategories", log::Severity::error,
                                                PayloadKind::object};
constexpr ServiceOperation kFetchProducts{&kBillingClient, ORLIX_PC_FUNC_FETCH_PRODUCTS, "- _parseFetchProducts",
                                          log::Severity::error, PayloadKind::object};
// Differs from kFetchProducts only in the function code, so an error can be told apart as coming
// from the probe while parsing and logging stay the same.
constexpr ServiceOperation kProbeProducts{&kBillingClient, ORLIX_PC_FUNC_IAP_INIT_PRODUCTS, "- _parseFetchProducts",
                                          log::Severity::error, PayloadKind::object};
constexpr ServiceOperation kStartPurchase{&kBillingClient, ORLIX_PC_FUNC_START_PURCHASE, "- _parseStartPurchase",
                                          log::Severity::error, PayloadKind::object};
// The encrypted answers log their parse line themselves, once the payload was decrypted and read.
constexpr ServiceOperation kConfirmPurchase{&kBillingClient, ORLIX_PC_FUNC_CONFIRM_PURCHASE, nullptr,
                                            log::Severity::error, PayloadKind::text};
// The payload kind is text because the answer carries an encrypted string; the JSON object exists
// only after _decryptPayload.
constexpr ServiceOperation kFetchInventory{&kBillingClient, ORLIX_PC_FUNC_FETCH_INVENTORY, nullptr,
                                           log::Severity::error, PayloadKind::text};

// The base ends in a slash and pathAndQuery starts with one, so the game id sits between them:
// host H, id "g1" and "/purchase" give H/shop/v3.0/g1/purchase. A host with a trailing slash would
// produce a double one.
std::string shopUrl(const std::string& host, const std::string& gameId, const std::string& pathAndQuery) {
    // The game id goes in as one segment (refused when it cannot stand as one), as it is. The query's
    // values from outside (the shop key, a category id) are encoded where they are set, so none can
    // end its value and start another parameter.
    std::string url = host + "/shop/v3.0/";
    transport::appendSegment(url, gameId);
    return url.append(pathAndQuery);
}

void logUrl(const std::string& maskedUrl) { LOG_DEBUG << "    URL: " << maskedUrl; }

// The result includes the surrounding quotes and has its special characters escaped, so callers
// must not add quotes: the text a"b comes back as "a\"b".
std::string jsonStringLiteral(const std::string& text) { return web::json::value::string(text).serialize(); }

// Shortest text that reads back as the same double, whatever the process's locale.
std::string numberText(double value) {
    // JSON has no notation for NaN or infinity, and to_chars would write "nan" or "inf" and make
    // the whole body invalid.
    if (!std::isfinite(value)) return "null";
    // The shortest form of a double takes at most 24 characters, as in -2.2250738585072014e-308,
    // so to_chars cannot run out of room here and its error code needs no check.
    char buffer[64];
    // Without a format argument to_chars picks the shorter of fixed and scientific notation: 4.99
    // gives "4.99", but 100000 gives "1e+05", which is still a valid JSON number. It writes no
    // terminating zero, hence the string is built from the pointer range.
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, written.ptr);
}

}  // namespace

// Shared by all five operations; method is 0 for the GET requests and 1 for the POST, and body
// stays empty for the former.
RequestOptions BillingRest::_requestOptions(std::int32_t method, const std::string& language,
                                            const InternalKvrInfo& kvrInfo, const std::string& accessToken,
                                            std::string body) {
    RequestOptions options = serviceRequestOptions(ServiceQueue::shop, method, accessToken, std::move(body));
    options.headers.emplace("X-Lang", language);
    options.headers.emplace("X-Nation", kvrInfo.nation);
    options.headers.emplace("X-Timezone", kvrInfo.timeZone);
    options.headers.emplace("X-Utc-Offset", std::to_string(kvrInfo.utcOffset));
    return options;
}

// Joins the JSON by hand, with texts going through jsonStringLiteral and the price through
// numberText. Lines (id 7, quantity 2) and (id 9, quantity 1) with price 4.5 end the body with
// "product_infos":[{"product_id":7,"quantity":2},{"product_id":9,"quantity":1}],"price":4.5}. An
// empty order gives an empty array. The salePrice of a line is not sent; only the total passed as
// price is.
std::string BillingRest::_purchaseBody(const std::string& shopKey, std::int64_t guid, const std::string& accessToken,
                                       const std::vector<OrderProduct>& orderProducts, double price) {
    std::string body = "{\"shop_key\":" + jsonStringLiteral(shopKey) + ",\"guid\":" + std::to_string(guid) +
                       ",\"access_token\":" + jsonStringLiteral(accessToken) + ",\"product_infos\":[";
    bool first = true;
    for (const OrderProduct& line : orderProducts) {
        // The comma goes before every line but the first, since JSON allows no trailing comma.
        if (!first) body += ",";
        first = false;
        body += "{\"product_id\":" + std::to_string(line.productId) + ",\"quantity\":" + std::to_string(line.quantity) +
                "}";
    }
    body += "],\"price\":" + numberText(price) + "}";
    return body;
}

bool BillingRest::FetchShopCategories(const std::string& host, const std::string& gameId, const std::string& language,
                                      const std::string& shopKey, const InternalKvrInfo& kvrInfo,
                                      const std::string& accessToken, FetchShopCategoriesCallback onSuccess,
                                      ErrorClosure onError) {
    // One lambda builds both the logged and the sent form, so the two differ only in how the key
    // is written.
    const auto path = [](const std::string& key) { return "/product/categories?shop_key=" + key; };
    // This is also the first call of shopUrl, so a refused game id throws here, before anything is
    // sent and before the closures are moved from.
    logUrl(shopUrl(host, gameId, path(maskKey(shopKey))));
    // The handler's shared_from_this keeps the client alive until the answer is handled, even if
    // the caller drops its own pointer meanwhile. It throws std::bad_weak_ptr when no shared_ptr
    // owns the client.
    restful_.Request(shopUrl(host, gameId, path(Restful::encodeComponent(shopKey))),
                     _requestOptions(0, language, kvrInfo, accessToken, {}),
                     [self = shared_from_this(), onSuccess = std::move(onSuccess), onError = std::move(onError)](
                         const HttpResponse& response, std::exception_ptr failure) {
                         self->FetchShopCategoriesResponse(response, failure, onSuccess, onError);
                     });
    return true;
}

bool BillingRest::FetchProducts(const std::string& host, const std::string& gameId, const std::string& language,
                                const std::string& shopKey, const std::string& categoryId, std::int64_t guid,
                                const InternalKvrInfo& kvrInfo, const std::string& accessToken, bool iapInitProbe,
                                FetchProductsCallback onSuccess, ErrorClosure onError) {
    // Read before any other work, so the time logged at the end covers building the request as
    // well as the round trip.
    const std::int64_t startTick = Util::Stopwatch::nowTicks();
    // The page size is the largest signed 32-bit value, which asks for the whole list in one page;
    // nothing here requests a second one. The guid needs no encoding because it is only digits and
    // perhaps a minus sign.
    const auto path = [&](const std::string& key) {
        return "/products?shop_key=" + key + "&category_id=" + Restful::encodeComponent(categoryId) +
               "&guid=" + std::to_string(guid) + "&page_size=2147483647";
    };
    logUrl(shopUrl(host, gameId, path(maskKey(shopKey))));
    ResponseHandler handler = [self = shared_from_this(), iapInitProbe, startTick, onSuccess = std::move(onSuccess),
                               onError = std::move(onError)](const HttpResponse& response,
                                                             std::exception_ptr failure) {
        self->FetchProductsResponse(response, failure, iapInitProbe, startTick, onSuccess, onError);
    };
    const std::string url = shopUrl(host, gameId, path(Restful::encodeComponent(shopKey)));
    const RequestOptions options = _requestOptions(0, language, kvrInfo, accessToken, {});
    // Both branches take the same handler, so the answer is treated alike; only whether this call
    // waits for it differs.
    if (iapInitProbe) {
        restful_.RequestSync(url, options, std::move(handler));
    } else {
        restful_.Request(url, options, std::move(handler));
    }
    return true;
}

bool BillingRest::StartPurchase(const std::string& host, const std::string& gameId, const std::string& language,
                                const std::string& shopKey, std::int64_t guid,
                                const std::vector<OrderProduct>& orderProducts, double price,
                                const InternalKvrInfo& kvrInfo, const std::string& accessToken,
                                StartPurchaseCallback onSuccess, ErrorClosure onError) {
    const std::string url = shopUrl(host, gameId, "/purchase");
    // Logged without masking because this URL holds no shop key; the key travels in the body.
    logUrl(url);
    restful_.Request(url,
                     _requestOptions(1, language, kvrInfo, accessToken,
                                     _purchaseBody(shopKey, guid, accessToken, orderProducts, price)),
                     [self = shared_from_this(), onSuccess = std::move(onSuccess), onError = std::move(onError)](
                         const HttpResponse& response, std::exception_ptr failure) {
                         self->StartPurchaseResponse(response, failure, onSuccess, onError);
                     });
    return true;
}

bool BillingRest::ConfirmPurchase(const std::string& host, const std::string& gameId, const std::string& language,
                                  const std::string& shopKey, std::int64_t guid, std::int64_t txnMstNo,
                                  const InternalKvrInfo& kvrInfo, const std::string& accessToken,
                                  ConfirmPurchaseCallback onSuccess, ErrorClosure onError) {
    // Taken once: it goes out as "ts" and comes back as the tag that completes the answer's key.
    const std::string ts = Util::nowMillisText();
    // Captures ts by reference and is called while the arguments of RequestWithTag are evaluated,
    // in unspecified order. So ts must be passed there as a copy: moving it could leave an empty
    // "ts" in the URL.
    const auto path = [&](const std::string& key) {
        return "/purchase/status?shop_key=" + key + "&guid=" + std::to_string(guid) +
               "&txn_mst_no=" + std::to_string(txnMstNo) + "&ts=" + ts;
    };
    logUrl(shopUrl(host, gameId, path(maskKey(shopKey))));
    restful_.RequestWithTag(
        shopUrl(host, gameId, path(Restful::encodeComponent(shopKey))),
        _requestOptions(0, language, kvrInfo, accessToken, {}),
        [self = shared_from_this(), onSuccess = std::move(onSuccess), onError = std::move(onError)](
            const HttpResponse& response, std::exception_ptr failure, std::string tag) {
            self->ConfirmPurchaseResponse(response, failure, tag, onSuccess, onError);
        },
        ts);
    return true;
}

bool BillingRest::FetchInventory(const std::string& host, const std::string& gameId, const std::string& language,
                                 const std::string& shopKey, std::int64_t guid, const InternalKvrInfo& kvrInfo,
                                 const std::string& accessToken, FetchInventoryCallback onSuccess,
                                 ErrorClosure onError) {
    // Used in both the URL and the tag. Reading the clock a second time for the tag could give
    // another millisecond, and the answer's key would no longer match.
    const std::string ts = Util::nowMillisText();
    const auto path = [&](const std::string& key) {
        return "/product/inventory?shop_key=" + key + "&guid=" + std::to_string(guid) + "&ts=" + ts;
    };
    logUrl(shopUrl(host, gameId, path(maskKey(shopKey))));
    restful_.RequestWithTag(
        shopUrl(host, gameId, path(Restful::encodeComponent(shopKey))),
        _requestOptions(0, language, kvrInfo, accessToken, {}),
        [self = shared_from_this(), onSuccess = std::move(onSuccess), onError = std::move(onError)](
            const HttpResponse& response, std::exception_ptr failure, std::string tag) {
            self->FetchInventoryResponse(response, failure, tag, onSuccess, onError);
        },
        ts);
    return true;
}

void BillingRest::FetchShopCategoriesResponse(const HttpResponse& response, const std::exception_ptr& failure,
                                              const FetchShopCategoriesCallback& onSuccess,
                                              const ErrorClosure& onError) noexcept {
    // The lambda runs the parser before it returns the Delivery, so a parser that throws leaves
    // onSuccess uncalled. The Delivery refers to onSuccess by reference and is valid only while
    // the request's handler, which owns that closure, is alive.
    ServiceAnswer::handle(
        kFetchShopCategories, response, failure,
        [&onSuccess](const web::json::value& payload) -> Delivery {
            bool success = false;
            ShopCategoryResult result = _parseFetchShopCategories(payload, success);
            // success and result are copied when this lambda is created, so it has to come after
            // the parser has set them.
            return [&onSuccess, success, result] { onSuccess(success, result); };
        },
        onError);
}

void BillingRest::FetchProductsResponse(const HttpResponse& response, const std::exception_ptr& failure, bool probe,
                                        std::int64_t startTick, const FetchProductsCallback& onSuccess,
                                        const ErrorClosure& onError) noexcept {
    ServiceAnswer::handle(
        probe ? kProbeProducts : kFetchProducts, response, failure,
        [&onSuccess, startTick](const web::json::value& payload) -> Delivery {
            bool success = false;
            // The callback takes a non-const vector reference. A vector captured by value would be
            // const inside the delivery lambda; the shared pointer gives mutable access and lets
            // copies of the lambda share one vector.
            auto products = std::make_shared<std::vector<InternalProduct>>(_parseFetchProducts(payload, success));
            return [&onSuccess, success, products, startTick] {
                onSuccess(success, *products);
                // Runs after onSuccess has returned, so the logged time includes the callback's
                // own work as well as transport and parsing.
                if (log::isEnabled(log::Severity::debug)) {
                    Util::Stopwatch stopwatch;
                    stopwatch.start = startTick;
                    const double seconds = stopwatch.elapsedSeconds();
                    LOG_DEBUG << "    The time taken to call the FetchProduct API ("
                              << Util::Stopwatch::toText(seconds) << ")";
                }
            };
        },
        onError);
}

void BillingRest::StartPurchaseResponse(const HttpResponse& response, const std::exception_ptr& failure,
                                        const StartPurchaseCallback& onSuccess, const ErrorClosure& onError) noexcept {
    ServiceAnswer::handle(
        kStartPurchase, response, failure,
        [&onSuccess](const web::json::value& payload) -> Delivery {
            PurchaseResult result = _parseStartPurchase(payload);
            // This parser reports no success flag, so true is fixed here; failures show up as
            // exceptions or failed answers instead.
            return [&onSuccess, result] { onSuccess(true, result); };
        },
        onError);
}

void BillingRest::ConfirmPurchaseResponse(const HttpResponse& response, const std::exception_ptr& failure,
                                          const std::string& tag, const ConfirmPurchaseCallback& onSuccess,
                                          const ErrorClosure& onError) noexcept {
    ServiceAnswer::handleTagged(
        kConfirmPurchase, response, failure, tag,
        [&onSuccess](const web::json::value& payload, const std::string& stamp) -> Delivery {
            // Decryption comes first because the parser needs the plain object. If it throws,
            // neither the parse line is logged nor onSuccess called.
            const web::json::value plain = _decryptPayload(payload, stamp);
            LOG_INFO << "    - _parseConfirmPurchase";
            PurchaseStatusResult result = _parseConfirmPurchase(plain);
            return [&onSuccess, result] { onSuccess(true, result); };
        },
        onError);
}

void BillingRest::FetchInventoryResponse(const HttpResponse& response, const std::exception_ptr& failure,
                                         const std::string& tag, const FetchInventoryCallback& onSuccess,
                                         const ErrorClosure& onError) noexcept {
    ServiceAnswer::handleTagged(
        kFetchInventory, response, failure, tag,
        [&onSuccess](const web::json::value& payload, const std::string& stamp) -> Delivery {
            bool success = false;
            // stamp is the tag bound at sending, so an answer is decrypted with its own request's
            // "ts" even when several inventory requests overlap.
            const web::json::value plain = _decryptPayload(payload, stamp);
            LOG_INFO << "    - _parseFetchInventory";
            InventoryResult result = _parseFetchInventory(plain, success);
            // Copies of result share one holder, so copying this lambda does not duplicate or
            // doubly free the item array.
            return [&onSuccess, success, result] { onSuccess(success, result); };
        },
        onError);
}

}  // namespace sdk

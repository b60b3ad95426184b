#pragma once
// The shop and billing service over REST, under host + "/shop/v3.0/" + game id:
//   GET  /product/categories?shop_key=                                     categories
//   GET  /products?shop_key=&category_id=&guid=&page_size=2147483647       products (and the probe)
//   POST /purchase                                                          start of a purchase
//   GET  /purchase/status?shop_key=&guid=&txn_mst_no=&ts=                  purchase status (encrypted)
//   GET  /product/inventory?shop_key=&guid=&ts=                            inventory (encrypted)
// Every request carries the bearer token and the headers X-Lang, X-Nation, X-Timezone and
// X-Utc-Offset. The shop key is masked in every logged URL; request bodies (access token, shop key)
// are never logged.
//
// Make it with std::make_shared: each request's handler holds the client shared.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "sdk/http/HttpResponse.h"
#include "sdk/http/RequestOptions.h"
#include "sdk/http/Restful.h"
#include "sdk/clients/BillingService.h"

namespace web::json {
class value;
}

namespace sdk {

class BillingRest : public BillingService, public std::enable_shared_from_this<BillingRest> {
public:
    BillingRest() = default;

    bool FetchShopCategories(const std::string& host, const std::string& gameId, const std::string& language,
                             const std::string& shopKey, const InternalKvrInfo& kvrInfo, const std::string& accessToken,
                             FetchShopCategoriesCallback onSuccess, ErrorClosure onError) override;
    bool FetchProducts(const std::string& host, const std::string& gameId, const std::string& language,
                       const std::string& shopKey, const std::string& categoryId, std::int64_t guid,
                       const InternalKvrInfo& kvrInfo, const std::string& accessToken, bool iapInitProbe,
                       FetchProductsCallback onSuccess, ErrorClosure onError) override;
    bool StartPurchase(const std::string& host, const std::string& gameId, const std::string& language,
                       const std::string& shopKey, std::int64_t guid, const std::vector<OrderProduct>& orderProducts,
                       double price, const InternalKvrInfo& kvrInfo, const std::string& accessToken,
                       StartPurchaseCallback onSuccess, ErrorClosure onError) override;
    bool ConfirmPurchase(const std::string& host, const std::string& gameId, const std::string& language,
                         const std::string& shopKey, std::int64_t guid, std::int64_t txnMstNo,
                         const InternalKvrInfo& kvrInfo, const std::string& accessToken,
                         ConfirmPurchaseCallback onSuccess, ErrorClosure onError) override;
    bool FetchInventory(const std::string& host, const std::string& gameId, const std::string& language,
                        const std::string& shopKey, std::int64_t guid, const InternalKvrInfo& kvrInfo,
                        const std::string& accessToken, FetchInventoryCallback onSuccess,
                        ErrorClosure onError) override;

    // The handlers of one request, given what was bound to it when it was sent. Never throw.
    void FetchShopCategoriesResponse(const HttpResponse& response, const std::exception_ptr& failure,
                                     const FetchShopCategoriesCallback& onSuccess,
                                     const ErrorClosure& onError) noexcept;
    // probe and startTick (the request's start, 100-ns ticks since 1970) belong to that request.
    void FetchProductsResponse(const HttpResponse& response, const std::exception_ptr& failure, bool probe,
                               std::int64_t startTick, const FetchProductsCallback& onSuccess,
                               const ErrorClosure& onError) noexcept;
    void StartPurchaseResponse(const HttpResponse& response, const std::exception_ptr& failure,
                               const StartPurchaseCallback& onSuccess, const ErrorClosure& onError) noexcept;
    // tag: the "ts" of the request, which completes the answer's key.
    void ConfirmPurchaseResponse(const HttpResponse& response, const std::exception_ptr& failure,
                                 const std::string& tag, const ConfirmPurchaseCallback& onSuccess,
                                 const ErrorClosure& onError) noexcept;
    void FetchInventoryResponse(const HttpResponse& response, const std::exception_ptr& failure,
                                const std::string& tag, const FetchInventoryCallback& onSuccess,
                                const ErrorClosure& onError) noexcept;

    // The parsers: a payload object in, the result and its success flag out (false only without a
    // "list" array). Throw on a text or object member of the wrong type, having freed what they made.
    static ShopCategoryResult _parseFetchShopCategories(const web::json::value& payload, bool& success);
    static std::vector<InternalProduct> _parseFetchProducts(const web::json::value& payload, bool& success);
    static PurchaseResult _parseStartPurchase(const web::json::value& payload);
    static PurchaseStatusResult _parseConfirmPurchase(const web::json::value& payload);
    static InventoryResult _parseFetchInventory(const web::json::value& payload, bool& success);

    // The decrypted payload of an encrypted answer as JSON. Throws when it does not decrypt, is not
    // UTF-8 or not JSON.
    static web::json::value _decryptPayload(const web::json::value& payload, const std::string& tag);

    // The purchase body: {"shop_key","guid","access_token","product_infos":[{"product_id","quantity"}],
    // "price"}; numbers written without regard to the process's locale.
    static std::string _purchaseBody(const std::string& shopKey, std::int64_t guid, const std::string& accessToken,
                                     const std::vector<OrderProduct>& orderProducts, double price);

private:
    static RequestOptions _requestOptions(std::int32_t method, const std::string& language,
                                          const InternalKvrInfo& kvrInfo, const std::string& accessToken,
                                          std::string body);

    Restful restful_;
};

}  // namespace sdk

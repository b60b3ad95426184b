#pragma once
// The shop and billing routes of the simulated platform, under /shop/v3.0/<game id>:
//   GET  /product/categories?shop_key=                       {"code":0,"value":{"list":[<categories>]}}
//   GET  /products?shop_key=&category_id=&guid=&page_size=   {"code":0,"value":{"list":[<products>]}}
//        (the category's products; an empty category_id lists every category's, in category order)
//   POST /purchase                                           {"code":0,"value":<purchase>}
//   GET  /purchase/status?shop_key=&guid=&txn_mst_no=&ts=    {"code":0,"value":"<Base64>"}
//   GET  /product/inventory?shop_key=&guid=&ts=              {"code":0,"value":"<Base64>"}
// The two last encrypt their payload with AES-256-CBC (PKCS #7) under the key prefix followed by the
// request's "ts", with the IV given at install (made-up test values), and answer 400 without a "ts".
// Without "Authorization: Bearer <token>": 401 {"code":401}. With a shop key set, another one
// answers 200 {"code":4003,"value":null}.
//
//   auto shop = sim::BillingRoutes::install(platform, "mygame", prefix19, iv16);
//   shop->setProducts("cat-a", {R"({"product_id":1,"category_id":"cat-a"})"});
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/platform/PlatformService.h"

namespace sim {

class BillingRoutes {
public:
    // Routes of one game in this service. The returned object may be dropped: the routes keep what
    // they need.
    static std::shared_ptr<BillingRoutes> install(PlatformService& service, std::string gameId, std::string keyPrefix,
                                                  std::string iv);

    // The answers' contents, as JSON texts. Categories and products are the elements of "list".
    void setCategories(std::vector<std::string> categories);
    void setProducts(const std::string& categoryId, std::vector<std::string> products);
    void setPurchase(std::string purchase);
    // The plaintexts the two encrypted routes answer with.
    void setPurchaseStatus(std::string plaintext);
    void setInventory(std::string plaintext);
    // Empty: any shop key is accepted (the default).
    void setShopKey(std::string shopKey);

    // While set, every billing request of this game is answered by script; an empty function returns
    // to the default answers.
    void setScript(RouteHandler script);

    // "/shop/v3.0/<game id>"
    std::string base() const;

    // The envelope of an encrypted answer to this request: plaintext encrypted under the key prefix
    // followed by the request's "ts".
    std::string encryptedEnvelope(const RecordedRequest& request, const std::string& plaintext) const;

    // Base64 (no line breaks) of AES-256-CBC with PKCS #7 padding. key 32 bytes, iv 16 bytes; throws
    // std::runtime_error otherwise.
    static std::string encrypt(const std::string& plaintext, const std::string& key, const std::string& iv);
    // Base64 of AES-256-CBC without padding (plaintext a multiple of 16 bytes), for damaged payloads.
    static std::string encryptRaw(const std::string& plaintext, const std::string& key, const std::string& iv);
    static std::string base64(const std::string& bytes);

    struct State;

private:
    BillingRoutes(PlatformService& service, std::string gameId);
    void installRoutes();

    PlatformService& service_;
    std::string gameId_;
    std::shared_ptr<State> state_;
};

}  // namespace sim

/*
 * Simulates a game's shop: plain JSON for categories, products and purchases, and AES-256-CBC
 * encrypted, base64-coded values for purchase status and inventory. Setters fill a State shared
 * with the route handlers, so a change shows in the next default answer. One wrapper puts the
 * script, the bearer check and the shop key check ahead of each route's own answer. The encryption
 * key is the configured prefix followed by the request's ts parameter.
 */
#include "sim/platform/BillingRoutes.h"

#include <openssl/evp.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace sim {

// keyPrefix and iv are set by install before the routes are registered and only read afterwards,
// so encryptedEnvelope can use them without locking. The mutex guards the fields below it.
struct BillingRoutes::State {
    std::string keyPrefix;
    std::string iv;
    mutable std::mutex mutex;
    std::vector<std::string> categories;
    std::map<std::string, std::vector<std::string>> products;
    // Inserted into the answer unchanged, so it must be a complete JSON value.
    std::string purchase = R"({"txn_mst_no":5001,"temp_payment_url":"https://pay.invalid/5001","purchase_progress":1})";
    // This and inventory are kept as plaintext and encrypted per request, because the key changes
    // with ts.
    std::string purchaseStatus = R"({"status":true,"shop_key":"","product_infos":[]})";
    std::string inventory = R"({"list":[]})";
    std::string shopKey;
    RouteHandler script;
};

namespace {

// An empty vector gives an empty string, which the list answers turn into [].
std::string joined(const std::vector<std::string>& elements) {
    std::string out;
    for (const std::string& e : elements) {
        if (!out.empty()) out += ",";
        out += e;
    }
    return out;
}

// A missing parameter and an empty one look the same to the caller.
std::string param(const RecordedRequest& request, const std::string& name) {
    const auto found = request.params.find(name);
    return found == request.params.end() ? std::string() : found->second;
}

bool authorised(const RecordedRequest& request) {
    const auto value = request.header("Authorization");
    return value && value->size() > 7 && value->compare(0, 7, "Bearer ") == 0;
}

std::string cipher(const std::string& plaintext, const std::string& key, const std::string& iv, bool pad) {
    // OpenSSL gets bare pointers and reads 32 and 16 bytes from them whatever the strings hold, so
    // other sizes must stop here. With a 22-byte prefix, for example, ts must have 10 characters.
    if (key.size() != 32 || iv.size() != 16) throw std::runtime_error("AES-256-CBC needs a 32-byte key and a 16-byte IV");
    // The smart pointer frees the context on the throwing paths as well.
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx) throw std::runtime_error("no cipher context");
    // Padding adds 1 to 16 bytes, so 32 spare bytes are enough.
    std::string out(plaintext.size() + 32, '\0');
    int written = 0;
    int last = 0;
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0) != 1 ||
        EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]), &written,
                          reinterpret_cast<const unsigned char*>(plaintext.data()), static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]) + written, &last) != 1) {
        throw std::runtime_error("encryption failed");
    }
    // A padded 20-byte plaintext has 16 bytes written by the update and 16 by the final call, so
    // 32 remain.
    out.resize(static_cast<std::size_t>(written + last));
    return BillingRoutes::base64(out);
}

}  // namespace

BillingRoutes::BillingRoutes(PlatformService& service, std::string gameId)
    : service_(service), gameId_(std::move(gameId)), state_(std::make_shared<State>()) {}

std::shared_ptr<BillingRoutes> BillingRoutes::install(PlatformService& service, std::string gameId,
                                                      std::string keyPrefix, std::string iv) {
    std::shared_ptr<BillingRoutes> routes(new BillingRoutes(service, std::move(gameId)));
    routes->state_->keyPrefix = std::move(keyPrefix);
    routes->state_->iv = std::move(iv);
    routes->installRoutes();
    return routes;
}

std::string BillingRoutes::base() const { return "/shop/v3.0/" + gameId_; }

std::string BillingRoutes::base64(const std::string& bytes) {
    // Every started group of 3 bytes becomes 4 characters, and EVP_EncodeBlock adds a NUL, hence
    // the + 1. For 32 bytes that is 4 * 11 + 1 = 45; the returned count omits the NUL, so the
    // result has 44.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string BillingRoutes::encrypt(const std::string& plaintext, const std::string& key, const std::string& iv) {
    return cipher(plaintext, key, iv, true);
}

// The last block decrypts to exactly the caller's bytes, so a test can supply malformed padding of
// its own.
std::string BillingRoutes::encryptRaw(const std::string& plaintext, const std::string& key, const std::string& iv) {
    return cipher(plaintext, key, iv, false);
}

// Builds the envelope the encrypted routes send, for a plaintext the caller picks, for instance
// inside a script. Without ts the key is the prefix alone, and cipher throws unless that is 32
// bytes long.
std::string BillingRoutes::encryptedEnvelope(const RecordedRequest& request, const std::string& plaintext) const {
    const std::string key = state_->keyPrefix + param(request, "ts");
    return R"({"code":0,"value":")" + encrypt(plaintext, key, state_->iv) + R"("})";
}

void BillingRoutes::setCategories(std::vector<std::string> categories) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->categories = std::move(categories);
}

void BillingRoutes::setProducts(const std::string& categoryId, std::vector<std::string> products) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Replaces the category's whole list; other categories are untouched.
    state_->products[categoryId] = std::move(products);
}

void BillingRoutes::setPurchase(std::string purchase) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->purchase = std::move(purchase);
}

void BillingRoutes::setPurchaseStatus(std::string plaintext) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->purchaseStatus = std::move(plaintext);
}

void BillingRoutes::setInventory(std::string plaintext) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->inventory = std::move(plaintext);
}

// An empty shopKey switches the key check off.
void BillingRoutes::setShopKey(std::string shopKey) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->shopKey = std::move(shopKey);
}

void BillingRoutes::setScript(RouteHandler script) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->script = std::move(script);
}

void BillingRoutes::installRoutes() {
    const std::shared_ptr<State> state = state_;
    // Each route: the script when one is set, else the checks every route shares, then its answer.
    const auto serve = [state](auto answer) {
        return [state, answer](const RecordedRequest& request) -> Reply {
            std::unique_lock<std::mutex> lock(state->mutex);
            if (state->script) {
                RouteHandler script = state->script;
                // Unlocked so that the script may call the setters.
                lock.unlock();
                return script(request);
            }
            if (!authorised(request)) return Reply::json(401, R"({"code":401})");
            std::string shopKey = param(request, "shop_key");
            if (request.method == "POST") {
                // A plain text search, not a JSON parse: a blank after the colon prevents a match.
                // A key found in the body overrides the query parameter.
                const auto at = request.body.find("\"shop_key\":\"");
                if (at != std::string::npos) {
                    // 12 is the length of the search text. In {"shop_key":"abc"} the match is at
                    // 1, the value starts at 13 and its closing quote is at 16, giving abc.
                    const auto start = at + 12;
                    shopKey = request.body.substr(start, request.body.find('"', start) - start);
                }
            }
            if (!state->shopKey.empty() && shopKey != state->shopKey) {
                // The refusal is in the body's code; the HTTP status stays 200.
                return Reply::json(200, R"({"code":4003,"value":null})");
            }
            try {
                // Runs with the mutex held, so an answer may read State directly but must not call
                // a setter, which would lock again.
                return answer(*state, request);
            } catch (const std::exception& e) {
                // A wrong key or IV size, thrown by cipher, reaches the client as a 500 with the
                // message as its text.
                return Reply::text(500, e.what());
            }
        };
    };
    const std::string root = base();

    service_.route("GET", root + "/product/categories", serve([](State& s, const RecordedRequest&) {
                       return Reply::json(200, R"({"code":0,"value":{"list":[)" + joined(s.categories) + "]}}");
                   }));
    service_.route("GET", root + "/products", serve([](State& s, const RecordedRequest& request) {
                       const std::string categoryId = param(request, "category_id");
                       std::vector<std::string> listed;
                       for (const auto& [id, products] : s.products) {
                           // Without a category_id every category is listed, in the map's order of
                           // ids; an unknown id gives an empty list.
                           if (!categoryId.empty() && id != categoryId) continue;
                           listed.insert(listed.end(), products.begin(), products.end());
                       }
                       return Reply::json(200, R"({"code":0,"value":{"list":[)" + joined(listed) + "]}}");
                   }));
    service_.route("POST", root + "/purchase", serve([](State& s, const RecordedRequest&) {
                       return Reply::json(200, R"({"code":0,"value":)" + s.purchase + "}");
                   }));
    // The member pointer selects the field while the request is served, so both encrypted routes
    // share this code and send the current text.
    const auto encrypted = [](const std::string State::*plaintext) {
        return [plaintext](State& s, const RecordedRequest& request) {
            const std::string ts = param(request, "ts");
            // Without ts no key can be formed, so the request is refused before encrypting.
            if (ts.empty()) return Reply::json(400, R"({"code":400})");
            return Reply::json(200, R"({"code":0,"value":")" +
                                        encrypt(s.*plaintext, s.keyPrefix + ts, s.iv) + R"("})");
        };
    };
    service_.route("GET", root + "/purchase/status", serve(encrypted(&State::purchaseStatus)));
    service_.route("GET", root + "/product/inventory", serve(encrypted(&State::inventory)));
}

}  // namespace sim

#pragma once
// The shop products of the last product answers, per category, so that OrlixPC_FetchProducts can
// answer from memory, OrlixPC_VerifyPurchase can tell whether a product was bought and a confirmed
// purchase can mark products as bought. Written on HTTP workers, read on the game's thread: every
// operation holds the cache's own lock, so a reader sees the state before or after a whole push,
// reset or updatePurchased. Lookups by product id are linear scans (the cache is small).
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

struct OrlixPCProduct;
struct OrlixPCPurchaseProduct;

namespace sdk {

// One shop product as parsed from the products answer (fields named after the answer's keys).
struct InternalProduct {
    std::int64_t product_id = 0;
    std::string inservice_item_id;
    std::wstring product_name;
    std::wstring product_desc;
    std::int32_t quantity = 0;
    std::int16_t product_type_code = 0;
    // The category the product was listed under.
    std::string category_id;
    std::string currency_code;
    double price = 0.0;
    double sale_price = 0.0;
    bool discount_flag = false;
    std::int16_t discount_type = 0;
    std::int32_t discount_type_value = 0;
    std::int64_t discount_start_dt = 0;
    std::int64_t discount_end_dt = 0;
    std::int32_t total_quantity = 0;
    std::int32_t member_quantity = 0;
    std::int32_t guid_quantity = 0;
    std::string thumbnail_url;
    bool withdraw_flag = false;
    // True once a confirmed purchase named the product.
    bool purchased_flag = false;
};

class InternalPurchaseCache {
public:
    // Adds the product under the category; products of that category with the same id are
    // overwritten by it instead (every field). A product also cached under other categories is still
    // added here, so the category's list shows everything its last answer named.
    void push(const std::string& categoryId, const InternalProduct& product);

    // Empties the cache, then pushes each product under its own category_id, in order.
    void reset(const std::vector<InternalProduct>& products);

    // True when any category holds a product with the same product_id.
    bool hasProduct(const InternalProduct& product) const;

    // Copies of that category's products in the order they were added; empty for an unknown category.
    std::vector<InternalProduct> getProducts(const std::string& categoryId) const;

    // Copies of the products of all categories, category after category (category order undefined).
    std::vector<InternalProduct> getAllProducts() const;

    // The products of the category (all categories when categoryId is empty) as a public array made
    // with new[], each text a separate malloc'ed copy (release each with free, the array with
    // delete[]). No products: count 0 and null, nothing allocated.
    OrlixPCProduct* makeProductArray(int& count, const std::string& categoryId) const;

    // Releases an array made by makeProductArray: every text, then the array. Null is allowed.
    static void freeProductArray(OrlixPCProduct* products, int count) noexcept;

    // True when a product of any category has that id and is marked purchased.
    bool isPurchased(std::int64_t productId) const;
    // The same within one category; false for an unknown category.
    bool isPurchasedInCategory(const std::string& categoryId, std::int64_t productId) const;

    // Marks every cached product named by one of the records as purchased, in every category that
    // holds it, and copies the record's total, member and guid quantities. A null array or a
    // count of 0 or less does nothing.
    void updatePurchased(int count, const OrlixPCPurchaseProduct* records);

    // Empties the cache.
    void clear();

private:
    void pushLocked(const std::string& categoryId, const InternalProduct& product);

    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::vector<InternalProduct>> categories_;
};

}  // namespace sdk

/*
 * Caches products by category and hands them out as copies, or as a C array of OrlixPCProduct
 * whose strings belong to that array. Products enter one at a time or as a full replacement, and
 * purchase records then update the cached entries in place. One mutex guards the map, and the
 * array is built from a copy after the lock is released. A product cached under two categories is
 * two separate entries, which is why purchase lookups and updates search beyond the first match.
 */
#include "sdk/state/InternalPurchaseCache.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "OrlixPCSDK.h"
#include "sdk/log/Log.h"
#include "sdk/base/Stopwatch.h"
#include "sdk/base/Util.h"

namespace sdk {
namespace {

char* duplicate(const std::string& text) {
    char* copy = ::strdup(text.c_str());
    // Throwing instead of storing null lets makeProductArray undo its work in one place. The copy
    // comes from malloc, so it must be released with free, not delete.
    if (!copy) throw std::bad_alloc();
    return copy;
}

wchar_t* duplicate(std::wstring text) {
    wchar_t* copy = Util::toWcsdup(std::move(text));
    if (!copy) throw std::bad_alloc();
    return copy;
}

}  // namespace

// The caller holds mutex_, or owns a cache no other thread can see. Keeps product ids unique
// within a category: pushing id 5 twice leaves one entry, at its first position, with the later
// values. The whole entry is replaced, so the purchased flag and quantities also become those of
// the pushed product.
void InternalPurchaseCache::pushLocked(const std::string& categoryId, const InternalProduct& product) {
    std::vector<InternalProduct>& products = categories_[categoryId];
    bool updated = false;
    for (InternalProduct& cached : products) {
        if (cached.product_id != product.product_id) continue;
        cached = product;
        updated = true;
        LOG_DEBUG << "    InternalPurchaseCache partial update --> " << product.product_id;
    }
    if (!updated) products.push_back(product);
}

void InternalPurchaseCache::push(const std::string& categoryId, const InternalProduct& product) {
    std::lock_guard<std::mutex> lock(mutex_);
    pushLocked(categoryId, product);
}

void InternalPurchaseCache::reset(const std::vector<InternalProduct>& products) {
    // Built aside and swapped in, so readers see the old or the new contents, never a half-filled
    // cache, and a failure while building leaves the old contents.
    InternalPurchaseCache fresh;
    // No lock is needed on fresh, which is local to this call. Repeated ids within a category
    // collapse to the last one in the list.
    for (const InternalProduct& product : products) fresh.pushLocked(product.category_id, product);
    std::lock_guard<std::mutex> lock(mutex_);
    // The old contents move into fresh and are destroyed after the lock is released, since the
    // lock was declared later.
    categories_.swap(fresh.categories_);
}

bool InternalPurchaseCache::hasProduct(const InternalProduct& product) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [category, products] : categories_) {
        for (const InternalProduct& cached : products) {
            // Only the id counts; the category and other fields of the argument are ignored.
            if (cached.product_id == product.product_id) return true;
        }
    }
    return false;
}

std::vector<InternalProduct> InternalPurchaseCache::getProducts(const std::string& categoryId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = categories_.find(categoryId);
    return it == categories_.end() ? std::vector<InternalProduct>() : it->second;
}

std::vector<InternalProduct> InternalPurchaseCache::getAllProducts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<InternalProduct> all;
    for (const auto& [category, products] : categories_) all.insert(all.end(), products.begin(), products.end());
    return all;
}

// An empty categoryId selects the products of all categories, so one cached under two categories
// appears twice. The caller must release the result through freeProductArray with the returned
// count; with no products the result is null and count is 0.
OrlixPCProduct* InternalPurchaseCache::makeProductArray(int& count, const std::string& categoryId) const {
    std::vector<InternalProduct> products = categoryId.empty() ? getAllProducts() : getProducts(categoryId);
    count = 0;
    if (products.empty()) return nullptr;

    auto* array = new OrlixPCProduct[products.size()]();  // zeroed: a partial array frees cleanly
    int filled = 0;
    try {
        for (const InternalProduct& product : products) {
            // Counted before its strings are copied, so a failure midway still frees this element.
            // If the third product fails at currencyCode, filled is 3: its earlier strings are
            // freed and its later pointers are still null, which free ignores.
            OrlixPCProduct& out = array[filled++];
            out.productId = product.product_id;
            out.inserviceItemId = duplicate(product.inservice_item_id);
            out.productName = duplicate(product.product_name);
            out.productDesc = duplicate(product.product_desc);
            out.quantity = product.quantity;
            out.productTypeCode = product.product_type_code;
            out.categoryId = duplicate(product.category_id);
            out.currencyCode = duplicate(product.currency_code);
            out.price = product.price;
            out.salePrice = product.sale_price;
            out.discountFlag = product.discount_flag;
            out.discountType = product.discount_type;
            out.discountTypeValue = product.discount_type_value;
            out.discountBeginDate = product.discount_start_dt;
            out.discountEndDate = product.discount_end_dt;
            out.totalQuantity = product.total_quantity;
            out.memberQuantity = product.member_quantity;
            out.guidQuantity = product.guid_quantity;
            out.thumbnailUrl = duplicate(product.thumbnail_url);
            out.withdrawFlag = product.withdraw_flag;
        }
    } catch (...) {
        freeProductArray(array, filled);
        throw;
    }
    // Set only once the array is complete, so count stays 0 when an exception leaves this method.
    count = static_cast<int>(products.size());
    return array;
}

// Count must match the number of elements filled, or strings are leaked or read past the end. The
// strings came from malloc-style copies and the array from new[], hence free for the former and
// delete[] for the latter.
void InternalPurchaseCache::freeProductArray(OrlixPCProduct* products, int count) noexcept {
    if (!products) return;
    for (int i = 0; i < count; ++i) {
        OrlixPCProduct& p = products[i];
        std::free(const_cast<char*>(p.inserviceItemId));
        std::free(const_cast<wchar_t*>(p.productName));
        std::free(const_cast<wchar_t*>(p.productDesc));
        std::free(const_cast<char*>(p.categoryId));
        std::free(const_cast<char*>(p.currencyCode));
        std::free(const_cast<char*>(p.thumbnailUrl));
    }
    delete[] products;
}

bool InternalPurchaseCache::isPurchased(std::int64_t productId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [category, products] : categories_) {
        for (const InternalProduct& product : products) {
            // An unflagged match does not end the search, because the same id may be flagged under
            // another category.
            if (product.product_id == productId && product.purchased_flag) return true;
        }
    }
    return false;
}

bool InternalPurchaseCache::isPurchasedInCategory(const std::string& categoryId, std::int64_t productId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = categories_.find(categoryId);
    if (it == categories_.end()) return false;
    for (const InternalProduct& product : it->second) {
        if (product.product_id == productId && product.purchased_flag) return true;
    }
    return false;
}

void InternalPurchaseCache::updatePurchased(int count, const OrlixPCPurchaseProduct* records) {
    // A null array or a count of zero or less changes nothing.
    if (!records || count <= 0) return;
    Util::Stopwatch stopwatch;
    // Started before the lock is taken, so the logged time includes waiting for it.
    stopwatch.restart();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [category, products] : categories_) {
            for (InternalProduct& product : products) {
                // Runs through all records without stopping at a match: if two records name the
                // same product, the quantities of the later one remain. Products without a record
                // keep their flag, since this method never clears one.
                for (int i = 0; i < count; ++i) {
                    const OrlixPCPurchaseProduct& record = records[i];
                    const std::int64_t productId = record.productId;  // a packed field: copied, not bound
                    if (productId != product.product_id) continue;
                    // The record's category is only logged: a product is marked wherever it is cached.
                    LOG_DEBUG << "    productId : " << productId << " of categoryId : "
                              << (record.categoryId ? record.categoryId : "") << " was purchased";
                    product.purchased_flag = true;
                    product.total_quantity = record.totalQuantity;
                    product.member_quantity = record.memberQuantity;
                    product.guid_quantity = record.guidQuantity;
                }
            }
        }
    }
    LOG_DEBUG << "    updatePurchsed duraton : " << Util::Stopwatch::toText(stopwatch.elapsedSeconds());
}

void InternalPurchaseCache::clear() {
    // Declared before the lock so that the old products are destroyed after it is released, which
    // keeps other threads from waiting on the cleanup.
    decltype(categories_) old;
    std::lock_guard<std::mutex> lock(mutex_);
    categories_.swap(old);
}

}  // namespace sdk

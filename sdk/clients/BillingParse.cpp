// The payload parsers of the billing client and the results they hand over.
#include <cpprest/json.h>

#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "sdk/log/Log.h"
#include "sdk/base/Utf8.h"
#include "sdk/clients/BillingCrypto.h"
#include "sdk/clients/BillingRest.h"
#include "sdk/http/PayloadReader.h"
#include "sdk/http/RecordText.h"

namespace sdk {
namespace {

// The records hold their texts as pointers to const, which std::free does not accept, hence the
// cast. Null is fine here, so a record that was only partly filled can be released with the same
// loop as a full one.
void freeText(const char* text) noexcept { std::free(const_cast<char*>(text)); }
void freeText(const wchar_t* text) noexcept { std::free(const_cast<wchar_t*>(text)); }

// The "list" array of a payload object, or null when there is none.
const web::json::array* listOf(const web::json::value& payload) {
    // The order of the tests matters: at() throws on a missing member, so the member's presence is
    // settled first. A "list" of another JSON type counts as no list at all.
    if (!payload.is_object() || !payload.has_field("list")) return nullptr;
    const web::json::value& list = payload.at("list");
    // The pointer leads into the payload itself, so it must not be used after the payload is gone.
    return list.is_array() ? &list.as_array() : nullptr;
}

int countOf(const web::json::array& array) {
    // Counts and indexes are int in the records and loops. A list of 2147483648 elements would not
    // fit and could come out negative, so it is refused before anything is allocated for it.
    if (array.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw std::length_error("billing answer: list too long");
    }
    return static_cast<int>(array.size());
}

const char* flagText(bool value) { return value ? "true" : "false"; }

// The "list" of a list answer and its size, logged as "<what> size <n>". Null (logged, and success
// false) when the payload has none: the answer then delivers an empty result as a failure.
const web::json::array* listedElements(const web::json::value& payload, const char* what, bool& success,
                                       int& count) {
    const web::json::array* list = listOf(payload);
    if (list == nullptr) {
        LOG_DEBUG << "    list field not exist";
        success = false;
        return nullptr;
    }
    count = countOf(*list);
    LOG_DEBUG << "    " << what << " size " << count;
    // An empty array is still a success: "list": [] gives success true with a count of 0, while a
    // payload without the array gives success false.
    success = true;
    return list;
}

// Reads the first count elements of a list (null only with a count of 0) in order: read(element, index)
// fills one record. Once every element was read, and when debug logging is on, describe(line, index)
// writes each record into a line of its own under the record's name and index.
template <class Read, class Describe>
void readElements(const web::json::array* list, int count, const char* recordLog, Read read,
                  Describe describe) {
    // Reading finishes for the whole list before any record is logged. If read throws on one
    // element, the exception leaves from here and no record of that answer has been written to the
    // log.
    for (int i = 0; i < count; ++i) read(PayloadReader(list->at(static_cast<std::size_t>(i))), i);
    // The level is tested in the loop condition, so with debug logging off no line is built and
    // describe is never called.
    for (int i = 0; i < count && log::isEnabled(log::Severity::debug); ++i) {
        log::Line line(log::Severity::debug);
        line << recordLog << " (Index: " << i << ")";
        describe(line, i);
    }
}

}  // namespace

// Needs count to match the length of the allocated array, since it visits that many entries. The
// texts go to std::free and the array to delete[], so whoever fills the record has to allocate
// each in the matching way.
void freeShopCategoryList(ShopCategoryList& list) noexcept {
    if (list.categories != nullptr) {
        for (int i = 0; i < list.count; ++i) {
            freeText(list.categories[i].categoryId);
            freeText(list.categories[i].parentCategoryId);
            freeText(list.categories[i].name);
        }
        delete[] list.categories;
    }
    // Back to null and zero, so releasing the same record a second time does nothing.
    list = ShopCategoryList{};
}

// Only the text is owned. The numbers in the record keep their values, and the pointer is set to
// null so that a repeated call is harmless.
void freePurchaseTexts(OrlixPCPurchase& purchase) noexcept {
    freeText(purchase.tempPaymentUrl);
    purchase.tempPaymentUrl = nullptr;
}

void freePurchaseStatus(PurchaseStatus& status) noexcept {
    if (status.products != nullptr) {
        for (int i = 0; i < status.count; ++i) freeText(status.products[i].categoryId);
        delete[] status.products;
    }
    // Outside the test for products, because the shop key is set even when the answer lists no
    // products.
    std::free(status.shopKey);
    status = PurchaseStatus{};
}

void freeInventoryList(InventoryList& list) noexcept {
    if (list.items != nullptr) {
        for (int i = 0; i < list.count; ++i) {
            freeText(list.items[i].inserviceItemId);
            freeText(list.items[i].productName);
            freeText(list.items[i].thumbnailUrl);
        }
        delete[] list.items;
    }
    list = InventoryList{};
}

// Each of these four pairs an empty record with the function that releases it. A parser creates
// its holder first and fills the record inside it, so an exception part way through leaves the
// release to the holder.
ShopCategoryResult makeShopCategoryResult() { return ShopCategoryResult(ShopCategoryList{}, freeShopCategoryList); }
PurchaseResult makePurchaseResult() { return PurchaseResult(OrlixPCPurchase{}, freePurchaseTexts); }
PurchaseStatusResult makePurchaseStatusResult() { return PurchaseStatusResult(PurchaseStatus{}, freePurchaseStatus); }
InventoryResult makeInventoryResult() { return InventoryResult(InventoryList{}, freeInventoryList); }

// Turns an encrypted payload, which must be a JSON string, into the JSON document inside it. The
// tag is the time stamp of the request being answered, since it completes the decryption key; the
// stamp of another request gives the wrong key.
web::json::value BillingRest::_decryptPayload(const web::json::value& payload, const std::string& tag) {
    std::string plaintext = BillingCrypto::decryptPayload(payload.as_string(), tag);
    // The JSON parser does not check the encoding; the records' texts must be UTF-8.
    if (!Util::isValidUtf8(plaintext)) {
        // A std::string does not clear its bytes when destroyed, so the plaintext is wiped by hand
        // on each way out of this function.
        wipeSecretText(plaintext);
        throw std::runtime_error("billing payload: decrypted text is not UTF-8");
    }
    try {
        web::json::value parsed = web::json::value::parse(plaintext);
        wipeSecretText(plaintext);
        return parsed;
    } catch (...) {
        // Malformed JSON makes parse throw. The plaintext is wiped first, then the same exception
        // goes on to the caller.
        wipeSecretText(plaintext);
        throw;
    }
}

ShopCategoryResult BillingRest::_parseFetchShopCategories(const web::json::value& payload, bool& success) {
    ShopCategoryResult result = makeShopCategoryResult();
    int count = 0;
    const web::json::array* list = listedElements(payload, "category", success, count);
    // With nothing to read the record stays as it was made, with a null array and a count of 0.
    // The flag set by listedElements is what tells an empty list from a missing one.
    if (list == nullptr || count == 0) return result;

    ShopCategoryList& out = result.get();
    // The parentheses zero the new entries, so texts not yet read are null. If the third of five
    // elements throws, the release walks all five and the null texts do no harm.
    out.categories = new OrlixPCShopCategory[count]();
    out.count = count;  // from here the holder frees whatever texts are set
    readElements(
        list, count, "    <OrlixPCShopCategory>",
        [&out](const PayloadReader& element, int i) {
            OrlixPCShopCategory& category = out.categories[i];
            category.categoryId = dupCString(element.text("category_id"));
            category.parentCategoryId = dupCString(element.text("category_parent_id"));
            category.displayNo = element.int32("category_display_no");
            category.name = dupWideText(element.wideText("category_name"));
            category.depth = element.int32("category_depth");
        },
        [&out](log::Line& line, int i) {
            const OrlixPCShopCategory& category = out.categories[i];
            // The braces give the log a plain int and would not compile if the conversion could
            // lose values.
            line << " category_id: " << category.categoryId
                 << ", category_parent_id: " << category.parentCategoryId
                 << ", category_display_no: " << int{category.displayNo} << ", name: " << category.name
                 << ", category_depth: " << int{category.depth};
        });
    return result;
}

// These records own their texts as strings, so the result is an ordinary vector and needs no
// release function. The success flag follows the same rule as for the categories.
std::vector<InternalProduct> BillingRest::_parseFetchProducts(const web::json::value& payload, bool& success) {
    std::vector<InternalProduct> products;
    int count = 0;
    const web::json::array* list = listedElements(payload, "product", success, count);
    if (list == nullptr || count == 0) return products;

    products.reserve(static_cast<std::size_t>(count));
    readElements(
        list, count, "    <InternalProduct>",
        [&products](const PayloadReader& element, int) {
            InternalProduct p;
            p.product_id = element.int64("product_id");
            p.inservice_item_id = element.text("inservice_item_id");
            p.product_name = element.wideText("product_name");
            p.product_desc = element.wideText("product_desc");
            p.quantity = element.int32("quantity");
            p.product_type_code = element.int16("product_type_code");
            p.category_id = element.text("category_id");
            p.currency_code = element.text("currency_code");
            p.price = element.number("price");
            p.sale_price = element.number("sale_price");
            p.discount_flag = element.boolean("discount_flag");
            p.discount_type = element.int16("discount_type");
            p.discount_type_value = element.int32("discount_type_value");
            p.discount_start_dt = element.int64("discount_start_dt");
            p.discount_end_dt = element.int64("discount_end_dt");
            p.total_quantity = element.int32("total_quantity");
            p.member_quantity = element.int32("member_quantity");
            p.guid_quantity = element.int32("guid_quantity");
            p.thumbnail_url = element.text("thumbnail_url");
            p.withdraw_flag = element.boolean("withdraw_flag");
            p.purchased_flag = element.boolean("purchased_flag");
            // Added only once all its members are read, one per element and in list order. That
            // keeps position i in the vector equal to element i of the list, which the logging
            // below relies on.
            products.push_back(std::move(p));
        },
        [&products](log::Line& line, int i) {
            const InternalProduct& p = products[static_cast<std::size_t>(i)];
            line << " product_id: " << p.product_id << ", inservice_item_id: " << p.inservice_item_id
                 << ", product_name: " << p.product_name << ", product_desc: " << p.product_desc
                 << ", quantity: " << p.quantity << ", product_type_code: " << p.product_type_code
                 << ", category_id: " << p.category_id << ", currency_code: " << p.currency_code
                 << ", price: " << p.price << ", sale_price: " << p.sale_price
                 << ", discount_flag: " << flagText(p.discount_flag) << ", discount_type: " << p.discount_type
                 << ", discount_type_value: " << p.discount_type_value
                 << ", discount_start_dt: " << p.discount_start_dt
                 << ", discount_end_dt: " << p.discount_end_dt << ", total_quantity: " << p.total_quantity
                 << ", member_quantity: " << p.member_quantity << ", guid_quantity: " << p.guid_quantity
                 << ", thumbnail_url: " << p.thumbnail_url << ", withdraw_flag: " << flagText(p.withdraw_flag)
                 << ", purchased_flag: " << flagText(p.purchased_flag);
        });
    return products;
}

// There is no success flag, as the payload is a single record and not a list. What the reader
// rejects leaves as an exception.
PurchaseResult BillingRest::_parseStartPurchase(const web::json::value& payload) {
    const PayloadReader reader(payload);
    PurchaseResult result = makePurchaseResult();
    OrlixPCPurchase& purchase = result.get();
    purchase.transactionMasterNo = reader.int64("txn_mst_no");
    // The copied text belongs to the holder as soon as it is assigned, so a failure while reading
    // the next member does not leak it.
    purchase.tempPaymentUrl = dupCString(reader.text("temp_payment_url"));
    purchase.purchaseProgress = reader.int32("purchase_progress");
    LOG_DEBUG << "    <OrlixPCPurchase> txn_mst_no: " << std::int64_t{purchase.transactionMasterNo}
              << ", temp_payment_url: " << purchase.tempPaymentUrl
              << ", purchase_progress: " << int{purchase.purchaseProgress};
    return result;
}

PurchaseStatusResult BillingRest::_parseConfirmPurchase(const web::json::value& payload) {
    const PayloadReader reader(payload);
    PurchaseStatusResult result = makePurchaseStatusResult();
    PurchaseStatus& out = result.get();
    out.status = reader.boolean("status");
    // Stored before the product list is looked at, so the holder already releases it if a product
    // fails to parse.
    out.shopKey = dupCString(reader.text("shop_key"));

    int count = 0;
    const web::json::array* infos = nullptr;
    // Unlike the list answers, a missing "product_infos" or one that is not an array is no failure
    // here: the status and shop key are delivered with no products.
    if (reader.has("product_infos") && payload.at("product_infos").is_array()) {
        infos = &payload.at("product_infos").as_array();
        count = countOf(*infos);
        LOG_DEBUG << "    purchase product size " << count;
    }
    // For an empty or missing list nothing is allocated, and products stays null with a count of
    // 0.
    if (count > 0) {
        out.products = new OrlixPCPurchaseProduct[count]();
        out.count = count;
    }
    // May be called with a null list, but the count is then 0 and neither loop touches it.
    readElements(
        infos, count, "    <OrlixPCPurchaseProduct>",
        [&out](const PayloadReader& element, int i) {
            OrlixPCPurchaseProduct& product = out.products[i];
            product.productId = element.int64("product_id");
            product.categoryId = dupCString(element.text("category_id"));
            product.totalQuantity = element.int32("total_quantity");
            product.memberQuantity = element.int32("member_quantity");
            product.guidQuantity = element.int32("guid_quantity");
        },
        [&out](log::Line& line, int i) {
            const OrlixPCPurchaseProduct& product = out.products[i];
            line << " product_id: " << std::int64_t{product.productId}
                 << ", category_id: " << product.categoryId
                 << ", total_quantity: " << int{product.totalQuantity}
                 << ", member_quantity: " << int{product.memberQuantity}
                 << ", guid_quantity: " << int{product.guidQuantity};
        });
    return result;
}

// Follows the same steps as the category parser: a missing list clears the success flag, and an
// empty one succeeds with a null array.
InventoryResult BillingRest::_parseFetchInventory(const web::json::value& payload, bool& success) {
    InventoryResult result = makeInventoryResult();
    int count = 0;
    const web::json::array* list = listedElements(payload, "inventory item", success, count);
    if (list == nullptr || count == 0) return result;

    InventoryList& out = result.get();
    out.items = new OrlixPCInventoryItem[count]();
    // Set after the allocation succeeded and before the first text is copied. Set later, a
    // throwing element would leave the texts already copied unreleased; set earlier, the count
    // could describe an array that does not exist.
    out.count = count;
    readElements(
        list, count, "    <OrlixPCInventoryItem>",
        [&out](const PayloadReader& element, int i) {
            OrlixPCInventoryItem& item = out.items[i];
            item.transactionMasterNo = element.int64("txn_mst_no");
            item.transactionDetailNo = element.int64("txn_dtl_no");
            item.productId = element.int64("product_id");
            item.inserviceItemId = dupCString(element.text("inservice_item_id"));
            // Product names are kept as wide text while the other texts stay narrow, so the two
            // copies come from different functions. The release picks the matching freeText
            // overload by pointer type.
            item.productName = dupWideText(element.wideText("product_name"));
            item.quantity = element.int32("quantity");
            item.thumbnailUrl = dupCString(element.text("thumbnail_url"));
        },
        [&out](log::Line& line, int i) {
            const OrlixPCInventoryItem& item = out.items[i];
            line << " txn_mst_no: " << std::int64_t{item.transactionMasterNo}
                 << ", txn_dtl_no: " << std::int64_t{item.transactionDetailNo}
                 << ", product_id: " << std::int64_t{item.productId}
                 << ", inservice_item_id: " << item.inserviceItemId << ", product_name: " << item.productName
                 << ", thumbnail_url: " << item.thumbnailUrl;
        });
    return result;
}

}  // namespace sdk

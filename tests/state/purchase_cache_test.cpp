// The purchase cache: push within and across categories, reset, the public product arrays (whose
// texts the receiver frees one by one; run under ASan), purchase marks and unknown categories.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "tests/support/LogCapture.h"
#include "OrlixPCSDK.h"
#include "sdk/state/InternalPurchaseCache.h"

namespace {

using orlix::test::LogCapture;
using sdk::InternalProduct;
using sdk::InternalPurchaseCache;
using sdk::log::Severity;

// Each test fills its own cache with push or reset, then checks what the cache gives back, as
// product copies or as the array allocated for a receiver. The helper here supplies the input: the
// id goes into the texts, and the tag tells two versions of one id apart. Its fixed values
// reappear as literals in the field and quantity checks, so a change here must be repeated there.
// Where log lines are compared, the capture is created after the set-up pushes and just before the
// calls under test. An array from makeProductArray is released exactly once, text by text or
// through freeProductArray.
InternalProduct product(std::int64_t id, const std::string& category, const std::string& tag = "") {
    InternalProduct p;
    p.product_id = id;
    p.inservice_item_id = "item-" + std::to_string(id) + tag;
    // The tag is widened character by character, which is only right for ASCII tags. The non-ASCII
    // prefix makes the later comparison cover wide text beyond plain ASCII.
    p.product_name = L"\uc0c1\ud488 " + std::to_wstring(id) + std::wstring(tag.begin(), tag.end());
    p.product_desc = L"desc " + std::to_wstring(id);
    p.quantity = 1;
    p.product_type_code = 2;
    p.category_id = category;
    p.currency_code = "KRW";
    // Both prices have exact binary fractions (.5 and .25), so the tests can compare them with
    // plain equality.
    p.price = 1000.5;
    p.sale_price = 900.25;
    p.discount_flag = true;
    p.discount_type = 3;
    p.discount_type_value = 10;
    p.discount_start_dt = 1700000000000;
    p.discount_end_dt = 1800000000000;
    // The three quantities differ from one another, so a copy that mixes up two of them fails the
    // field checks.
    p.total_quantity = 5;
    p.member_quantity = 6;
    p.guid_quantity = 7;
    p.thumbnail_url = "https://img.example.test/" + std::to_string(id) + ".png";
    // purchased_flag is not set here. Tests that need it set it themselves, and the others expect
    // it to start out false.
    p.withdraw_flag = false;
    return p;
}

// Reduces a product list to its ids in the same order, so one comparison covers order, count and
// repeats.
std::vector<std::int64_t> ids(const std::vector<InternalProduct>& products) {
    std::vector<std::int64_t> out;
    for (const InternalProduct& p : products) out.push_back(p.product_id);
    return out;
}

TEST(PurchaseCacheTest, PushAppendsInOrderAndOverwritesWithinTheCategory) {
    InternalPurchaseCache cache;
    cache.push("A", product(1, "A"));
    cache.push("A", product(2, "A"));
    cache.push("A", product(3, "A"));
    EXPECT_EQ(ids(cache.getProducts("A")), (std::vector<std::int64_t>{1, 2, 3}));

    InternalProduct replacement = product(2, "A", "-new");
    // Only the replacement carries the flag and updatePurchased is never called here, so
    // isPurchased(2) can be true only if push stored the flag too.
    replacement.purchased_flag = true;
    replacement.price = 1.0;
    LogCapture log;
    cache.push("A", replacement);
    // The whole list is compared, so one overwrite must log exactly one debug line.
    EXPECT_EQ(log.messages(Severity::debug),
              (std::vector<std::string>{"    InternalPurchaseCache partial update --> 2"}));

    const std::vector<InternalProduct> a = cache.getProducts("A");
    EXPECT_EQ(ids(a), (std::vector<std::int64_t>{1, 2, 3}));  // overwritten in place
    EXPECT_EQ(a[1].inservice_item_id, "item-2-new");
    EXPECT_EQ(a[1].price, 1.0);
    EXPECT_TRUE(a[1].purchased_flag);  // the whole product, the flag included
    EXPECT_TRUE(cache.isPurchased(2));
}

TEST(PurchaseCacheTest, ProductCachedElsewhereIsStillAddedToItsNewCategory) {
    InternalPurchaseCache cache;
    const InternalProduct p = product(10, "A");
    cache.push("A", p);
    // Same id with another text: an id is unique within a category, not across the cache, so this
    // push must neither overwrite nor be dropped.
    InternalProduct p2 = product(10, "B", "-b");
    cache.push("B", p2);

    // B lists what its answer named; A keeps its own copy unchanged.
    ASSERT_EQ(cache.getProducts("B").size(), 1u);
    EXPECT_EQ(cache.getProducts("B")[0].inservice_item_id, "item-10-b");
    ASSERT_EQ(cache.getProducts("A").size(), 1u);
    EXPECT_EQ(cache.getProducts("A")[0].inservice_item_id, "item-10");
    EXPECT_TRUE(cache.hasProduct(p));
    EXPECT_FALSE(cache.hasProduct(product(11, "A")));
}

TEST(PurchaseCacheTest, ResetHoldsExactlyTheNewProducts) {
    InternalPurchaseCache cache;
    // The two old products cover two cases: C is absent from the new answer and must vanish, while
    // A is present in it but must still lose 98.
    cache.push("C", product(99, "C"));
    cache.push("A", product(98, "A"));
    // reset takes no category argument, so products are filed by their own category_id. A receives
    // 1, then 3, then 1 again, which replaces the first slot and leaves 1, 3.
    cache.reset({product(1, "A"), product(2, "B"), product(3, "A"), product(1, "A", "-again")});

    EXPECT_TRUE(cache.getProducts("C").empty());
    const std::vector<InternalProduct> a = cache.getProducts("A");
    EXPECT_EQ(ids(a), (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(a[0].inservice_item_id, "item-1-again");  // a repeat within the answer overwrites
    EXPECT_EQ(ids(cache.getProducts("B")), (std::vector<std::int64_t>{2}));

    std::vector<std::int64_t> all = ids(cache.getAllProducts());
    // Sorted first, because the order between categories is not something this test fixes.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<std::int64_t>{1, 2, 3}));

    cache.reset({});
    EXPECT_TRUE(cache.getAllProducts().empty());
}

TEST(PurchaseCacheTest, UnknownCategoriesAnswerNothing) {
    InternalPurchaseCache cache;
    // Starting at -1 shows that the call itself writes the zero, even when it returns null.
    int count = -1;
    EXPECT_EQ(cache.makeProductArray(count, ""), nullptr);
    EXPECT_EQ(count, 0);
    cache.push("A", product(1, "A"));
    count = -1;
    EXPECT_EQ(cache.makeProductArray(count, "nope"), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(cache.getProducts("nope").empty());
    EXPECT_FALSE(cache.isPurchasedInCategory("nope", 1));
    // Looking a category up does not create it.
    EXPECT_EQ(cache.getAllProducts().size(), 1u);
}

// Frees an array the way a receiver does: each text on its own, then the array.
void freeLikeAGame(OrlixPCProduct* products, int count) {
    for (int i = 0; i < count; ++i) {
        // The texts are released with std::free, so the cache has to allocate them with the malloc
        // family. They go first because their pointers are stored in the array.
        std::free(const_cast<char*>(products[i].inserviceItemId));
        std::free(const_cast<wchar_t*>(products[i].productName));
        std::free(const_cast<wchar_t*>(products[i].productDesc));
        std::free(const_cast<char*>(products[i].categoryId));
        std::free(const_cast<char*>(products[i].currencyCode));
        std::free(const_cast<char*>(products[i].thumbnailUrl));
    }
    // The array itself must come from new[]. Deleting it does not release the texts, as the
    // members are raw pointers.
    delete[] products;
}

TEST(PurchaseCacheTest, ProductArrayOfOneCategoryCarriesEveryField) {
    InternalPurchaseCache cache;
    cache.push("A", product(1, "A"));
    InternalProduct second = product(2, "A");
    second.inservice_item_id = "";  // an empty text is an allocated empty text, never null
    second.purchased_flag = true;
    cache.push("A", second);
    // A product outside the requested category; the count of 2 below shows that it is left out.
    cache.push("B", product(3, "B"));

    int count = 0;
    OrlixPCProduct* array = cache.makeProductArray(count, "A");
    ASSERT_NE(array, nullptr);
    ASSERT_EQ(count, 2);

    const InternalProduct expected = product(1, "A");
    // A reference into the array, valid only until freeLikeAGame runs.
    const OrlixPCProduct& out = array[0];
    EXPECT_EQ(out.productId, 1);
    EXPECT_STREQ(out.inserviceItemId, expected.inservice_item_id.c_str());
    EXPECT_EQ(std::wstring(out.productName), expected.product_name);
    EXPECT_EQ(std::wstring(out.productDesc), expected.product_desc);
    EXPECT_EQ(out.quantity, 1);
    EXPECT_EQ(out.productTypeCode, 2);
    EXPECT_STREQ(out.categoryId, "A");
    EXPECT_STREQ(out.currencyCode, "KRW");
    EXPECT_EQ(out.price, 1000.5);
    EXPECT_EQ(out.salePrice, 900.25);
    EXPECT_TRUE(out.discountFlag);
    EXPECT_EQ(out.discountType, 3);
    EXPECT_EQ(out.discountTypeValue, 10);
    EXPECT_EQ(out.discountBeginDate, 1700000000000);
    EXPECT_EQ(out.discountEndDate, 1800000000000);
    EXPECT_EQ(out.totalQuantity, 5);
    EXPECT_EQ(out.memberQuantity, 6);
    EXPECT_EQ(out.guidQuantity, 7);
    EXPECT_STREQ(out.thumbnailUrl, expected.thumbnail_url.c_str());
    EXPECT_FALSE(out.withdrawFlag);

    ASSERT_NE(array[1].inserviceItemId, nullptr);
    EXPECT_STREQ(array[1].inserviceItemId, "");

    // Every text is its own allocation: no two pointers are the same, and none points into the
    // cache (the cache's copy outlives the array).
    std::set<const void*> pointers;
    // Two products with six texts give 12 distinct pointers. Both hold "A" and "KRW", and sharing
    // such equal texts would make the receiver free one block twice.
    for (int i = 0; i < count; ++i) {
        for (const void* p : {static_cast<const void*>(array[i].inserviceItemId),
                              static_cast<const void*>(array[i].productName),
                              static_cast<const void*>(array[i].productDesc),
                              static_cast<const void*>(array[i].categoryId),
                              static_cast<const void*>(array[i].currencyCode),
                              static_cast<const void*>(array[i].thumbnailUrl)}) {
            EXPECT_TRUE(pointers.insert(p).second);
        }
    }
    freeLikeAGame(array, count);
    EXPECT_EQ(cache.getProducts("A").size(), 2u);
}

TEST(PurchaseCacheTest, ProductArrayOfAllCategoriesAndItsRelease) {
    InternalPurchaseCache cache;
    cache.push("A", product(1, "A"));
    cache.push("A", product(2, "A"));
    cache.push("B", product(3, "B"));
    // Id 1 is now in both categories and must be listed once for each, giving 2 + 2 = 4 entries.
    cache.push("B", product(1, "B"));

    int count = 0;
    OrlixPCProduct* array = cache.makeProductArray(count, "");
    ASSERT_NE(array, nullptr);
    ASSERT_EQ(count, 4);
    std::vector<std::string> seen;
    // Pairing category and id keeps the two entries for id 1 apart. The strings are copies, so
    // they outlive the array.
    for (int i = 0; i < count; ++i) seen.push_back(std::string(array[i].categoryId) + ":" + std::to_string(array[i].productId));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"A:1", "A:2", "B:1", "B:3"}));
    freeLikeAGame(array, count);

    // The library's own release helper frees the same shape.
    array = cache.makeProductArray(count, "B");
    ASSERT_EQ(count, 2);
    InternalPurchaseCache::freeProductArray(array, count);
    // Null with a count of zero, the pair makeProductArray gives when it finds nothing, must be
    // accepted.
    InternalPurchaseCache::freeProductArray(nullptr, 0);
}

TEST(PurchaseCacheTest, UpdatePurchasedMarksEveryCategoryHoldingTheProduct) {
    InternalPurchaseCache cache;
    cache.push("A", product(1, "A"));
    cache.push("A", product(2, "A"));
    cache.push("B", product(1, "B"));
    cache.push("C", product(4, "C"));

    // After the id and category come the total, member and guid quantities, as the checks below
    // show. The first record names only B, yet A must be updated as well.
    const OrlixPCPurchaseProduct records[] = {
        {1, "B", 50, 60, 70},
        {77, "A", 1, 1, 1},  // not cached: nothing happens
    };
    LogCapture log;
    cache.updatePurchased(2, records);

    for (const char* category : {"A", "B"}) {
        SCOPED_TRACE(category);
        const std::vector<InternalProduct> products = cache.getProducts(category);
        // Id 1 was pushed first in both categories, so it is at index 0. The reference points into
        // the local copy, which must stay alive beside it.
        const InternalProduct& p = products[0];
        EXPECT_EQ(p.product_id, 1);
        EXPECT_TRUE(p.purchased_flag);
        EXPECT_EQ(p.total_quantity, 50);
        EXPECT_EQ(p.member_quantity, 60);
        EXPECT_EQ(p.guid_quantity, 70);
        EXPECT_TRUE(cache.isPurchasedInCategory(category, 1));
    }
    // The neighbour in the same category keeps its flag and the helper's quantity of 5.
    EXPECT_FALSE(cache.getProducts("A")[1].purchased_flag);
    EXPECT_EQ(cache.getProducts("A")[1].total_quantity, 5);
    EXPECT_TRUE(cache.isPurchased(1));
    EXPECT_FALSE(cache.isPurchased(2));
    EXPECT_FALSE(cache.isPurchased(77));
    // Id 1 counts as purchased, but C does not hold it, so the answer for that category is still
    // false.
    EXPECT_FALSE(cache.isPurchasedInCategory("C", 1));
    EXPECT_FALSE(cache.isPurchasedInCategory("A", 2));

    // One line per category that holds the product (the record's category is only named), then the
    // duration of the whole scan.
    const std::vector<std::string> debug = log.messages(Severity::debug);
    ASSERT_EQ(debug.size(), 3u);
    EXPECT_EQ(debug[0], "    productId : 1 of categoryId : B was purchased");
    EXPECT_EQ(debug[1], "    productId : 1 of categoryId : B was purchased");
    // rfind limited to position 0 is a prefix test, needed because the measured time after it
    // varies from run to run.
    EXPECT_EQ(debug[2].rfind("    updatePurchsed duraton : ", 0), 0u) << debug[2];
    EXPECT_NE(debug[2].find("ms"), std::string::npos) << debug[2];
}

TEST(PurchaseCacheTest, UpdatePurchasedWithoutRecordsDoesNothing) {
    InternalPurchaseCache cache;
    cache.push("A", product(1, "A"));
    // This record matches the cached product, so if it were applied the quantity would change from
    // 5 to 9.
    const OrlixPCPurchaseProduct record{1, "A", 9, 9, 9};
    LogCapture log;
    // Zero count, negative count and null records must all return early, before even the duration
    // line is logged.
    cache.updatePurchased(0, &record);
    cache.updatePurchased(-3, &record);
    cache.updatePurchased(5, nullptr);
    EXPECT_FALSE(cache.isPurchased(1));
    EXPECT_EQ(cache.getProducts("A")[0].total_quantity, 5);
    EXPECT_TRUE(log.lines().empty());

    // A record without a category text still marks the product.
    const OrlixPCPurchaseProduct noCategory{1, nullptr, 2, 3, 4};
    // Products are matched by id alone, so a null category must not stop the update.
    cache.updatePurchased(1, &noCategory);
    EXPECT_TRUE(cache.isPurchased(1));
}

TEST(PurchaseCacheTest, ClearEmptiesTheCache) {
    InternalPurchaseCache cache;
    cache.push("A", product(1, "A"));
    cache.clear();
    EXPECT_TRUE(cache.getAllProducts().empty());
    // The product is rebuilt with the same values as the one pushed, so false can only mean that
    // it is gone.
    EXPECT_FALSE(cache.hasProduct(product(1, "A")));
}

}  // namespace

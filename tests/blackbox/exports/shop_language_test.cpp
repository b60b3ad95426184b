// The language is a header of every shop request: one holding a control character is refused with 55
// and the shop goes on with the language set before.
#include <string>

#include "tests/support/blackbox/ShopHarness.h"

namespace shop_test {

SHOP_SCENARIO(ShopLanguage, ALanguageWithAControlIsRefusedAndTheShopKeepsTheOldOne) {
    Platform platform;
    platform.shop->setProducts("a", {R"({"product_id":1,"category_id":"a","product_name":"item",)"
                                     R"("sale_price":1.5,"currency_code":"KRW"})"});
    initAndComplete(platform, shopCallbacks());
    ASSERT_EQ(OrlixPC_SetLanguage("DE"), 0);
    for (const char* language : {"en\r\nX-Evil: 1", "en\r", "en\n", "en\t", "en\x7F", "en\xC2\x85"}) {
        EXPECT_EQ(OrlixPC_SetLanguage(language), ORLIX_PC_RESULT_EMPTY_ARGUMENT) << language;
    }

    // The shop key's probe is made before IAPInit returns.
    ASSERT_EQ(OrlixPC_IAPInit(kShopKey.c_str()), 0);
    const auto probes = platform.billingRequests("/products");
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0].header("X-Lang").value_or("<missing>"), "de");
    EXPECT_EQ(probes[0].headerCount("X-Evil"), 0u);
    EXPECT_EQ(OrlixPC_UnInit(), 0);
}

}  // namespace shop_test

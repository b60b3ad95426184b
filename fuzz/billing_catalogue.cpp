// The shop's catalogue answers: categories, products, and the products probe of the shop's start.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/FuzzSupport.h"
#include "sdk/clients/BillingRest.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::setUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto rest = std::make_shared<sdk::BillingRest>();
    // Each eachStatus call starts with fresh counters per status, so the categories and products
    // answers are judged separately.
    fuzz::eachStatus(data, size, false, [&](const sdk::HttpResponse& response, fuzz::Answers& answers) {
        rest->FetchShopCategoriesResponse(response, nullptr, answers.success(), answers.error());
    });
    // The same bytes go through the products handler with the probe flag off and on; at two
    // statuses each, that makes four runs, each of which must end in one closure.
    for (const bool probe : {false, true}) {
        fuzz::eachStatus(data, size, false, [&](const sdk::HttpResponse& response, fuzz::Answers& answers) {
            rest->FetchProductsResponse(response, nullptr, probe, 0, answers.success(), answers.error());
        });
    }
    return 0;
}

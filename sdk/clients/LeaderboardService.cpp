/*
 * Creates and releases a page of ranks; the texts go back through std::free and the array through
 * delete[], so whoever fills the list must allocate accordingly.
 */
#include "sdk/clients/LeaderboardService.h"

#include <cstdlib>

namespace sdk {

void freeRankList(RankList& list) noexcept {
    if (list.items != nullptr) {
        for (std::int32_t i = 0; i < list.count; ++i) {
            std::free(const_cast<wchar_t*>(list.items[i].nickname));
            std::free(const_cast<wchar_t*>(list.items[i].profileImage));
        }
        delete[] list.items;
    }
    list.items = nullptr;
    list.count = 0;
}

RankListResult makeRankListResult() { return RankListResult(RankList{}, freeRankList); }

}  // namespace sdk

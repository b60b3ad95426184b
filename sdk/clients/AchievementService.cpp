/*
 * Makes the owning holders for achievement results and supplies the functions that free what was
 * set into them.
 */
#include "sdk/clients/AchievementService.h"

#include <cstdlib>

namespace sdk {

void freeAchievementTexts(OrlixPCAchievement& a) noexcept {
    std::free(const_cast<char*>(a.achievementId));
    std::free(const_cast<wchar_t*>(a.name));
    std::free(const_cast<wchar_t*>(a.description));
    std::free(const_cast<wchar_t*>(a.defaultImage));
    std::free(const_cast<wchar_t*>(a.achievedImage));
    std::free(const_cast<char*>(a.condition.valueOperation));
    std::free(const_cast<char*>(a.condition.type));
    std::free(const_cast<char*>(a.status));
    // Nulling the pointers makes a second call on the same record harmless, because std::free
    // ignores null.
    a.achievementId = nullptr;
    a.name = nullptr;
    a.description = nullptr;
    a.defaultImage = nullptr;
    a.achievedImage = nullptr;
    a.condition.valueOperation = nullptr;
    a.condition.type = nullptr;
    a.status = nullptr;
}

void freeAchievementList(AchievementList& list) noexcept {
    if (list.items != nullptr) {
        // Texts go before the array, as their pointers live in its records; count must match the
        // array's length.
        for (std::int32_t i = 0; i < list.count; ++i) freeAchievementTexts(list.items[i]);
        delete[] list.items;
    }
    list.items = nullptr;
    list.count = 0;
}

// The holder starts zeroed, so it can be released before anything is read into it.
AchievementResult makeAchievementResult() { return AchievementResult(OrlixPCAchievement{}, freeAchievementTexts); }

AchievementListResult makeAchievementListResult() {
    return AchievementListResult(AchievementList{}, freeAchievementList);
}

}  // namespace sdk

/*
 * Pairs each zeroed stat record with the function that frees its texts once the last holder goes.
 */
#include "sdk/clients/StatsService.h"

#include <cstdlib>

namespace sdk {

void freeStatTexts(OrlixPCStat& stat) noexcept {
    // Texts set here must come from malloc's family, never new[]; the cast only drops const.
    std::free(const_cast<wchar_t*>(stat.statFullId.serviceId));
    std::free(const_cast<char*>(stat.statFullId.statId));
    stat.statFullId.serviceId = nullptr;
    stat.statFullId.statId = nullptr;
}

void freeStatValueTexts(OrlixPCStatValue& value) noexcept {
    std::free(const_cast<char*>(value.errorMessage));
    // A repeated call then frees null, which does nothing.
    value.errorMessage = nullptr;
}

StatResult makeStatResult() { return StatResult(OrlixPCStat{}, freeStatTexts); }

StatValueResult makeStatValueResult() { return StatValueResult(OrlixPCStatValue{}, freeStatValueTexts); }

}  // namespace sdk

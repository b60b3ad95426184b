/*
 * Keeps popups a user has hidden out of the automatic list. The user number and each popup's id
 * form the key looked up in the store; the lookups and the new array come before the first record
 * moves, so a throw leaves the incoming list whole.
 */
#include "sdk/clients/PopupUser.h"

#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "sdk/state/InternalDisallowedPopup.h"
#include "sdk/state/InternalRecords.h"
#include "sdk/log/Log.h"

namespace sdk {
namespace {

// At most 20 digits, the length of the largest 64-bit value, 18446744073709551615. Leading zeros
// count towards the limit, so 21 zeros are refused.
std::optional<std::uint64_t> decimalNumber(const std::string& text) {
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, as unsigned arithmetic would wrap silently. With value
        // 1844674407370955161, digit 5 passes, while digit 6 lowers the bound to
        // 1844674407370955160 and is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

std::uint64_t popupUserNumber(const InternalUserInfo& user) {
    const std::uint64_t memberNo = user.memberNo;
    if (user.guid.empty()) return memberNo;
    if (const auto number = decimalNumber(user.guid)) return *number;
    // The guid itself is not logged: only that it could not be used.
    LOG_ERROR << "    guid is not a decimal number (" << user.guid.size()
              << " characters); the member number keys the popups";
    return memberNo;
}

AutoPopupResult dropDisallowedPopups(AutoPopupResult popups, std::uint64_t userNumber,
                                     const InternalDisallowedPopup& store) {
    if (!popups || popups->count <= 0) return popups;
    const PopupList<OrlixPCAutoPopup>& list = popups.get();

    std::vector<bool> keep(static_cast<std::size_t>(list.count));
    std::int32_t kept = 0;
    for (std::int32_t i = 0; i < list.count; ++i) {
        const bool shown = !store.isDisallowed(InternalDisallowedPopup::makeKey(userNumber, list.popups[i].id));
        keep[static_cast<std::size_t>(i)] = shown;
        kept += shown ? 1 : 0;
    }
    if (kept == list.count) return popups;

    AutoPopupResult remaining = makeAutoPopupResult(kept);
    // Nothing below throws: each kept record's texts move to the new array and leave the old one, so
    // every text has exactly one owner throughout.
    std::int32_t j = 0;
    for (std::int32_t i = 0; i < list.count; ++i) {
        if (!keep[static_cast<std::size_t>(i)]) continue;
        remaining->popups[j++] = list.popups[i];
        // Zeroing nulls the moved text pointers, so freeing the old list skips them. Of three
        // records with the second dropped, the first and third are zeroed and the second keeps its
        // texts to be freed.
        std::memset(static_cast<void*>(&list.popups[i]), 0, sizeof(OrlixPCAutoPopup));
    }
    return remaining;
}

}  // namespace sdk

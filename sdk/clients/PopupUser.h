#pragma once
// Which automatic popups a user gets to see. The popup key of the disallowed-popup store is made from
// the user number below; hiding a popup (the core's SetPopupDisallowed) and filtering the automatic
// popups use this one function, so a popup hidden under a key is looked up under the same key.
#include <cstdint>
#include <string>

#include "sdk/clients/PopupService.h"

namespace sdk {

struct InternalUserInfo;
class InternalDisallowedPopup;

// The user's guid read as an unsigned decimal number when the guid is not empty, else memberNo. The
// guid comes from the launcher (outside input): one that is not a plain decimal number fitting 64
// bits (digits only, no sign or blank) is logged at error severity and memberNo is used instead.
std::uint64_t popupUserNumber(const InternalUserInfo& user);

// The automatic popups whose key (user number, popup id) the store does not report as disallowed, in
// the order they arrived. When none was dropped, popups itself comes back untouched; otherwise a new
// list holds the kept records (null array when none remains) and the dropped records with their
// texts are freed when the last holder of popups lets go (the kept records leave popups, which holds
// zeroed records in their place). Throws (std::bad_alloc, or what the store
// throws) without having changed popups, which then still owns and frees everything.
AutoPopupResult dropDisallowedPopups(AutoPopupResult popups, std::uint64_t userNumber,
                                     const InternalDisallowedPopup& store);

}  // namespace sdk

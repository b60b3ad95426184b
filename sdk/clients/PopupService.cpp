#include "sdk/clients/PopupService.h"

#include <cstdlib>
#include <memory>

namespace sdk {
namespace {

// The records are packed: their pointer fields may sit at addresses a reference to a pointer must not
// have, so each field is read and cleared by name.
#define ORLIX_FREE_TEXT(record, field)                  \
    do {                                                \
        std::free(const_cast<char*>((record).field));   \
        (record).field = nullptr;                       \
    } while (false)

// The texts every popup record has.
template <class Popup>
void freeCommonTexts(Popup& popup) noexcept {
    ORLIX_FREE_TEXT(popup, url);
    ORLIX_FREE_TEXT(popup, normalFileUrl);
    ORLIX_FREE_TEXT(popup, normalFileId);
    ORLIX_FREE_TEXT(popup, pressedFileUrl);
    ORLIX_FREE_TEXT(popup, pressedFileId);
}

template <class Popup>
OwnedRecord<PopupList<Popup>> makeList(std::int32_t count) {
    PopupList<Popup> list;
    if (count > 0) {
        list.popups = new Popup[static_cast<std::size_t>(count)]();  // zero-filled: null texts
        list.count = count;
    }
    return OwnedRecord<PopupList<Popup>>(list, [](PopupList<Popup>& l) { freePopupList(l); });
}

}  // namespace

void freePopupTexts(OrlixPCAutoPopup& popup) noexcept {
    ORLIX_FREE_TEXT(popup, origin);
    freeCommonTexts(popup);
}

void freePopupTexts(OrlixPCManualPopup& popup) noexcept {
    ORLIX_FREE_TEXT(popup, origin);
    ORLIX_FREE_TEXT(popup, resourceKey);
    freeCommonTexts(popup);
}

void freePopupTexts(OrlixPCNewsPopup& popup) noexcept {
    ORLIX_FREE_TEXT(popup, origin);
    freeCommonTexts(popup);
}

void freePopupTexts(OrlixPCWebPopup& popup) noexcept { freeCommonTexts(popup); }

AutoPopupResult makeAutoPopupResult(std::int32_t count) { return makeList<OrlixPCAutoPopup>(count); }

ManualPopupResult makeManualPopupResult(std::int32_t count) { return makeList<OrlixPCManualPopup>(count); }

NewsPopupResult makeNewsPopupResult() {
    return NewsPopupResult(OrlixPCNewsPopup{}, [](OrlixPCNewsPopup& p) { freePopupTexts(p); });
}

}  // namespace sdk

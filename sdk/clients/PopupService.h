#pragma once
// The popup service: the popups of the game's opening (automatic), the popups of one resource key
// (manual) and the event-news popup. Each operation takes the closures of its own request: two
// requests in flight at once are each answered through their own closures.
//
// Results are owned: a list (count and array) or a news record, with heap texts (never null; a value
// the answer lacks is an empty text). Copies of a result share one holder, which frees every text and
// the array exactly once, when the last copy goes: after the game's callback, when the queued job is
// discarded unrun, or on a failure.
#include <cstdint>
#include <functional>
#include <string>

#include "OrlixPCSDK.h"
#include "sdk/state/CallbackQueue.h"
#include "sdk/clients/LockedClosure.h"
#include "sdk/http/ServiceAnswer.h"

namespace sdk {

// A counted array of popup records, made with array-new (null when the count is 0).
template <class Popup>
struct PopupList {
    std::int32_t count = 0;
    Popup* popups = nullptr;
};

using AutoPopupResult = OwnedRecord<PopupList<OrlixPCAutoPopup>>;
using ManualPopupResult = OwnedRecord<PopupList<OrlixPCManualPopup>>;
using NewsPopupResult = OwnedRecord<OrlixPCNewsPopup>;

// Free the texts of one record (null pointers allowed) and set them to null.
void freePopupTexts(OrlixPCAutoPopup& popup) noexcept;
void freePopupTexts(OrlixPCManualPopup& popup) noexcept;
void freePopupTexts(OrlixPCNewsPopup& popup) noexcept;
void freePopupTexts(OrlixPCWebPopup& popup) noexcept;

// Free the texts of every record and the array; the list is left empty.
template <class Popup>
void freePopupList(PopupList<Popup>& list) noexcept {
    if (list.popups != nullptr) {
        for (std::int32_t i = 0; i < list.count; ++i) freePopupTexts(list.popups[i]);
        delete[] list.popups;
    }
    list.popups = nullptr;
    list.count = 0;
}

// Holders of a list of count zero-filled records (null texts; null array for 0), or of one zeroed
// record, that free whatever is set into them later. Throw std::bad_alloc, having allocated nothing.
AutoPopupResult makeAutoPopupResult(std::int32_t count);
ManualPopupResult makeManualPopupResult(std::int32_t count);
NewsPopupResult makeNewsPopupResult();

class PopupService {
public:
    // The bool is the success flag (true for every parsed answer).
    using GetAutoPopupCallback = std::function<void(bool, AutoPopupResult)>;
    using GetManualPopupCallback = std::function<void(bool, ManualPopupResult)>;
    using GetNewsPopupCallback = std::function<void(bool, NewsPopupResult)>;

    virtual ~PopupService() = default;

    // Send the request; true once the transport has it. Every outcome arrives through the closures
    // given here (an empty closure falls back to the one stored below when the request is sent). A
    // URL the transport rejects throws, and no closure is called.
    virtual bool GetAutoPopup(const std::string& host, const std::string& language, const std::string& worldId,
                              std::int64_t characterNo, const std::string& accessToken,
                              GetAutoPopupCallback onSuccess, ErrorClosure onError) = 0;
    virtual bool GetManualPopup(const std::string& host, const std::string& language, const std::string& worldId,
                                std::int64_t characterNo, const std::string& resourceKey,
                                const std::string& accessToken, GetManualPopupCallback onSuccess,
                                ErrorClosure onError) = 0;
    virtual bool GetNewsPopup(const std::string& host, const std::string& language, const std::string& worldId,
                              std::int64_t characterNo, const std::string& accessToken,
                              GetNewsPopupCallback onSuccess, ErrorClosure onError) = 0;

    // Defaults for callers that pass no closure; nothing in the library needs them.
    LockedClosure<GetAutoPopupCallback> getAutoPopupCallback;
    LockedClosure<GetManualPopupCallback> getManualPopupCallback;
    LockedClosure<GetNewsPopupCallback> getNewsPopupCallback;
    LockedClosure<ErrorClosure> errorCallback;

protected:
    PopupService() = default;
};

}  // namespace sdk

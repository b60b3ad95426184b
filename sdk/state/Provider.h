#pragma once
// Process-wide slots through which tasks, REST clients and remote-event senders reach the objects of
// the current core without holding a reference to the core.
//
// One slot per type. A slot holds a shared pointer; `set` replaces it, `get` answers a copy, both
// under the slot's own lock. A reader keeps its copy for as long as it uses the object, so replacing
// a slot never frees an object in use.
//
// The plain records (token, user, policy totals, ...) have no lock of their own; their slots hold
// them inside a `Guarded<T>` (see SlotTraits below), so
//   sdk::Provider<sdk::InternalToken>::get()   answers std::shared_ptr<sdk::Guarded<sdk::InternalToken>>
// while objects that guard themselves (purchase cache, popup store, language resource, remote logger,
// callback queue, ...) are held as they are:
//   sdk::Provider<sdk::InternalPurchaseCache>::get()   answers std::shared_ptr<sdk::InternalPurchaseCache>
//
// The slots are never destroyed: threads that outlive the core (token timers, late HTTP answers) and
// code that runs during unload may still read them.
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "sdk/base/Guarded.h"

struct OrlixPCConfig;
struct OrlixPCCallback;

namespace sdk {

struct InternalConfig;
struct InternalToken;
struct InternalUserInfo;
struct InternalKvrInfo;
struct InternalGameProfile;
struct InternalShutdownInfo;
struct InternalTrace;
struct InternalLanguage;
struct InternalError;

// What a slot of type T holds: T itself, or Guarded<T> for the plain records. Declared here, next
// to the forward declarations, so that every user of a slot sees the same choice.
template <class T>
struct SlotTraits {
    using Held = T;
};
template <> struct SlotTraits<InternalConfig> { using Held = Guarded<InternalConfig>; };
template <> struct SlotTraits<InternalToken> { using Held = Guarded<InternalToken>; };
template <> struct SlotTraits<InternalUserInfo> { using Held = Guarded<InternalUserInfo>; };
template <> struct SlotTraits<InternalKvrInfo> { using Held = Guarded<InternalKvrInfo>; };
template <> struct SlotTraits<InternalGameProfile> { using Held = Guarded<InternalGameProfile>; };
template <> struct SlotTraits<InternalShutdownInfo> { using Held = Guarded<InternalShutdownInfo>; };
template <> struct SlotTraits<InternalTrace> { using Held = Guarded<InternalTrace>; };
template <> struct SlotTraits<InternalLanguage> { using Held = Guarded<InternalLanguage>; };
template <> struct SlotTraits<InternalError> { using Held = Guarded<InternalError>; };

// The shared form in which the core owns a record and publishes it: Shared<InternalToken> is
// std::shared_ptr<Guarded<InternalToken>>, Shared<InternalPurchaseCache> std::shared_ptr<InternalPurchaseCache>.
template <class T>
using Shared = std::shared_ptr<typename SlotTraits<T>::Held>;

template <class T>
class Provider {
public:
    using Held = typename SlotTraits<T>::Held;
    using Pointer = std::shared_ptr<Held>;

    // Replaces the slot's content; the previous object loses this reference (after the lock is
    // released, so that its destruction may itself use the slots).
    static void set(Pointer pointer) {
        Slot& s = slot();
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.pointer.swap(pointer);
        }
    }

    // A copy of the slot's pointer; empty when nothing was set.
    static Pointer get() {
        Slot& s = slot();
        std::lock_guard<std::mutex> lock(s.mutex);
        return s.pointer;
    }

private:
    struct Slot {
        std::mutex mutex;
        Pointer pointer;
    };
    static Slot& slot() {
        static Slot* s = new Slot;  // deliberately never destroyed (see above)
        return *s;
    }
};

// The two members that only validate the game's public records. They keep no pointer to the
// game's record (the game may free it as soon as OrlixPC_Init returns). A null record is the
// caller's check; it answers false without a log.
template <>
class Provider<OrlixPCConfig> {
public:
    // Application key, secret key, game id present and not empty, log level not negative; the first
    // failing check logs its message at error level.
    static bool isValid(const OrlixPCConfig* config);
};

template <>
class Provider<OrlixPCCallback> {
public:
    // OnError and OnInitComplete present; the first missing one logs its message at error level.
    static bool isValid(const OrlixPCCallback* callback);
};

// A copy of the current access token, taken under its record's lock; empty without a token record.
std::string currentAccessToken();

}  // namespace sdk

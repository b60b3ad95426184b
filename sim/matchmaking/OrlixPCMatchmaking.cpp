// The exported C functions of the stand-in matchmaking library. Every call takes one library lock;
// events are queued under it and delivered by OrlixPCMatchmaking_RunCallback after the lock was
// released, so a callback may call back into the library.
#include "sim/matchmaking/OrlixPCMatchmaking.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sim/matchmaking/CallTrace.h"
#include "sim/matchmaking/MatchmakingWorld.h"
#include "sim/matchmaking/OrlixPCMatchmakingSim.h"

namespace {

namespace mm = sim::matchmaking;
using mm::CallTrace;
using mm::MatchmakingWorld;
using mm::Text;

// All state shared between threads, guarded by mutex. The world has no lock of its own, so each
// access to it has to happen while this one is held.
struct Library {
    std::mutex mutex;
    std::condition_variable idle;
    // Raised under the mutex before a batch is delivered and lowered under it afterwards. UnInit
    // and Reset wait on it through idle.
    int delivering = 0;  // RunCallback calls now delivering events, on any thread
    // Tells a missing table from a registered table whose slots are all null; a zeroed table alone
    // could not show the difference.
    bool haveTable = false;
    MatchmakingCallbackTable table{};
    std::unique_ptr<MatchmakingWorld> world;
    CallTrace trace;
    // Keeps a caller that pumps every frame from flooding the trace: only the first RunCallback is
    // written until UnInit or Reset clears the flag.
    bool runCallbackTraced = false;

    Library() { reset(); }

    // Takes no lock itself. The constructor runs before the object is shared, and the Sim_Reset
    // export calls it with the mutex held.
    void reset() {
        mm::SimSettings settings = mm::SimSettings::fromEnvironment();
        // Must come before the settings are moved into the world, since the path is read from them
        // here.
        trace.setPath(settings.tracePath);
        world = std::make_unique<MatchmakingWorld>(std::move(settings));
        runCallbackTraced = false;
    }
};

// Deliveries running on this thread (a callback may call RunCallback or UnInit itself).
thread_local int tlDeliveryDepth = 0;

// Initialisation of a local static is thread-safe in C++, so two first calls from different
// threads still get the same instance.
Library& library() {
    // Never destroyed: a thread of the caller may still call in while the process exits.
    static Library* instance = new Library();
    return *instance;
}

// Waits until no other thread is inside a delivery, so that the state is never torn down under a
// callback in progress. Deliveries of this very thread cannot be waited for.
void waitForOtherDeliveries(Library& lib, std::unique_lock<std::mutex>& lock) {
    // Subtracting this thread's own deliveries avoids waiting for itself. With one delivery here,
    // delivering is 1 and the depth 1, so the wait ends at once; if another thread is also
    // delivering, 2 <= 1 is false and the wait goes on. The mutex is released while waiting, so
    // the caller must check the state again afterwards.
    lib.idle.wait(lock, [&] { return lib.delivering <= tlDeliveryDepth; });
}

// Runs a body under the library lock and swallows its exceptions. The mutex is not recursive, so a
// body must never call an exported function or use locked again. Results leave through captured
// variables, which keep their initial value when the body fails.
template <class F>
void locked(F&& body) noexcept {
    try {
        Library& lib = library();
        std::lock_guard<std::mutex> lock(lib.mutex);
        body(lib);
    } catch (...) {
        // Nothing may leave a C function; a failed call simply has no effect.
    }
}

// Turns null into an empty text, so the world cannot tell a null argument from an empty one.
Text text(const char16_t* value) { return value != nullptr ? Text(value) : Text(); }
std::string q(const char16_t* value) { return CallTrace::text(value); }
// The wide parameter takes both the 32-bit counts and the 64-bit user numbers without loss.
std::string n(long long value) { return std::to_string(value); }

}  // namespace

extern "C" {

// Replaces the whole table; null unregisters it. A batch already being delivered keeps the copy it
// took, so the change shows from the next RunCallback on.
void OrlixPCMatchmaking_RegisterCallback(const MatchmakingCallbackTable* table) {
    locked([&](Library& lib) {
        lib.trace.write(std::string("RegisterCallback(") + (table != nullptr ? "table" : "null") + ")");
        lib.haveTable = table != nullptr;
        lib.table = table != nullptr ? *table : MatchmakingCallbackTable{};
    });
}

// Succeeds only for the current interface version and only when no session is open. A second Init
// without UnInit returns false and leaves the running session alone.
bool OrlixPCMatchmaking_Init(int32_t version) {
    bool ok = false;
    locked([&](Library& lib) {
        lib.trace.write("Init(" + n(version) + ")");
        // Leaves only the lambda; ok stays false, and the world and its queue are untouched.
        if (version != ORLIX_MM_INTERFACE_VERSION || lib.world->initialised()) return;
        // A fresh world per session; events queued before (errors of early calls) are kept.
        std::deque<mm::PendingEvent> pending = std::move(lib.world->queue());
        mm::SimSettings settings = mm::SimSettings::fromEnvironment();
        // An empty path keeps the trace going where it went before, whereas reset() passes on even
        // an empty one. The path has to be read before the settings are moved on the next step.
        if (!settings.tracePath.empty()) lib.trace.setPath(settings.tracePath);
        lib.world = std::make_unique<MatchmakingWorld>(std::move(settings));
        // Safe to carry over because events own their payload and do not depend on the old world.
        // They go out with the next pump, ahead of what the new session queues.
        lib.world->queue() = std::move(pending);
        lib.world->setInitialised(true);
        ok = true;
    });
    return ok;
}

// Ends the session by putting an uninitialised world in place, which also discards the events
// still queued. The registered table stays, so a later Init needs no new RegisterCallback.
void OrlixPCMatchmaking_UnInit(void) {
    try {
        Library& lib = library();
        std::unique_lock<std::mutex> lock(lib.mutex);
        lib.trace.write("UnInit()");
        // Uses unique_lock rather than locked(), because a condition variable has to release the
        // mutex while it waits.
        waitForOtherDeliveries(lib, lock);
        // Checked after the wait, not before: another thread may have ended the session while the
        // mutex was released.
        if (!lib.world->initialised()) return;
        lib.world = std::make_unique<MatchmakingWorld>(mm::SimSettings::fromEnvironment());
        lib.runCallbackTraced = false;
    } catch (...) {
    }
}

// The pump: advances the world one turn, takes all queued events and calls the table with the
// mutex released. Events that a callback queues land in the world's queue and wait for the next
// RunCallback. If a callback itself calls RunCallback, those newer events go out before the rest
// of the outer batch.
void OrlixPCMatchmaking_RunCallback(void) {
    try {
        Library& lib = library();
        std::deque<mm::PendingEvent> events;
        MatchmakingCallbackTable table{};
        bool haveTable = false;
        {
            std::lock_guard<std::mutex> lock(lib.mutex);
            if (!lib.runCallbackTraced) {
                lib.trace.write("RunCallback()");
                lib.runCallbackTraced = true;
            }
            // Runs before the swap so that events produced by this turn go out in the same call.
            // It also runs with no table registered, so the script advances even when nobody
            // listens.
            lib.world->turn();
            // Leaves the world an empty queue and makes the batch local, so that UnInit or Reset
            // called from a callback cannot destroy the events being walked.
            events.swap(lib.world->queue());
            // Copied under the lock, since another thread may register a different table during
            // the delivery.
            table = lib.table;
            haveTable = lib.haveTable;
            // Must happen in the same locked section as the swap. Otherwise UnInit on another
            // thread could find the count at 0 and return while this batch is still about to be
            // delivered.
            ++lib.delivering;
        }
        ++tlDeliveryDepth;
        // Undoes both counts on each way out, including the early return without a table. If that
        // were missed, a later UnInit on another thread would wait forever.
        struct DeliveryEnd {
            Library& lib;
            ~DeliveryEnd() {
                --tlDeliveryDepth;
                {
                    std::lock_guard<std::mutex> lock(lib.mutex);
                    --lib.delivering;
                }
                // Notifies all waiters, because each one compares the count with its own thread's
                // depth.
                lib.idle.notify_all();
            }
        } end{lib};
        if (!haveTable) return;  // nobody to tell: the events are dropped
        for (const mm::PendingEvent& event : events) {
            // Built on the stack for each event, so the callback's error pointer is dead as soon
            // as the callback returns.
            MatchmakingError error{event.slot, event.code, event.message};
            // Caught for each event, so a callback that throws does not cost the remaining events
            // their delivery.
            try {
                event.fire(table, &error);
            } catch (...) {
            }
        }
    } catch (...) {
    }
}

// The token goes only to the trace; the world's connect takes no argument, so no token is accepted
// or refused here.
void OrlixPCMatchmaking_Connect(const char16_t* token) {
    locked([&](Library& lib) {
        lib.trace.write("Connect(" + q(token) + ")");
        lib.world->connect();
    });
}

void OrlixPCMatchmaking_Disconnect(void) {
    locked([&](Library& lib) {
        lib.trace.write("Disconnect()");
        lib.world->disconnect();
    });
}

// Answers at once through the return value and queues nothing itself. If the body fails, the
// caller sees NotConnected.
int32_t OrlixPCMatchmaking_GetConnectionState(void) {
    int32_t state = NotConnected;
    locked([&](Library& lib) {
        lib.trace.write("GetConnectionState()");
        // The state moves on in turn(), so a caller that polls this without pumping will not see a
        // pending connect complete.
        state = lib.world->connectionState();
    });
    return state;
}

// The condition is passed on as a plain number, without a range check at this level.
void OrlixPCMatchmaking_AddRequestLobbyListFilter(const char16_t* key, const char16_t* value, int32_t condition) {
    locked([&](Library& lib) {
        lib.trace.write("AddRequestLobbyListFilter(" + q(key) + ", " + q(value) + ", " + n(condition) + ")");
        lib.world->addFilter(text(key), text(value), condition);
    });
}

void OrlixPCMatchmaking_RequestLobbyList(int64_t offset, int32_t maxCount) {
    locked([&](Library& lib) {
        lib.trace.write("RequestLobbyList(" + n(offset) + ", " + n(maxCount) + ")");
        lib.world->requestLobbyList(offset, maxCount);
    });
}

void OrlixPCMatchmaking_CreateLobby(const char16_t* title, const char16_t* password, int32_t maxUser) {
    locked([&](Library& lib) {
        lib.trace.write("CreateLobby(" + q(title) + ", " + q(password) + ", " + n(maxUser) + ")");
        lib.world->createLobby(text(title), text(password), maxUser);
    });
}

void OrlixPCMatchmaking_DestroyLobby(const char16_t* lobbyId) {
    locked([&](Library& lib) {
        lib.trace.write("DestroyLobby(" + q(lobbyId) + ")");
        lib.world->destroyLobby(text(lobbyId));
    });
}

void OrlixPCMatchmaking_JoinLobby(const char16_t* lobbyId, const char16_t* password) {
    locked([&](Library& lib) {
        lib.trace.write("JoinLobby(" + q(lobbyId) + ", " + q(password) + ")");
        lib.world->joinLobby(text(lobbyId), text(password));
    });
}

// Copies the filters before the world sees them, because the caller's array is valid only during
// the call.
void OrlixPCMatchmaking_JoinRandomLobby(const MetadataPair* filters, int32_t filterCount, int32_t maxUser) {
    locked([&](Library& lib) {
        // A null array or a negative count becomes 0, which keeps the loop and the trace from
        // reading through a bad pointer. With null and 3, count is 0 while the trace still shows
        // the 3 that was passed.
        int32_t count = filters != nullptr && filterCount > 0 ? filterCount : 0;
        lib.trace.write("JoinRandomLobby(" + CallTrace::pairs(filters, count) + ", " + n(filterCount) + ", " +
                        n(maxUser) + ")");
        mm::Metadata copied;
        for (int32_t i = 0; i < count; ++i) copied.emplace_back(text(filters[i].key), text(filters[i].value));
        lib.world->joinRandomLobby(copied, maxUser);
    });
}

void OrlixPCMatchmaking_LeaveLobby(const char16_t* lobbyId) {
    locked([&](Library& lib) {
        lib.trace.write("LeaveLobby(" + q(lobbyId) + ")");
        lib.world->leaveLobby(text(lobbyId));
    });
}

void OrlixPCMatchmaking_GetMyLobbyList(void) {
    locked([&](Library& lib) {
        lib.trace.write("GetMyLobbyList()");
        lib.world->getMyLobbyList();
    });
}

// Sends a block of bytes whose length the caller states; the bytes are copied before the call
// returns.
void OrlixPCMatchmaking_SendLobbyBinarydata(const char16_t* lobbyId, const void* data, int32_t length,
                                            const char16_t* meta) {
    locked([&](Library& lib) {
        // Null with length 0 is a valid empty message. Null with length 5, or any pointer with
        // length -1, is not.
        bool valid = length >= 0 && (data != nullptr || length == 0);
        // Uses length 0 for an invalid call so that the trace reads no bytes, but still prints the
        // length as passed.
        lib.trace.write("SendLobbyBinarydata(" + q(lobbyId) + ", " + CallTrace::bytes(data, valid ? length : 0) +
                        ", " + n(length) + ", " + q(meta) + ")");
        std::vector<uint8_t> bytes;
        if (valid && length > 0) {
            const auto* p = static_cast<const uint8_t*>(data);
            bytes.assign(p, p + length);
        }
        // Called for invalid input as well, with an empty vector and valid set to false, so the
        // world gets to decide the outcome.
        lib.world->sendBinary(text(lobbyId), bytes, valid, text(meta));
    });
}

void OrlixPCMatchmaking_SendLobbyMsg(const char16_t* lobbyId, const char16_t* message, const char16_t* meta) {
    locked([&](Library& lib) {
        lib.trace.write("SendLobbyMsg(" + q(lobbyId) + ", " + q(message) + ", " + q(meta) + ")");
        lib.world->sendMessage(text(lobbyId), text(message), text(meta));
    });
}

void OrlixPCMatchmaking_SendLobbyInvitation(const char16_t* lobbyId, int64_t memberNo, const char16_t* message) {
    locked([&](Library& lib) {
        lib.trace.write("SendLobbyInvitation(" + q(lobbyId) + ", " + n(memberNo) + ", " + q(message) + ")");
        lib.world->sendInvitation(text(lobbyId), memberNo, text(message));
    });
}

// memberNo is the other party's uid, not the caller's own; the lobby id and the uid together name
// the invitation.
void OrlixPCMatchmaking_SendRejectLobbyInvitation(const char16_t* lobbyId, int64_t memberNo) {
    locked([&](Library& lib) {
        lib.trace.write("SendRejectLobbyInvitation(" + q(lobbyId) + ", " + n(memberNo) + ")");
        lib.world->rejectInvitation(text(lobbyId), memberNo);
    });
}

void OrlixPCMatchmaking_SetLobbyOwner(const char16_t* lobbyId, int64_t memberNo) {
    locked([&](Library& lib) {
        lib.trace.write("SetLobbyOwner(" + q(lobbyId) + ", " + n(memberNo) + ")");
        lib.world->setLobbyOwner(text(lobbyId), memberNo);
    });
}

void OrlixPCMatchmaking_SetLobbyData(const char16_t* lobbyId, const char16_t* key, const char16_t* value) {
    locked([&](Library& lib) {
        lib.trace.write("SetLobbyData(" + q(lobbyId) + ", " + q(key) + ", " + q(value) + ")");
        lib.world->setLobbyData(text(lobbyId), text(key), text(value));
    });
}

void OrlixPCMatchmaking_GetLobbyData(const char16_t* lobbyId) {
    locked([&](Library& lib) {
        lib.trace.write("GetLobbyData(" + q(lobbyId) + ")");
        lib.world->getLobbyData(text(lobbyId));
    });
}

// Takes no user number, unlike the kick and ban calls.
void OrlixPCMatchmaking_SetLobbyUserdata(const char16_t* lobbyId, const char16_t* key, const char16_t* value) {
    locked([&](Library& lib) {
        lib.trace.write("SetLobbyUserdata(" + q(lobbyId) + ", " + q(key) + ", " + q(value) + ")");
        lib.world->setLobbyUserdata(text(lobbyId), text(key), text(value));
    });
}

void OrlixPCMatchmaking_GetLobbyUserList(const char16_t* lobbyId) {
    locked([&](Library& lib) {
        lib.trace.write("GetLobbyUserList(" + q(lobbyId) + ")");
        lib.world->getLobbyUserList(text(lobbyId));
    });
}

void OrlixPCMatchmaking_StartGame(const char16_t* lobbyId, const char16_t* serverIp, int32_t serverPort) {
    locked([&](Library& lib) {
        lib.trace.write("StartGame(" + q(lobbyId) + ", " + q(serverIp) + ", " + n(serverPort) + ")");
        lib.world->startGame(text(lobbyId), text(serverIp), serverPort);
    });
}

void OrlixPCMatchmaking_EndGame(const char16_t* lobbyId, const char16_t* serverIp, int32_t serverPort) {
    locked([&](Library& lib) {
        lib.trace.write("EndGame(" + q(lobbyId) + ", " + q(serverIp) + ", " + n(serverPort) + ")");
        lib.world->endGame(text(lobbyId), text(serverIp), serverPort);
    });
}

void OrlixPCMatchmaking_KickUser(const char16_t* lobbyId, int64_t memberNo) {
    locked([&](Library& lib) {
        lib.trace.write("KickUser(" + q(lobbyId) + ", " + n(memberNo) + ")");
        lib.world->kickUser(text(lobbyId), memberNo);
    });
}

void OrlixPCMatchmaking_BanUser(const char16_t* lobbyId, int64_t memberNo) {
    locked([&](Library& lib) {
        lib.trace.write("BanUser(" + q(lobbyId) + ", " + n(memberNo) + ")");
        lib.world->banUser(text(lobbyId), memberNo);
    });
}

void OrlixPCMatchmaking_UnBanUser(const char16_t* lobbyId, int64_t memberNo) {
    locked([&](Library& lib) {
        lib.trace.write("UnBanUser(" + q(lobbyId) + ", " + n(memberNo) + ")");
        lib.world->unbanUser(text(lobbyId), memberNo);
    });
}

void OrlixPCMatchmaking_GetLobbyBanUserList(const char16_t* lobbyId) {
    locked([&](Library& lib) {
        lib.trace.write("GetLobbyBanUserList(" + q(lobbyId) + ")");
        lib.world->getBanList(text(lobbyId));
    });
}

void OrlixPCMatchmaking_GetMyFriendList(void) {
    locked([&](Library& lib) {
        lib.trace.write("GetMyFriendList()");
        lib.world->getMyFriendList();
    });
}

// Returns the library to its starting state for the next run. Unlike UnInit it also forgets the
// callback table, and it acts even when no session is open. Queued events are lost with the old
// world.
void OrlixPCMatchmakingSim_Reset(void) {
    try {
        Library& lib = library();
        std::unique_lock<std::mutex> lock(lib.mutex);
        // Has to come first: the table and the world are replaced below, and another thread may
        // still be inside a callback.
        waitForOtherDeliveries(lib, lock);
        lib.haveTable = false;
        lib.table = MatchmakingCallbackTable{};
        lib.reset();
    } catch (...) {
    }
}

// Counts what is queued now, without running a turn, so events that the next turn would add are
// not included. The queue is left as it was.
int32_t OrlixPCMatchmakingSim_PendingEvents(void) {
    int32_t count = 0;
    locked([&](Library& lib) { count = static_cast<int32_t>(lib.world->queue().size()); });
    return count;
}

}  // extern "C"

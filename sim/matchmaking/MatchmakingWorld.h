/*
 * Turns library requests into queued callback events. An export calls a request method, and the
 * emit helpers pack the outcome into a PendingEvent in queue_. The pump calls turn(), takes the
 * queue and fires each event against the callback table that is registered by then. Requests
 * return void, so a result or an error can reach the caller only through that queue. Lobbies,
 * filters, invitations and the turn counters all belong to one world object, so replacing the
 * object starts the session over.
 */
#pragma once
// A small, deterministic in-memory lobby world behind the stand-in library: one signed-in user, a few
// other users and friends, three lobbies (one open, one password-protected, one full) and scripted
// peers that answer invitations and messages. Not thread-safe: the exports call it under their lock.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/matchmaking/EventPayload.h"
#include "sim/matchmaking/OrlixPCMatchmaking.h"
#include "sim/matchmaking/SimSettings.h"

namespace sim::matchmaking {

// The order must match the fields of MatchmakingCallbackTable, counted from 0: SlotOnJoinLobby is
// 4, as OnJoinLobby is the fifth pointer. The number also goes out as MatchmakingError.eventType,
// so inserting a slot in the middle renumbers the later ones for callers too. SlotCount comes to
// 33, the count that the table's size assertion uses.
enum Slot : int32_t {
    SlotOnConnect, SlotOnDisconnect, SlotOnCreateChannel, SlotOnDestroyChannel, SlotOnJoinLobby,
    SlotOnUserJoin, SlotOnUpdateLobbyUserdata, SlotOnUpdateLobbyData, SlotOnLeaveLobby, SlotOnUserLeave,
    SlotOnSendLobbyMessage, SlotOnRecvLobbyMessage, SlotOnSendLobbyBinarydata, SlotOnRecvLobbyBinarydata,
    SlotOnSendLobbyInvitation, SlotOnRecvLobbyInvitation, SlotOnSendRejectLobbyInvitation,
    SlotOnRecvRejectLobbyInvitation, SlotOnRequestLobbyList, SlotOnGetLobbyUserList, SlotOnGetLobbyBanUserList,
    SlotOnGetMyChannelList, SlotOnKickUser, SlotOnBanUser, SlotOnUnBanUser, SlotOnSetLobbyOwner,
    SlotOnSetLobbyData, SlotOnGetLobbyData, SlotOnSetLobbyUserdata, SlotOnStartGame, SlotOnEndGame,
    SlotOnGetMyFriendList, SlotOnUserStatusChanged, SlotCount
};

const char* slotName(int32_t slot);
const char* errorText(int32_t code);

// One queued event: the error record's code and message, and the call into its table slot.
struct PendingEvent {
    // Copied into MatchmakingError.eventType at delivery; the function to call is chosen by fire,
    // so the two must name the same slot.
    int32_t slot = 0;
    int32_t code = 0;
    // Owns the texts and arrays that the record inside fire points to. It has to live until the
    // callback has returned, which holds because the event stays in the pump's local queue for
    // that long.
    std::shared_ptr<EventPayload> payload;
    const char* message = "";  // points into payload
    // Takes the table as an argument instead of capturing one, so an event queued before
    // RegisterCallback still reaches a table registered before the next pump.
    std::function<void(const MatchmakingCallbackTable&, const MatchmakingError*)> fire;
};

constexpr int64_t kSelfUid = 1001;

// Holds one session's state by value. Init and UnInit in the exports replace the whole object, so
// no pointer to a world or into it may be kept across calls.
class MatchmakingWorld {
public:
    explicit MatchmakingWorld(SimSettings settings);

    bool initialised() const { return initialised_; }
    void setInitialised(bool value) { initialised_ = value; }
    int32_t connectionState() const { return state_; }
    // A mutable reference on purpose: the pump swaps the queue out, and Init moves it into the
    // next world. Use it only under the library lock.
    std::deque<PendingEvent>& queue() { return queue_; }

    // One pump turn: a pending connect completes, a scripted connection drop happens.
    void turn();

    void connect();
    void disconnect();
    // Carries a comparison condition, unlike the filters of joinRandomLobby, which are plain key
    // and value pairs.
    void addFilter(const Text& key, const Text& value, int32_t condition);
    void requestLobbyList(int64_t offset, int32_t maxCount);
    void createLobby(const Text& title, const Text& password, int32_t maxUser);
    void destroyLobby(const Text& lobbyId);
    void joinLobby(const Text& lobbyId, const Text& password);
    void joinRandomLobby(const Metadata& filters, int32_t maxUser);
    void leaveLobby(const Text& lobbyId);
    // validLength is separate because an empty vector cannot tell a legal send of zero bytes from
    // a null pointer or a negative length.
    void sendBinary(const Text& lobbyId, const std::vector<uint8_t>& data, bool validLength, const Text& meta);
    void sendMessage(const Text& lobbyId, const Text& message, const Text& meta);
    void getMyLobbyList();
    void sendInvitation(const Text& lobbyId, int64_t uid, const Text& message);
    void rejectInvitation(const Text& lobbyId, int64_t uid);
    void setLobbyOwner(const Text& lobbyId, int64_t uid);
    void setLobbyData(const Text& lobbyId, const Text& key, const Text& value);
    void getLobbyData(const Text& lobbyId);
    void setLobbyUserdata(const Text& lobbyId, const Text& key, const Text& value);
    void getLobbyUserList(const Text& lobbyId);
    void startGame(const Text& lobbyId, const Text& serverIp, int32_t port);
    void endGame(const Text& lobbyId, const Text& serverIp, int32_t port);
    void kickUser(const Text& lobbyId, int64_t uid);
    void banUser(const Text& lobbyId, int64_t uid);
    void unbanUser(const Text& lobbyId, int64_t uid);
    void getBanList(const Text& lobbyId);
    void getMyFriendList();

private:
    struct User {
        int64_t uid;
        Text nickname;
        Text profile;
        int32_t presence;
        bool isFriend;
        Metadata userdata;  // what the user brings into a lobby
    };
    // Membership of one lobby. It has its own userdata, apart from User::userdata, so the same
    // user can carry different values in different lobbies.
    struct Member {
        int64_t uid;
        Metadata userdata;
    };
    struct Lobby {
        Text id;
        Text title;
        Text password;
        int32_t maxUser;
        int64_t owner;
        std::vector<Member> members;
        // Uids kept apart from members, so a ban can stand for somebody who is not in the lobby.
        std::vector<int64_t> banned;
        Metadata data;
        bool gameStarted = false;
    };
    struct Filter {
        Text key;
        Text value;
        int32_t condition;
    };
    struct Invitation {
        Text lobbyId;
        int64_t from;
    };

    using Fire = std::function<void(const MatchmakingCallbackTable&, const MatchmakingError*)>;
    // The common end of the emit helpers. The payload travels beside the closure, because the
    // closure holds only raw pointers into it.
    void push(int32_t slot, int32_t code, std::shared_ptr<EventPayload> payload, Fire fire);

    template <class R>
    void emit(void (*MatchmakingCallbackTable::*member)(const MatchmakingError*, const R*), int32_t slot,
              int32_t code, std::shared_ptr<EventPayload> payload, R record) {
        // The record is captured by value, but the pointers inside it still lead into the payload;
        // passing the payload on to the event keeps them valid. The closure refers to no world, so
        // it can outlive the one that queued it.
        push(slot, code, std::move(payload), [member, record](const MatchmakingCallbackTable& t, const MatchmakingError* e) {
            // The slot is tested at delivery, not when queued, since the table may have changed in
            // between. The record's address is valid only while the closure exists.
            if (t.*member) (t.*member)(e, &record);
        });
    }
    // Events whose second argument is a lobby id.
    void emitLobbyId(void (*MatchmakingCallbackTable::*member)(const MatchmakingError*, const char16_t*),
                     int32_t slot, int32_t code, const Text& lobbyId);
    void emitMember(void (*MatchmakingCallbackTable::*member)(const MatchmakingError*, const LobbyMemberEvent*),
                    int32_t slot, int32_t code, const Text& lobbyId, int64_t uid);
    void emitDisconnect(int32_t code, int32_t reason, const std::string& message);
    void emitJoin(int32_t code, const Lobby* lobby, const Text& lobbyId);
    void emitUserJoin(void (*MatchmakingCallbackTable::*member)(const MatchmakingError*, const LobbyUser*),
                      int32_t slot, const Lobby& lobby, const Member& who);
    void emitLobbyData(void (*MatchmakingCallbackTable::*member)(const MatchmakingError*, const LobbyMetadata*),
                       int32_t slot, int32_t code, const Text& lobbyId, const Metadata& data);
    void emitUserList(void (*MatchmakingCallbackTable::*member)(const MatchmakingError*, const LobbyUserList*),
                      int32_t slot, int32_t code, const Text& lobbyId, const std::vector<Member>& users);
    void emitKeyValue(void (*MatchmakingCallbackTable::*member)(const MatchmakingError*, const LobbyKeyValue*),
                      int32_t slot, int32_t code, const Text& lobbyId, const Text& key, const Text& value);
    void emitServer(void (*MatchmakingCallbackTable::*member)(const MatchmakingError*, const LobbyGameServer*),
                    int32_t slot, int32_t code, const Text& lobbyId, const Text& ip, int32_t port);

    // Bob's invitation to lobby-2, when it is due this turn.
    void inviteWhenDue();
    // 0 when initialised and connected, else the error code.
    int32_t sessionError() const;
    // sessionError, then: the lobby exists, and (when asked) we are a member / the owner.
    int32_t lobbyError(const Text& lobbyId, bool needMember, bool needOwner) const;
    // Lobbies lie by value in a vector, so a pointer to an element becomes invalid when the vector
    // grows or an element is erased. Look the lobby up again after such a change.
    Lobby* findLobby(const Text& lobbyId);
    const Lobby* findLobby(const Text& lobbyId) const;
    const User* findUser(int64_t uid) const;
    Text nicknameOf(int64_t uid) const;
    static Member* findMember(Lobby& lobby, int64_t uid);
    static bool isMember(const Lobby& lobby, int64_t uid);
    void removeMember(Lobby& lobby, int64_t uid);
    static void setValue(Metadata& metadata, const Text& key, const Text& value);
    static bool matches(const Metadata& data, const Filter& filter);

    SimSettings settings_;
    bool initialised_ = false;
    // Read directly by GetConnectionState, without waiting for an event to be delivered.
    int32_t state_ = NotConnected;
    int connectTurnsLeft_ = 0;
    int connectedTurns_ = 0;
    int inviteTurnsLeft_ = -1;  // turns until Bob's invitation (ORLIX_MM_INVITE_AFTER); -1: none due
    std::vector<User> users_;
    std::vector<Lobby> lobbies_;
    std::vector<Filter> filters_;
    std::vector<Invitation> invitations_;
    int nextLobbyNumber_ = 100;
    std::deque<PendingEvent> queue_;
};

}  // namespace sim::matchmaking

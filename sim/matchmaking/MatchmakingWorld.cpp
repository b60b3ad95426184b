/*
 * Simulates a matchmaking service in memory, with one local user, a few scripted peers and three
 * starting lobbies. Requests check the session and lobby state, change the world and put their
 * answers on queue_ instead of calling back directly. Each queued event holds the payload its
 * record points into and a fire function that later receives the callback table. Time moves only
 * through turn, which completes a connection, delivers the optional invitation and drops the
 * session when the settings ask for it. Apart from connect and disconnect, requests made outside
 * the Connected state are answered with an error event, except addFilter, which just stores its
 * filter.
 */
#include "sim/matchmaking/MatchmakingWorld.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace sim::matchmaking {
namespace {

// Indexed by slot number, so the order here must follow the slot constants. push also looks these
// names up in settings_.failEvents, so changing a spelling stops a configured failure from taking
// effect.
const char* const kSlotNames[SlotCount] = {
    "OnConnect", "OnDisconnect", "OnCreateChannel", "OnDestroyChannel", "OnJoinLobby", "OnUserJoin",
    "OnUpdateLobbyUserdata", "OnUpdateLobbyData", "OnLeaveLobby", "OnUserLeave", "OnSendLobbyMessage",
    "OnRecvLobbyMessage", "OnSendLobbyBinarydata", "OnRecvLobbyBinarydata", "OnSendLobbyInvitation",
    "OnRecvLobbyInvitation", "OnSendRejectLobbyInvitation", "OnRecvRejectLobbyInvitation", "OnRequestLobbyList",
    "OnGetLobbyUserList", "OnGetLobbyBanUserList", "OnGetMyChannelList", "OnKickUser", "OnBanUser",
    "OnUnBanUser", "OnSetLobbyOwner", "OnSetLobbyData", "OnGetLobbyData", "OnSetLobbyUserdata", "OnStartGame",
    "OnEndGame", "OnGetMyFriendList", "OnUserStatusChanged"};

constexpr int32_t kMaxLobbyUsers = 64;
// The constructor and turn use the users_ row of this uid without a null check, so the row has to
// exist.
constexpr int64_t kAlice = 1002;
constexpr int64_t kBob = 1003;

// Widens each char to one UTF-16 unit, which is correct for ASCII input only. createLobby passes
// it decimal digits.
Text ascii(const char* text) { return Text(text, text + std::char_traits<char>::length(text)); }

// A whole decimal integer (optional sign), for numeric filter comparison.
bool asInteger(const Text& text, long long& out) {
    // Nineteen digits and a sign cover the whole 64-bit range. Longer texts are treated as plain
    // text, even when they merely have leading zeros.
    if (text.empty() || text.size() > 20) return false;
    std::string narrow;
    for (char16_t c : text) {
        // Without this test the cast below could turn a foreign character into a digit: U+0130
        // would be cut down to 0x30, which is '0'.
        if (c > 0x7f) return false;
        narrow.push_back(static_cast<char>(c));
    }
    // strtoll reports overflow through errno but does not clear it on success, so an old value
    // would look like a failure.
    errno = 0;
    char* end = nullptr;
    out = std::strtoll(narrow.c_str(), &end, 10);
    // The whole text has to be consumed: "5" passes, "5v5" does not. A failed parse may still have
    // written to out, so callers have to look at the result first.
    return errno == 0 && end != narrow.c_str() && *end == '\0';
}

}  // namespace

// An unknown slot gives "?" instead of reading outside the table.
const char* slotName(int32_t slot) { return slot >= 0 && slot < SlotCount ? kSlotNames[slot] : "?"; }

const char* errorText(int32_t code) {
    switch (code) {
        case MM_OK: return "";
        case MM_ERR_NOT_INITIALIZED: return "not initialized";
        case MM_ERR_NOT_CONNECTED: return "not connected";
        case MM_ERR_LOBBY_NOT_FOUND: return "lobby not found";
        case MM_ERR_WRONG_PASSWORD: return "wrong password";
        case MM_ERR_LOBBY_FULL: return "lobby is full";
        case MM_ERR_NOT_MEMBER: return "not a member of the lobby";
        case MM_ERR_NOT_OWNER: return "not the lobby owner";
        case MM_ERR_INVALID_ARGUMENT: return "invalid argument";
        case MM_ERR_ALREADY_MEMBER: return "already a member of the lobby";
        case MM_ERR_USER_NOT_FOUND: return "user not found";
        case MM_ERR_BANNED: return "banned from the lobby";
        case MM_ERR_NO_INVITATION: return "no such invitation";
        case MM_ERR_NOT_BANNED: return "user is not banned";
        case MM_ERR_GAME_STATE: return "not possible in the lobby's game state";
        case MM_ERR_ALREADY_CONNECTED: return "already connected or connecting";
        case MM_ERR_INJECTED: return "injected failure";
        default: return "unknown error";
    }
}

// Users are filled in before lobbies, because each lobby member copies its userdata from the
// matching users_ row.
MatchmakingWorld::MatchmakingWorld(SimSettings settings) : settings_(std::move(settings)) {
    users_ = {
        {kSelfUid, u"Tester", u"", 1, false, {}},
        {kAlice, u"Alice", u"Level 42 healer", 1, true, {{u"rank", u"gold"}, {u"role", u"healer"}}},
        {kBob, u"Bob", u"Tank main", 2, true, {{u"rank", u"silver"}}},
        {1004, u"Chlo\u00e9", u"Bonjour \u00e0 tous", 0, true, {{u"rank", u"bronze"}}},
        // A peer whose texts carry terminal escape sequences.
        {1005, u"Mallory\x1b]0;owned\x07", u"\x1b[2Jwiped", 1, false, {{u"note", u"\x1b[31mred"}}},
        {1006, u"Dave", u"", 0, false, {}},
    };
    // The result of findUser is used unchecked, so each uid given to this helper needs a row
    // above. The userdata is a copy, and later changes to a member leave the user's own row alone.
    auto memberOf = [this](int64_t uid) { return Member{uid, findUser(uid)->userdata}; };
    // The initialisers run id, title, password, capacity, owner, members, banned uids and
    // metadata. The owner has to be among the members as well, since ownership does not imply
    // membership in the checks.
    lobbies_.push_back(Lobby{u"lobby-1", u"Open Lobby", u"", 8, kAlice, {memberOf(kAlice), memberOf(1005)}, {},
                             {{u"mode", u"coop"}, {u"map", u"harbor"}, {u"level", u"5"}}});
    // inviteWhenDue refers to this lobby by its id and names Bob as the sender, so the id, the
    // owner and that method belong together.
    lobbies_.push_back(Lobby{u"lobby-2", u"Secret Lobby", u"sesame", 4, kBob, {memberOf(kBob)}, {},
                             {{u"mode", u"versus"}, {u"level", u"10"}}});
    // Two members in two places make this lobby full, so joining it yields MM_ERR_LOBBY_FULL.
    lobbies_.push_back(Lobby{u"lobby-3", u"Full Lobby", u"", 2, 1004, {memberOf(1004), memberOf(1006)}, {},
                             {{u"mode", u"coop"}, {u"level", u"1"}}});
}

// Requests and turn queue their events through here, which keeps failure injection and message
// texts in one place. A null payload is replaced by an empty one, because the message text needs
// an owner too.
void MatchmakingWorld::push(int32_t slot, int32_t code, std::shared_ptr<EventPayload> payload, Fire fire) {
    PendingEvent event;
    event.slot = slot;
    event.code = code;
    event.payload = payload ? std::move(payload) : std::make_shared<EventPayload>();
    // Only the reported code changes. The caller's work on the world stays in place: with
    // "OnCreateChannel" in failEvents, createLobby still adds the lobby and still queues the join
    // event.
    if (settings_.failEvents.count(slotName(slot)) != 0) event.code = MM_ERR_INJECTED;
    // The message is chosen after the injection so that it agrees with the final code, and it is
    // kept in the payload so that it lives as long as the event.
    event.message = event.payload->narrow(errorText(event.code));
    event.fire = std::move(fire);
    queue_.push_back(std::move(event));
}

// The function captures a raw pointer into the payload, which stays valid because the queued event
// holds that payload. The callback is looked up when the event fires, and an empty table entry is
// skipped.
void MatchmakingWorld::emitLobbyId(void (*MatchmakingCallbackTable::*member)(const MatchmakingError*, const char16_t*),
                                   int32_t slot, int32_t code, const Text& lobbyId) {
    auto payload = std::make_shared<EventPayload>();
    const char16_t* id = payload->text(lobbyId);
    push(slot, code, payload, [member, id](const MatchmakingCallbackTable& t, const MatchmakingError* e) {
        if (t.*member) (t.*member)(e, id);
    });
}

// The nickname is looked up when the event is queued. An unknown uid gives an empty nickname, so
// failed requests can report the uid they were given.
void MatchmakingWorld::emitMember(void (*MatchmakingCallbackTable::*member)(const MatchmakingError*, const LobbyMemberEvent*),
                                  int32_t slot, int32_t code, const Text& lobbyId, int64_t uid) {
    auto payload = std::make_shared<EventPayload>();
    LobbyMemberEvent record{payload->text(lobbyId), uid, payload->text(nicknameOf(uid))};
    emit(member, slot, code, payload, record);
}

void MatchmakingWorld::emitDisconnect(int32_t code, int32_t reason, const std::string& message) {
    auto payload = std::make_shared<EventPayload>();
    push(SlotOnDisconnect, code, payload, [reason](const MatchmakingCallbackTable& t, const MatchmakingError* e) {
        if (t.OnDisconnect) t.OnDisconnect(e, reason);
    });
    // push has just appended the event, so back() is the right one. If injection replaced the
    // code, the two codes differ and the text for the injected failure stays. Otherwise the given
    // message takes the place of the standard text.
    if (!message.empty() && queue_.back().code == code) queue_.back().message = payload->narrow(message);
}

// A null lobby stands for a failed join. The record then has an empty title, zero counts and null
// metadata, while lobbyId still tells the client which request failed.
void MatchmakingWorld::emitJoin(int32_t code, const Lobby* lobby, const Text& lobbyId) {
    auto payload = std::make_shared<EventPayload>();
    JoinLobbyInfo info{};
    info.title = payload->text(lobby != nullptr ? lobby->title : Text());
    info.lobbyId = payload->text(lobbyId);
    if (lobby != nullptr) {
        info.maxUser = lobby->maxUser;
        info.isPasswordProtected = lobby->password.empty() ? 0 : 1;
        info.metadata = payload->pairs(lobby->data);
        info.metadataCount = static_cast<int32_t>(lobby->data.size());
    }
    emit(&MatchmakingCallbackTable::OnJoinLobby, SlotOnJoinLobby, code, payload, info);
}

// Serves a peer joining as well as the local user's changed userdata, since both report the full
// member record. The texts are copied into the payload, so lobby and who need to last only for
// this call.
void MatchmakingWorld::emitUserJoin(void (*MatchmakingCallbackTable::*member)(const MatchmakingError*, const LobbyUser*),
                                    int32_t slot, const Lobby& lobby, const Member& who) {
    auto payload = std::make_shared<EventPayload>();
    LobbyUser user{payload->text(lobby.id), who.uid, payload->text(nicknameOf(who.uid)),
                   lobby.owner == who.uid ? 1 : 0, payload->pairs(who.userdata),
                   static_cast<int32_t>(who.userdata.size())};
    emit(member, slot, MM_OK, payload, user);
}

void MatchmakingWorld::emitLobbyData(void (*MatchmakingCallbackTable::*member)(const MatchmakingError*, const LobbyMetadata*),
                                     int32_t slot, int32_t code, const Text& lobbyId, const Metadata& data) {
    auto payload = std::make_shared<EventPayload>();
    LobbyMetadata record{payload->text(lobbyId), payload->pairs(data), static_cast<int32_t>(data.size())};
    emit(member, slot, code, payload, record);
}

// The lobby is looked up again just to mark its owner. It may be missing after a failed request,
// in which case no entry gets the owner flag.
void MatchmakingWorld::emitUserList(void (*MatchmakingCallbackTable::*member)(const MatchmakingError*, const LobbyUserList*),
                                    int32_t slot, int32_t code, const Text& lobbyId, const std::vector<Member>& users) {
    auto payload = std::make_shared<EventPayload>();
    const Lobby* lobby = findLobby(lobbyId);
    std::vector<LobbyUserEntry> entries;
    for (const Member& m : users) {
        entries.push_back(LobbyUserEntry{m.uid, payload->text(nicknameOf(m.uid)),
                                         lobby != nullptr && lobby->owner == m.uid ? 1 : 0,
                                         payload->pairs(m.userdata), static_cast<int32_t>(m.userdata.size())});
    }
    // The count comes from users because entries has been moved away by then. An empty list gives
    // a null array together with a count of zero.
    LobbyUserList list{payload->text(lobbyId), payload->keep(std::move(entries)), static_cast<int32_t>(users.size())};
    emit(member, slot, code, payload, list);
}

void MatchmakingWorld::emitKeyValue(void (*MatchmakingCallbackTable::*member)(const MatchmakingError*, const LobbyKeyValue*),
                                    int32_t slot, int32_t code, const Text& lobbyId, const Text& key, const Text& value) {
    auto payload = std::make_shared<EventPayload>();
    LobbyKeyValue record{payload->text(lobbyId), payload->text(key), payload->text(value)};
    emit(member, slot, code, payload, record);
}

// The address and port are passed on as given, so a rejected startGame still shows the caller its
// own arguments.
void MatchmakingWorld::emitServer(void (*MatchmakingCallbackTable::*member)(const MatchmakingError*, const LobbyGameServer*),
                                  int32_t slot, int32_t code, const Text& lobbyId, const Text& ip, int32_t port) {
    auto payload = std::make_shared<EventPayload>();
    LobbyGameServer record{payload->text(lobbyId), payload->text(ip), port};
    emit(member, slot, code, payload, record);
}

// The initialisation test comes first, so a call made too early is not reported as a mere missing
// connection. The Connecting state still counts as not connected.
int32_t MatchmakingWorld::sessionError() const {
    if (!initialised_) return MM_ERR_NOT_INITIALIZED;
    if (state_ != Connected) return MM_ERR_NOT_CONNECTED;
    return MM_OK;
}

// Runs from the general to the specific, and the first failure wins. Callers rely on the result:
// after MM_OK, findLobby returns a lobby for this id until lobbies_ changes, and with needMember
// the local user is found in it.
int32_t MatchmakingWorld::lobbyError(const Text& lobbyId, bool needMember, bool needOwner) const {
    // This test needs MM_OK to be zero, as do the comparisons with a plain 0 in the request
    // methods.
    if (int32_t code = sessionError()) return code;
    const Lobby* lobby = findLobby(lobbyId);
    if (lobby == nullptr) return MM_ERR_LOBBY_NOT_FOUND;
    if (needMember && !isMember(*lobby, kSelfUid)) return MM_ERR_NOT_MEMBER;
    if (needOwner && lobby->owner != kSelfUid) return MM_ERR_NOT_OWNER;
    return MM_OK;
}

// The pointer leads into lobbies_ itself, so adding or erasing a lobby can invalidate it. Look the
// lobby up again after such a change.
MatchmakingWorld::Lobby* MatchmakingWorld::findLobby(const Text& lobbyId) {
    auto it = std::find_if(lobbies_.begin(), lobbies_.end(), [&](const Lobby& l) { return l.id == lobbyId; });
    return it == lobbies_.end() ? nullptr : &*it;
}

// The cast lets both overloads share one search, which changes nothing itself.
const MatchmakingWorld::Lobby* MatchmakingWorld::findLobby(const Text& lobbyId) const {
    return const_cast<MatchmakingWorld*>(this)->findLobby(lobbyId);
}

const MatchmakingWorld::User* MatchmakingWorld::findUser(int64_t uid) const {
    auto it = std::find_if(users_.begin(), users_.end(), [&](const User& u) { return u.uid == uid; });
    return it == users_.end() ? nullptr : &*it;
}

Text MatchmakingWorld::nicknameOf(int64_t uid) const {
    const User* user = findUser(uid);
    return user != nullptr ? user->nickname : Text();
}

// The pointer leads into lobby.members and does not outlast a change of that list.
MatchmakingWorld::Member* MatchmakingWorld::findMember(Lobby& lobby, int64_t uid) {
    auto it = std::find_if(lobby.members.begin(), lobby.members.end(), [&](const Member& m) { return m.uid == uid; });
    return it == lobby.members.end() ? nullptr : &*it;
}

bool MatchmakingWorld::isMember(const Lobby& lobby, int64_t uid) {
    return std::any_of(lobby.members.begin(), lobby.members.end(), [&](const Member& m) { return m.uid == uid; });
}

// Joins append to the list, so its front is the longest-standing member, and that one inherits the
// lobby. If the local user owns a lobby with members [self, Alice] and leaves, Alice becomes the
// owner. An emptied lobby keeps its old owner uid, and leaveLobby then deletes it.
void MatchmakingWorld::removeMember(Lobby& lobby, int64_t uid) {
    lobby.members.erase(std::remove_if(lobby.members.begin(), lobby.members.end(),
                                       [&](const Member& m) { return m.uid == uid; }),
                        lobby.members.end());
    // This has to follow the erase, or front() could still be the user who is leaving.
    if (lobby.owner == uid && !lobby.members.empty()) lobby.owner = lobby.members.front().uid;
}

// Replaces the value in place, so the order of the pairs is kept and a key is not added twice. An
// empty value is stored like any other and does not remove the key.
void MatchmakingWorld::setValue(Metadata& metadata, const Text& key, const Text& value) {
    for (auto& pair : metadata) {
        if (pair.first == key) {
            pair.second = value;
            return;
        }
    }
    metadata.emplace_back(key, value);
}

bool MatchmakingWorld::matches(const Metadata& data, const Filter& filter) {
    auto it = std::find_if(data.begin(), data.end(), [&](const auto& p) { return p.first == filter.key; });
    // A missing key fails the filter for each condition, including LobbyFilterNotEqual.
    if (it == data.end()) return false;
    int order;
    long long a = 0, b = 0;
    // Values compare as numbers only when both sides are integers. A level of "10" is then greater
    // than a filter value of "5", whereas a text comparison would put "10" first.
    if (asInteger(it->second, a) && asInteger(filter.value, b)) {
        order = a < b ? -1 : (a > b ? 1 : 0);
    } else {
        order = it->second.compare(filter.value);
        order = order < 0 ? -1 : (order > 0 ? 1 : 0);
    }
    switch (filter.condition) {
        case LobbyFilterEqual: return order == 0;
        case LobbyFilterNotEqual: return order != 0;
        case LobbyFilterGreater: return order > 0;
        case LobbyFilterGreaterOrEqual: return order >= 0;
        case LobbyFilterLess: return order < 0;
        case LobbyFilterLessOrEqual: return order <= 0;
        default: return false;
    }
}

// Advances the simulation by one step. While connecting, the step does nothing but count down or
// complete the connection, so invitation and drop counting begin on the following turn.
void MatchmakingWorld::turn() {
    if (state_ == Connecting) {
        // With connectDelayTurns at 2, two turns count down and the third one connects. With 0 the
        // next turn connects.
        if (connectTurnsLeft_ > 0) {
            --connectTurnsLeft_;
            return;
        }
        // From here on sessionError lets requests through, even before OnConnect has been
        // delivered.
        state_ = Connected;
        connectedTurns_ = 0;
        push(SlotOnConnect, MM_OK, nullptr, [](const MatchmakingCallbackTable& t, const MatchmakingError* e) {
            if (t.OnConnect) t.OnConnect(e, nullptr);
        });
        // What the server tells a fresh session: a friend's presence. An invitation nobody asked for
        // comes only when the settings ask for one, so a session's own invitations are never taken
        // for an echo of it.
        const User* alice = findUser(kAlice);
        // Queued after OnConnect, so a client learns of its own session before it hears about a
        // friend.
        auto status = std::make_shared<EventPayload>();
        emit(&MatchmakingCallbackTable::OnUserStatusChanged, SlotOnUserStatusChanged, MM_OK, status,
             UserStatus{alice->uid, status->text(alice->nickname), alice->presence});
        // A setting of 0 sends the invitation in this same turn, and 2 sends it two turns later. A
        // negative value never reaches zero, so no invitation comes.
        inviteTurnsLeft_ = settings_.inviteAfterTurns;
        inviteWhenDue();
        return;
    }
    // After the invitation the counter rests at -1, which this test leaves alone. An invitation
    // due in the same turn as a drop is queued before the disconnect event.
    if (state_ == Connected && inviteTurnsLeft_ > 0) {
        --inviteTurnsLeft_;
        inviteWhenDue();
    }
    // A negative setting switches dropping off. With 3, three turns are counted and the fourth
    // drops the session; with 0, the first turn after connecting does. The counter starts again at
    // each connection, so a reconnected session is dropped too.
    if (state_ == Connected && settings_.dropAfterTurns >= 0) {
        if (connectedTurns_ < settings_.dropAfterTurns) {
            ++connectedTurns_;
            return;
        }
        state_ = NotConnected;
        int32_t reason = settings_.dropReason;
        // The drop is reported with MM_OK, and the reason and message carry the cause. Reasons
        // other than the two tested here read "server maintenance".
        emitDisconnect(MM_OK, reason,
                       reason == DisconnectNetworkTimeout   ? "network timeout"
                       : reason == DisconnectDuplicateLogin ? "duplicate login"
                                                            : "server maintenance");
    }
}

void MatchmakingWorld::inviteWhenDue() {
    if (inviteTurnsLeft_ != 0) return;
    // Cleared before the checks below, so the invitation is attempted once per connection even if
    // it turns out not to apply.
    inviteTurnsLeft_ = -1;
    const Lobby* secret = findLobby(u"lobby-2");
    if (secret == nullptr || isMember(*secret, kSelfUid)) return;
    // Recorded so that rejectInvitation can find it later by lobby id and sender.
    invitations_.push_back(Invitation{secret->id, kBob});
    auto payload = std::make_shared<EventPayload>();
    // The event carries the lobby's password because joinLobby checks it for invited users as
    // well; an invitation alone does not open the lobby.
    emit(&MatchmakingCallbackTable::OnRecvLobbyInvitation, SlotOnRecvLobbyInvitation, MM_OK, payload,
         LobbyInvitation{payload->text(secret->id), payload->text(secret->password), kBob,
                         payload->text(nicknameOf(kBob)), payload->text(u"join us")});
}

// Success queues nothing here; OnConnect follows from a later turn. Errors are queued at once, and
// a second call while still Connecting counts as already connected.
void MatchmakingWorld::connect() {
    int32_t code = !initialised_ ? MM_ERR_NOT_INITIALIZED : (state_ != NotConnected ? MM_ERR_ALREADY_CONNECTED : 0);
    if (code != 0) {
        push(SlotOnConnect, code, nullptr, [](const MatchmakingCallbackTable& t, const MatchmakingError* e) {
            if (t.OnConnect) t.OnConnect(e, nullptr);
        });
        return;
    }
    state_ = Connecting;
    connectTurnsLeft_ = settings_.connectDelayTurns;
}

// Also cancels an attempt that is still Connecting, in which case OnConnect does not follow.
// Lobbies, memberships, invitations and stored filters are left as they are, so a later connection
// finds them again.
void MatchmakingWorld::disconnect() {
    if (!initialised_) return emitDisconnect(MM_ERR_NOT_INITIALIZED, 0, "");
    if (state_ == NotConnected) return emitDisconnect(MM_ERR_NOT_CONNECTED, 0, "");
    state_ = NotConnected;
    emitDisconnect(MM_OK, DisconnectByServer, "disconnect requested by client");
}

// Nothing is checked here. An unknown condition makes the next requestLobbyList fail as a whole.
void MatchmakingWorld::addFilter(const Text& key, const Text& value, int32_t condition) {
    filters_.push_back(Filter{key, value, condition});
}

// The offset counts matching lobbies, not stored ones. With the starting lobbies, a filter for
// mode "coop" matches lobby-1 and lobby-3, so an offset of 1 returns just lobby-3.
void MatchmakingWorld::requestLobbyList(int64_t offset, int32_t maxCount) {
    std::vector<Filter> filters;
    // Taken before the checks, so a failing request uses up its filters as well.
    filters.swap(filters_);  // filters apply to the next request only
    int32_t code = sessionError();
    if (code == 0 && maxCount <= 0) code = MM_ERR_INVALID_ARGUMENT;
    for (const Filter& f : filters) {
        // The range test relies on the condition constants being consecutive from LobbyFilterEqual
        // to LobbyFilterLessOrEqual.
        if (code == 0 && (f.condition < LobbyFilterEqual || f.condition > LobbyFilterLessOrEqual)) {
            code = MM_ERR_INVALID_ARGUMENT;
        }
    }
    auto payload = std::make_shared<EventPayload>();
    std::vector<LobbyListEntry> entries;
    if (code == 0) {
        // A negative offset is treated as 0 for the search, but the answer repeats the value the
        // caller gave.
        int64_t skip = offset < 0 ? 0 : offset;
        for (const Lobby& lobby : lobbies_) {
            bool ok = std::all_of(filters.begin(), filters.end(), [&](const Filter& f) { return matches(lobby.data, f); });
            if (!ok) continue;
            if (skip > 0) {
                --skip;
                continue;
            }
            if (static_cast<int32_t>(entries.size()) >= maxCount) break;
            LobbyListEntry entry{};
            entry.title = payload->text(lobby.title);
            entry.currentUserCount = static_cast<int32_t>(lobby.members.size());
            entry.maxUser = lobby.maxUser;
            entry.ownerUid = lobby.owner;
            entry.lobbyId = payload->text(lobby.id);
            entry.isPasswordProtected = lobby.password.empty() ? 0 : 1;
            entry.metadata = payload->pairs(lobby.data);
            entry.metadataCount = static_cast<int32_t>(lobby.data.size());
            entries.push_back(entry);
        }
    }
    // Taken before entries is moved into the payload; in the initialiser below it would be read
    // too late and give 0.
    int32_t count = static_cast<int32_t>(entries.size());
    LobbyList list{offset, maxCount, payload->keep(std::move(entries)), count};
    emit(&MatchmakingCallbackTable::OnRequestLobbyList, SlotOnRequestLobbyList, code, payload, list);
}

void MatchmakingWorld::createLobby(const Text& title, const Text& password, int32_t maxUser) {
    int32_t code = sessionError();
    // The title must not be empty and the capacity has to lie between 1 and 64, both included.
    if (code == 0 && (title.empty() || maxUser < 1 || maxUser > kMaxLobbyUsers)) code = MM_ERR_INVALID_ARGUMENT;
    if (code != 0) return emitLobbyId(&MatchmakingCallbackTable::OnCreateChannel, SlotOnCreateChannel, code, u"");
    // The counter moves on with each lobby, so the id of a destroyed lobby is not handed out
    // again. It has to start beyond the numbers used in the constructor to keep ids unique.
    Text id = u"lobby-" + ascii(std::to_string(nextLobbyNumber_++).c_str());
    lobbies_.push_back(Lobby{id, title, password, maxUser, kSelfUid, {Member{kSelfUid, {}}}, {}, {}});
    // The creator is a member from the start, so the client gets two events: first the new id,
    // then the join with the lobby's details.
    emitLobbyId(&MatchmakingCallbackTable::OnCreateChannel, SlotOnCreateChannel, MM_OK, id);
    emitJoin(MM_OK, &lobbies_.back(), id);
}

void MatchmakingWorld::destroyLobby(const Text& lobbyId) {
    int32_t code = lobbyError(lobbyId, true, true);
    if (code == 0) {
        lobbies_.erase(std::remove_if(lobbies_.begin(), lobbies_.end(), [&](const Lobby& l) { return l.id == lobbyId; }),
                       lobbies_.end());
        // Invitations to the lobby go with it, so rejecting one afterwards gives
        // MM_ERR_NO_INVITATION.
        invitations_.erase(std::remove_if(invitations_.begin(), invitations_.end(),
                                          [&](const Invitation& i) { return i.lobbyId == lobbyId; }),
                           invitations_.end());
    }
    emitLobbyId(&MatchmakingCallbackTable::OnDestroyChannel, SlotOnDestroyChannel, code, lobbyId);
}

void MatchmakingWorld::joinLobby(const Text& lobbyId, const Text& password) {
    int32_t code = lobbyError(lobbyId, false, false);
    Lobby* lobby = code == 0 ? findLobby(lobbyId) : nullptr;
    if (lobby != nullptr) {
        // The order decides which error the client sees. A member who joins again is told so
        // whatever the password, and a wrong password on a full lobby is reported as
        // MM_ERR_WRONG_PASSWORD. A password given for an open lobby is ignored.
        if (std::count(lobby->banned.begin(), lobby->banned.end(), kSelfUid) != 0) code = MM_ERR_BANNED;
        else if (isMember(*lobby, kSelfUid)) code = MM_ERR_ALREADY_MEMBER;
        else if (!lobby->password.empty() && password != lobby->password) code = MM_ERR_WRONG_PASSWORD;
        else if (static_cast<int32_t>(lobby->members.size()) >= lobby->maxUser) code = MM_ERR_LOBBY_FULL;
    }
    // The lobby is withheld even if it exists, so a refused join reveals neither its title nor its
    // metadata.
    if (code != 0) return emitJoin(code, nullptr, lobbyId);
    lobby->members.push_back(Member{kSelfUid, {}});
    // Joining settles each invitation to this lobby, whoever sent it.
    invitations_.erase(std::remove_if(invitations_.begin(), invitations_.end(),
                                      [&](const Invitation& i) { return i.lobbyId == lobbyId; }),
                       invitations_.end());
    emitJoin(MM_OK, lobby, lobbyId);
}

// Takes the first suitable lobby in list order, which makes the result repeatable for tests.
void MatchmakingWorld::joinRandomLobby(const Metadata& filters, int32_t maxUser) {
    int32_t code = sessionError();
    if (code == 0 && maxUser < 1) code = MM_ERR_INVALID_ARGUMENT;
    Lobby* found = nullptr;
    if (code == 0) {
        for (Lobby& lobby : lobbies_) {
            // maxUser limits the capacity of the lobby, not the number of people in it: a limit of
            // 4 rules out lobby-1 with its 8 places, although only two are taken. Lobbies with a
            // password are passed over because there is none to check.
            bool joinable = lobby.password.empty() && lobby.maxUser <= maxUser &&
                            static_cast<int32_t>(lobby.members.size()) < lobby.maxUser && !isMember(lobby, kSelfUid) &&
                            std::count(lobby.banned.begin(), lobby.banned.end(), kSelfUid) == 0;
            // Without filters each lobby is wanted. Equality follows matches, so "05" finds a
            // level of "5".
            bool wanted = std::all_of(filters.begin(), filters.end(), [&](const auto& f) {
                return matches(lobby.data, Filter{f.first, f.second, LobbyFilterEqual});
            });
            if (joinable && wanted) {
                found = &lobby;
                break;
            }
        }
        if (found == nullptr) code = MM_ERR_LOBBY_NOT_FOUND;
    }
    // No lobby was chosen, so the event has an empty id.
    if (code != 0) return emitJoin(code, nullptr, u"");
    found->members.push_back(Member{kSelfUid, {}});
    emitJoin(MM_OK, found, found->id);
}

void MatchmakingWorld::leaveLobby(const Text& lobbyId) {
    int32_t code = lobbyError(lobbyId, true, false);
    if (code == 0) {
        Lobby* lobby = findLobby(lobbyId);
        // If the local user owned the lobby, this hands it to the next member.
        removeMember(*lobby, kSelfUid);
        if (lobby->members.empty()) {
            // An empty lobby disappears at once. The subtraction turns the pointer into an index,
            // and the pointer must not be used after the erase.
            lobbies_.erase(lobbies_.begin() + (lobby - lobbies_.data()));
        }
    }
    emitLobbyId(&MatchmakingCallbackTable::OnLeaveLobby, SlotOnLeaveLobby, code, lobbyId);
}

// validLength is the caller's verdict on the length it received, passed separately because data
// alone cannot show that the length was wrong. Session and lobby errors take precedence over it.
void MatchmakingWorld::sendBinary(const Text& lobbyId, const std::vector<uint8_t>& data, bool validLength,
                                  const Text& meta) {
    int32_t code = lobbyError(lobbyId, true, false);
    if (code == 0 && !validLength) code = MM_ERR_INVALID_ARGUMENT;
    // Builds the record for the sender's confirmation and for each echo. keep receives its own
    // copy of the bytes, so one event's data does not depend on another event still being queued.
    // A failed send reports null data and a length of 0.
    auto record = [&](int64_t uid, const std::shared_ptr<EventPayload>& payload, bool withData) {
        const uint8_t* bytes = withData ? payload->keep(data) : nullptr;
        return LobbyBinaryData{payload->text(lobbyId), uid, payload->text(nicknameOf(uid)), bytes,
                               withData ? static_cast<int32_t>(data.size()) : 0, payload->text(meta)};
    };
    auto payload = std::make_shared<EventPayload>();
    emit(&MatchmakingCallbackTable::OnSendLobbyBinarydata, SlotOnSendLobbyBinarydata, code, payload,
         record(kSelfUid, payload, code == 0));
    if (code != 0) return;
    // Every other member echoes the bytes back.
    for (const Member& m : findLobby(lobbyId)->members) {
        if (m.uid == kSelfUid) continue;
        // Each echo has its own payload, because events are delivered and released one by one.
        auto echo = std::make_shared<EventPayload>();
        emit(&MatchmakingCallbackTable::OnRecvLobbyBinarydata, SlotOnRecvLobbyBinarydata, MM_OK, echo,
             record(m.uid, echo, true));
    }
}

void MatchmakingWorld::sendMessage(const Text& lobbyId, const Text& message, const Text& meta) {
    int32_t code = lobbyError(lobbyId, true, false);
    auto payload = std::make_shared<EventPayload>();
    // A lobby message goes to every member: receiver 0, "all".
    emit(&MatchmakingCallbackTable::OnSendLobbyMessage, SlotOnSendLobbyMessage, code, payload,
         LobbyMessage{payload->text(lobbyId), 0, payload->text(u"all"), payload->text(message), payload->text(meta)});
    // Past this point lobbyError has succeeded, so the lookup below finds the lobby.
    if (code != 0) return;
    for (const Member& m : findLobby(lobbyId)->members) {
        if (m.uid == kSelfUid) continue;
        auto echo = std::make_shared<EventPayload>();
        // The peer appears as the sender here: its uid and nickname go with the text, and "hi"
        // comes back as "echo: hi". The meta text returns unchanged.
        emit(&MatchmakingCallbackTable::OnRecvLobbyMessage, SlotOnRecvLobbyMessage, MM_OK, echo,
             LobbyMessage{echo->text(lobbyId), m.uid, echo->text(nicknameOf(m.uid)), echo->text(u"echo: " + message),
                          echo->text(meta)});
    }
}

void MatchmakingWorld::getMyLobbyList() {
    int32_t code = sessionError();
    auto payload = std::make_shared<EventPayload>();
    // The pointers lead into texts held by the payload, and the array itself is kept there too, so
    // both last equally long.
    std::vector<const char16_t*> ids;
    if (code == 0) {
        for (const Lobby& lobby : lobbies_) {
            if (isMember(lobby, kSelfUid)) ids.push_back(payload->text(lobby.id));
        }
    }
    int32_t count = static_cast<int32_t>(ids.size());
    emit(&MatchmakingCallbackTable::OnGetMyChannelList, SlotOnGetMyChannelList, code, payload,
         ChannelList{payload->keep(std::move(ids)), count});
}

void MatchmakingWorld::sendInvitation(const Text& lobbyId, int64_t uid, const Text& message) {
    int32_t code = lobbyError(lobbyId, true, false);
    const User* user = findUser(uid);
    // The invited user has to exist in the world and cannot be the local user. Earlier session or
    // lobby errors are kept.
    if (code == 0 && (user == nullptr || uid == kSelfUid)) code = MM_ERR_USER_NOT_FOUND;
    Lobby* lobby = code == 0 ? findLobby(lobbyId) : nullptr;
    if (lobby != nullptr && isMember(*lobby, uid)) code = MM_ERR_ALREADY_MEMBER;
    auto payload = std::make_shared<EventPayload>();
    // The password is included only when the invitation went through; a failed one carries an
    // empty text.
    emit(&MatchmakingCallbackTable::OnSendLobbyInvitation, SlotOnSendLobbyInvitation, code, payload,
         LobbyInvitation{payload->text(lobbyId), payload->text(code == 0 ? lobby->password : Text()), uid,
                         payload->text(nicknameOf(uid)), payload->text(message)});
    if (code != 0) return;
    // Scripted peers: Alice accepts when there is room, Bob always declines.
    if (uid == kAlice && static_cast<int32_t>(lobby->members.size()) < lobby->maxUser &&
        std::count(lobby->banned.begin(), lobby->banned.end(), uid) == 0) {
        // The answer comes within the same call, so no record goes into invitations_, which holds
        // received invitations only. If Alice has no room or is banned, nothing follows the
        // confirmation, and the same goes for peers other than Alice and Bob.
        lobby->members.push_back(Member{uid, user->userdata});
        emitUserJoin(&MatchmakingCallbackTable::OnUserJoin, SlotOnUserJoin, *lobby, lobby->members.back());
    } else if (uid == kBob) {
        emitMember(&MatchmakingCallbackTable::OnRecvRejectLobbyInvitation, SlotOnRecvRejectLobbyInvitation, MM_OK,
                   lobbyId, uid);
    }
}

// uid names the sender of the invitation, and both lobby and sender have to match. Only the
// session is checked, since the local user need not be a member of the lobby.
void MatchmakingWorld::rejectInvitation(const Text& lobbyId, int64_t uid) {
    int32_t code = sessionError();
    auto it = std::find_if(invitations_.begin(), invitations_.end(),
                           [&](const Invitation& i) { return i.lobbyId == lobbyId && i.from == uid; });
    if (code == 0 && it == invitations_.end()) code = MM_ERR_NO_INVITATION;
    // Erased only when no error was found, which also ensures that the iterator is not the end of
    // the list.
    if (code == 0) invitations_.erase(it);
    emitMember(&MatchmakingCallbackTable::OnSendRejectLobbyInvitation, SlotOnSendRejectLobbyInvitation, code, lobbyId,
               uid);
}

void MatchmakingWorld::setLobbyOwner(const Text& lobbyId, int64_t uid) {
    int32_t code = lobbyError(lobbyId, true, true);
    Lobby* lobby = code == 0 ? findLobby(lobbyId) : nullptr;
    if (lobby != nullptr) {
        // The local user is already the owner at this point, so naming the same uid again is
        // refused. After a successful transfer, further owner requests for this lobby fail with
        // MM_ERR_NOT_OWNER.
        if (uid == kSelfUid) code = MM_ERR_INVALID_ARGUMENT;
        else if (!isMember(*lobby, uid)) code = MM_ERR_NOT_MEMBER;
        else lobby->owner = uid;
    }
    emitMember(&MatchmakingCallbackTable::OnSetLobbyOwner, SlotOnSetLobbyOwner, code, lobbyId, uid);
}

void MatchmakingWorld::setLobbyData(const Text& lobbyId, const Text& key, const Text& value) {
    int32_t code = lobbyError(lobbyId, true, true);
    if (code == 0 && key.empty()) code = MM_ERR_INVALID_ARGUMENT;
    // The confirmation is queued before the change is made, so the client sees its own key and
    // value first and then the update with the lobby's complete metadata.
    emitKeyValue(&MatchmakingCallbackTable::OnSetLobbyData, SlotOnSetLobbyData, code, lobbyId, key, value);
    if (code != 0) return;
    Lobby* lobby = findLobby(lobbyId);
    setValue(lobby->data, key, value);
    emitLobbyData(&MatchmakingCallbackTable::OnUpdateLobbyData, SlotOnUpdateLobbyData, MM_OK, lobbyId, lobby->data);
}

void MatchmakingWorld::getLobbyData(const Text& lobbyId) {
    // Membership is not needed, so a client can read a lobby's metadata before joining.
    int32_t code = lobbyError(lobbyId, false, false);
    const Lobby* lobby = code == 0 ? findLobby(lobbyId) : nullptr;
    emitLobbyData(&MatchmakingCallbackTable::OnGetLobbyData, SlotOnGetLobbyData, code, lobbyId,
                  lobby != nullptr ? lobby->data : Metadata());
}

void MatchmakingWorld::setLobbyUserdata(const Text& lobbyId, const Text& key, const Text& value) {
    int32_t code = lobbyError(lobbyId, true, false);
    if (code == 0 && key.empty()) code = MM_ERR_INVALID_ARGUMENT;
    emitKeyValue(&MatchmakingCallbackTable::OnSetLobbyUserdata, SlotOnSetLobbyUserdata, code, lobbyId, key, value);
    if (code != 0) return;
    Lobby* lobby = findLobby(lobbyId);
    // Not null here, because lobbyError was asked to require membership.
    Member* self = findMember(*lobby, kSelfUid);
    setValue(self->userdata, key, value);
    // Reports the full member record with all userdata, not just the changed key.
    emitUserJoin(&MatchmakingCallbackTable::OnUpdateLobbyUserdata, SlotOnUpdateLobbyUserdata, *lobby, *self);
}

void MatchmakingWorld::getLobbyUserList(const Text& lobbyId) {
    int32_t code = lobbyError(lobbyId, true, false);
    const Lobby* lobby = code == 0 ? findLobby(lobbyId) : nullptr;
    // A failed request passes an empty list, so the event has a count of 0 beside its error code.
    emitUserList(&MatchmakingCallbackTable::OnGetLobbyUserList, SlotOnGetLobbyUserList, code, lobbyId,
                 lobby != nullptr ? lobby->members : std::vector<Member>());
}

void MatchmakingWorld::startGame(const Text& lobbyId, const Text& serverIp, int32_t port) {
    int32_t code = lobbyError(lobbyId, true, true);
    Lobby* lobby = code == 0 ? findLobby(lobbyId) : nullptr;
    if (lobby != nullptr) {
        // The game state is tested before the address, so starting twice reports MM_ERR_GAME_STATE
        // even with a bad port. The flag matters to startGame and endGame only; joining stays
        // possible while a game runs.
        if (lobby->gameStarted) code = MM_ERR_GAME_STATE;
        else if (serverIp.empty() || port < 1 || port > 65535) code = MM_ERR_INVALID_ARGUMENT;
        else lobby->gameStarted = true;
    }
    emitServer(&MatchmakingCallbackTable::OnStartGame, SlotOnStartGame, code, lobbyId, serverIp, port);
}

// The address and port are simply repeated in the event and play no part in the decision.
void MatchmakingWorld::endGame(const Text& lobbyId, const Text& serverIp, int32_t port) {
    int32_t code = lobbyError(lobbyId, true, true);
    Lobby* lobby = code == 0 ? findLobby(lobbyId) : nullptr;
    if (lobby != nullptr) {
        if (!lobby->gameStarted) code = MM_ERR_GAME_STATE;
        else lobby->gameStarted = false;
    }
    emitServer(&MatchmakingCallbackTable::OnEndGame, SlotOnEndGame, code, lobbyId, serverIp, port);
}

void MatchmakingWorld::kickUser(const Text& lobbyId, int64_t uid) {
    int32_t code = lobbyError(lobbyId, true, true);
    Lobby* lobby = code == 0 ? findLobby(lobbyId) : nullptr;
    if (lobby != nullptr) {
        // The owner cannot be kicked this way; leaveLobby is the way out. Ownership therefore
        // stays put when removeMember runs below.
        if (uid == kSelfUid) code = MM_ERR_INVALID_ARGUMENT;
        else if (!isMember(*lobby, uid)) code = MM_ERR_NOT_MEMBER;
    }
    // Queued before OnUserLeave, so the confirmation precedes its effect. A kicked user is not
    // banned and can be invited again.
    emitMember(&MatchmakingCallbackTable::OnKickUser, SlotOnKickUser, code, lobbyId, uid);
    if (code != 0) return;
    removeMember(*lobby, uid);
    emitMember(&MatchmakingCallbackTable::OnUserLeave, SlotOnUserLeave, MM_OK, lobbyId, uid);
}

void MatchmakingWorld::banUser(const Text& lobbyId, int64_t uid) {
    int32_t code = lobbyError(lobbyId, true, true);
    Lobby* lobby = code == 0 ? findLobby(lobbyId) : nullptr;
    if (lobby != nullptr) {
        // The target has to be a known user but need not be in the lobby, so a ban can be placed
        // in advance.
        if (uid == kSelfUid) code = MM_ERR_INVALID_ARGUMENT;
        else if (findUser(uid) == nullptr) code = MM_ERR_USER_NOT_FOUND;
    }
    emitMember(&MatchmakingCallbackTable::OnBanUser, SlotOnBanUser, code, lobbyId, uid);
    if (code != 0) return;
    // Keeps each uid in the list once, because unbanUser erases a single entry.
    if (std::count(lobby->banned.begin(), lobby->banned.end(), uid) == 0) lobby->banned.push_back(uid);
    // OnUserLeave follows only if the banned user was in the lobby.
    if (isMember(*lobby, uid)) {
        removeMember(*lobby, uid);
        emitMember(&MatchmakingCallbackTable::OnUserLeave, SlotOnUserLeave, MM_OK, lobbyId, uid);
    }
}

void MatchmakingWorld::unbanUser(const Text& lobbyId, int64_t uid) {
    int32_t code = lobbyError(lobbyId, true, true);
    Lobby* lobby = code == 0 ? findLobby(lobbyId) : nullptr;
    if (lobby != nullptr) {
        // Lifting a ban does not bring the user back into the lobby; that takes a new invitation.
        auto it = std::find(lobby->banned.begin(), lobby->banned.end(), uid);
        if (it == lobby->banned.end()) code = MM_ERR_NOT_BANNED;
        else lobby->banned.erase(it);
    }
    emitMember(&MatchmakingCallbackTable::OnUnBanUser, SlotOnUnBanUser, code, lobbyId, uid);
}

void MatchmakingWorld::getBanList(const Text& lobbyId) {
    int32_t code = lobbyError(lobbyId, true, true);
    std::vector<Member> banned;
    if (code == 0) {
        // The ban list stores uids only, so they are wrapped as members without userdata to reuse
        // emitUserList, which adds the nicknames.
        for (int64_t uid : findLobby(lobbyId)->banned) banned.push_back(Member{uid, {}});
    }
    emitUserList(&MatchmakingCallbackTable::OnGetLobbyBanUserList, SlotOnGetLobbyBanUserList, code, lobbyId, banned);
}

void MatchmakingWorld::getMyFriendList() {
    int32_t code = sessionError();
    auto payload = std::make_shared<EventPayload>();
    std::vector<FriendEntry> friends;
    if (code == 0) {
        for (const User& user : users_) {
            // The local user's own row is not marked as a friend, so it stays out. The starting
            // world yields three friends, in the order of users_.
            if (!user.isFriend) continue;
            friends.push_back(FriendEntry{user.uid, payload->text(user.nickname), payload->text(user.profile),
                                          user.presence});
        }
    }
    // Read before the move below empties the vector.
    int32_t count = static_cast<int32_t>(friends.size());
    emit(&MatchmakingCallbackTable::OnGetMyFriendList, SlotOnGetMyFriendList, code, payload,
         FriendList{payload->keep(std::move(friends)), count});
}

}  // namespace sim::matchmaking

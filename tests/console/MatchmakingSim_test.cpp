// The stand-in matchmaking library through its C interface: delivery rules, copies, threading and
// the lobby world's error codes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/matchmaking/OrlixPCMatchmakingSim.h"

namespace {

// One delivered event. Which field `text` holds depends on the event, see recordingTable; `code`
// is -1 when the callback got no error structure, and `thread` is the one that ran the callback.
struct Seen {
    std::string event;
    int32_t code;
    std::u16string text;  // a field copied during the callback
    std::thread::id thread;
};

// Guards gSeen, because callbacks may record on a pump thread while the test's own thread
// collects.
std::mutex gSeenLock;
std::vector<Seen> gSeen;
// Has no lock, so it must be set before a pump can run it. It stays set until SetUp or TearDown
// clears it, and each OnCreateChannel until then runs it again.
std::function<void()> gDuringCallback;  // run inside the next OnCreateChannel

void record(const char* event, const MatchmakingError* e, const char16_t* text = nullptr) {
    std::lock_guard<std::mutex> lock(gSeenLock);
    gSeen.push_back(Seen{event, e != nullptr ? e->code : -1, text != nullptr ? text : u"", std::this_thread::get_id()});
}

// Slots not set here stay null, so their events are not recorded. The lambdas capture nothing, as
// they must to convert to plain function pointers; that is why the record is kept in globals.
MatchmakingCallbackTable recordingTable() {
    MatchmakingCallbackTable t{};
    t.OnConnect = [](const MatchmakingError* e, const void*) { record("OnConnect", e); };
    t.OnDisconnect = [](const MatchmakingError* e, int32_t) { record("OnDisconnect", e); };
    t.OnCreateChannel = [](const MatchmakingError* e, const char16_t* id) {
        record("OnCreateChannel", e, id);
        // Runs after the event is recorded, so whatever the hook causes comes later in gSeen.
        if (gDuringCallback) gDuringCallback();
    };
    t.OnDestroyChannel = [](const MatchmakingError* e, const char16_t* id) { record("OnDestroyChannel", e, id); };
    // The payload is read whatever the code is, so a failed join must deliver one too.
    t.OnJoinLobby = [](const MatchmakingError* e, const JoinLobbyInfo* i) { record("OnJoinLobby", e, i->title); };
    t.OnUserJoin = [](const MatchmakingError* e, const LobbyUser* u) { record("OnUserJoin", e, u->nickname); };
    t.OnLeaveLobby = [](const MatchmakingError* e, const char16_t* id) { record("OnLeaveLobby", e, id); };
    t.OnSendLobbyMessage = [](const MatchmakingError* e, const LobbyMessage* m) { record("OnSendLobbyMessage", e, m->message); };
    t.OnRecvLobbyMessage = [](const MatchmakingError* e, const LobbyMessage* m) { record("OnRecvLobbyMessage", e, m->message); };
    t.OnSendLobbyBinarydata = [](const MatchmakingError* e, const LobbyBinaryData* d) {
        // Widens each byte to one UTF-16 unit so that it fits `text`; a negative length gives an
        // empty text. Passing it on as a C string cuts it at the first zero byte.
        std::u16string bytes(d->data, d->data + (d->dataLength > 0 ? d->dataLength : 0));
        record("OnSendLobbyBinarydata", e, bytes.c_str());
    };
    t.OnRequestLobbyList = [](const MatchmakingError* e, const LobbyList* l) {
        std::u16string ids;
        // Joining the ids with ";" lets one comparison check their number and their order.
        for (int32_t i = 0; i < l->count; ++i) ids += std::u16string(l->entries[i].lobbyId) + u";";
        record("OnRequestLobbyList", e, ids.c_str());
    };
    t.OnSetLobbyData = [](const MatchmakingError* e, const LobbyKeyValue* kv) { record("OnSetLobbyData", e, kv->value); };
    t.OnUserStatusChanged = [](const MatchmakingError* e, const UserStatus* s) { record("OnUserStatusChanged", e, s->nickname); };
    t.OnRecvLobbyInvitation = [](const MatchmakingError* e, const LobbyInvitation* i) { record("OnRecvLobbyInvitation", e, i->lobbyId); };
    t.OnGetMyFriendList = [](const MatchmakingError* e, const FriendList* l) {
        std::u16string names;
        for (int32_t i = 0; i < l->count; ++i) names += std::u16string(l->friends[i].nickname) + u";";
        record("OnGetMyFriendList", e, names.c_str());
    };
    return t;
}

// Takes and empties the record under one lock, so each event is returned once and a test sees only
// what came since its last call.
std::vector<Seen> takeSeen() {
    std::lock_guard<std::mutex> lock(gSeenLock);
    std::vector<Seen> seen;
    seen.swap(gSeen);
    return seen;
}

// The library's state belongs to the whole process, so it is reset before and after each test. The
// table is a member and therefore lives until TearDown has shut the library down.
class MatchmakingSim : public ::testing::Test {
protected:
    void SetUp() override {
        OrlixPCMatchmakingSim_Reset();
        takeSeen();
        gDuringCallback = nullptr;
        table_ = recordingTable();
        OrlixPCMatchmaking_RegisterCallback(&table_);
    }
    void TearDown() override {
        // UnInit comes first: it waits for a delivery on another thread, so the hook is not
        // cleared while it runs.
        OrlixPCMatchmaking_UnInit();
        OrlixPCMatchmakingSim_Reset();
        gDuringCallback = nullptr;
    }
    // Initialises and connects, and drops the connect events.
    void connected() {
        // A failed ASSERT here leaves only this helper; the calling test goes on.
        ASSERT_TRUE(OrlixPCMatchmaking_Init(2));
        OrlixPCMatchmaking_Connect(u"");
        // One pump turn is enough to finish the connect, as the state check below confirms.
        OrlixPCMatchmaking_RunCallback();
        ASSERT_EQ(OrlixPCMatchmaking_GetConnectionState(), Connected);
        takeSeen();
    }
    MatchmakingCallbackTable table_{};
};

TEST_F(MatchmakingSim, RunCallbackBeforeInitIsHarmlessAndInitChecksItsVersion) {
    OrlixPCMatchmaking_RunCallback();
    EXPECT_TRUE(takeSeen().empty());
    EXPECT_EQ(OrlixPCMatchmaking_GetConnectionState(), NotConnected);
    // A refused version must leave the library uninitialised, or the Init(2) that follows would
    // fail.
    EXPECT_FALSE(OrlixPCMatchmaking_Init(3));
    EXPECT_TRUE(OrlixPCMatchmaking_Init(2));
    EXPECT_FALSE(OrlixPCMatchmaking_Init(2));  // already initialised
    OrlixPCMatchmaking_UnInit();
    OrlixPCMatchmaking_UnInit();  // a second UnInit does nothing
    EXPECT_TRUE(OrlixPCMatchmaking_Init(2));
}

TEST_F(MatchmakingSim, EventsArriveOnlyInsideRunCallbackOnTheCallingThread) {
    connected();
    // Creating a lobby queues two events, the creation and the creator's own join. Both must wait
    // for the pump.
    OrlixPCMatchmaking_CreateLobby(u"Room", u"", 4);
    EXPECT_TRUE(takeSeen().empty());
    EXPECT_EQ(OrlixPCMatchmakingSim_PendingEvents(), 2);

    std::thread pump([] { OrlixPCMatchmaking_RunCallback(); });
    // Read before the join, since a joined thread has only the empty id.
    std::thread::id pumpId = pump.get_id();
    pump.join();
    auto seen = takeSeen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].event, "OnCreateChannel");
    // The first lobby made after a reset is lobby-100, which lets tests name it in advance.
    EXPECT_EQ(seen[0].text, u"lobby-100");
    EXPECT_EQ(seen[1].event, "OnJoinLobby");
    EXPECT_EQ(seen[1].text, u"Room");
    for (const auto& s : seen) EXPECT_EQ(s.thread, pumpId);
    EXPECT_EQ(OrlixPCMatchmakingSim_PendingEvents(), 0);
}

TEST_F(MatchmakingSim, ArgumentsAreCopiedDuringTheCall) {
    connected();
    std::u16string title = u"Original";
    std::vector<uint8_t> bytes = {'a', 'b', 'c'};
    OrlixPCMatchmaking_CreateLobby(title.c_str(), u"", 4);
    OrlixPCMatchmaking_SendLobbyBinarydata(u"lobby-100", bytes.data(), 3, u"m");
    // Overwrites the characters with the same number of others before anything is delivered. A
    // library that had kept the pointer would report "XXXXXXXX" and not "Original"; the bytes
    // below work the same way.
    title.assign(title.size(), u'X');
    bytes.assign(3, 'Z');
    OrlixPCMatchmaking_RunCallback();
    auto seen = takeSeen();
    // Creation, own join and the sent data, in call order; the last two carry the copied texts.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].text, u"Original");
    EXPECT_EQ(seen[2].text, u"abc");
}

TEST_F(MatchmakingSim, MisuseAnswersWithItsErrorCode) {
    OrlixPCMatchmaking_Connect(u"");
    OrlixPCMatchmaking_CreateLobby(u"Room", u"", 4);
    // Refusals too arrive as events through the pump, and even before Init.
    OrlixPCMatchmaking_RunCallback();
    auto before = takeSeen();
    ASSERT_EQ(before.size(), 2u);
    EXPECT_EQ(before[0].code, MM_ERR_NOT_INITIALIZED);
    EXPECT_EQ(before[1].code, MM_ERR_NOT_INITIALIZED);

    ASSERT_TRUE(OrlixPCMatchmaking_Init(2));
    OrlixPCMatchmaking_GetMyFriendList();
    OrlixPCMatchmaking_RunCallback();
    auto notConnected = takeSeen();
    ASSERT_EQ(notConnected.size(), 1u);
    EXPECT_EQ(notConnected[0].code, MM_ERR_NOT_CONNECTED);
    // connected() calls Init itself, which fails on a library already initialised.
    OrlixPCMatchmaking_UnInit();
    takeSeen();

    connected();
    // The cases share one connection and run in this order. Leaving lobby-1 fails because it has
    // not been joined yet; after the later join, setting its data fails for want of ownership and
    // not of membership.
    struct Case {
        std::function<void()> call;
        const char* event;
        int32_t code;
    } cases[] = {
        {[] { OrlixPCMatchmaking_JoinLobby(u"nope", u""); }, "OnJoinLobby", MM_ERR_LOBBY_NOT_FOUND},
        {[] { OrlixPCMatchmaking_JoinLobby(u"lobby-2", u"guess"); }, "OnJoinLobby", MM_ERR_WRONG_PASSWORD},
        {[] { OrlixPCMatchmaking_JoinLobby(u"lobby-3", u""); }, "OnJoinLobby", MM_ERR_LOBBY_FULL},
        {[] { OrlixPCMatchmaking_LeaveLobby(u"lobby-1"); }, "OnLeaveLobby", MM_ERR_NOT_MEMBER},
        {[] { OrlixPCMatchmaking_DestroyLobby(u"lobby-9"); }, "OnDestroyChannel", MM_ERR_LOBBY_NOT_FOUND},
        {[] { OrlixPCMatchmaking_CreateLobby(u"Room", u"", -5); }, "OnCreateChannel", MM_ERR_INVALID_ARGUMENT},
        {[] { OrlixPCMatchmaking_Connect(u""); }, "OnConnect", MM_ERR_ALREADY_CONNECTED},
        {[] { OrlixPCMatchmaking_JoinLobby(u"lobby-1", u""); }, "OnJoinLobby", MM_OK},
        {[] { OrlixPCMatchmaking_SetLobbyData(u"lobby-1", u"k", u"v"); }, "OnSetLobbyData", MM_ERR_NOT_OWNER},
        {[] { OrlixPCMatchmaking_JoinLobby(u"lobby-2", u"sesame"); }, "OnJoinLobby", MM_OK},
    };
    for (const auto& c : cases) {
        c.call();
        OrlixPCMatchmaking_RunCallback();
        auto seen = takeSeen();
        ASSERT_FALSE(seen.empty()) << c.event;
        // Only the first event is compared, so further events from a call that succeeds do not
        // matter.
        EXPECT_EQ(seen[0].event, c.event);
        EXPECT_EQ(seen[0].code, c.code) << c.event;
    }
}

TEST_F(MatchmakingSim, LobbyListAppliesTheFiltersOfTheNextRequestOnly) {
    connected();
    // Filters collect until the next request, which must meet both of them and uses them up. The
    // second request, identical but without filters, lists all three lobbies.
    OrlixPCMatchmaking_AddRequestLobbyListFilter(u"level", u"5", LobbyFilterGreaterOrEqual);
    OrlixPCMatchmaking_AddRequestLobbyListFilter(u"mode", u"coop", LobbyFilterEqual);
    OrlixPCMatchmaking_RequestLobbyList(-1, 40);
    OrlixPCMatchmaking_RequestLobbyList(-1, 40);
    // Start 1 and count 1 give lobby-2, the second entry: the start counts from 0.
    OrlixPCMatchmaking_RequestLobbyList(1, 1);
    // A bad comparison value brings no event of its own; the next request reports it, so four
    // requests give four events.
    OrlixPCMatchmaking_AddRequestLobbyListFilter(u"level", u"5", 9);
    OrlixPCMatchmaking_RequestLobbyList(-1, 40);
    OrlixPCMatchmaking_RunCallback();
    auto seen = takeSeen();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].text, u"lobby-1;");  // 5 >= 5 numerically and coop
    EXPECT_EQ(seen[1].text, u"lobby-1;lobby-2;lobby-3;");
    EXPECT_EQ(seen[2].text, u"lobby-2;");
    EXPECT_EQ(seen[3].code, MM_ERR_INVALID_ARGUMENT);
}

TEST_F(MatchmakingSim, ConnectDeliversPresenceAndNoInvitationNobodyAskedFor) {
    ASSERT_TRUE(OrlixPCMatchmaking_Init(2));
    OrlixPCMatchmaking_Connect(u"");
    // Connect only starts the connection; the state stays Connecting until the pump delivers the
    // result.
    EXPECT_EQ(OrlixPCMatchmaking_GetConnectionState(), Connecting);
    OrlixPCMatchmaking_RunCallback();
    auto seen = takeSeen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].event, "OnConnect");
    EXPECT_EQ(seen[1].event, "OnUserStatusChanged");
    // Ten idle turns must stay silent, which shows that no invitation is merely delayed.
    for (int turn = 0; turn < 10; ++turn) OrlixPCMatchmaking_RunCallback();
    EXPECT_TRUE(takeSeen().empty());
    OrlixPCMatchmaking_Disconnect();
    OrlixPCMatchmaking_RunCallback();
    seen = takeSeen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].event, "OnDisconnect");
    EXPECT_EQ(OrlixPCMatchmaking_GetConnectionState(), NotConnected);
}

// ORLIX_MM_INVITE_AFTER=<n>: Bob's invitation to lobby-2 comes n pump turns after each connect.
TEST_F(MatchmakingSim, BobsInvitationComesWhenTheSettingsAskForIt) {
    for (int after : {0, 3}) {
        SCOPED_TRACE(after);
        // Set before the reset and the connect, so the whole round runs with it.
        ASSERT_EQ(setenv("ORLIX_MM_INVITE_AFTER", std::to_string(after).c_str(), 1), 0);
        OrlixPCMatchmakingSim_Reset();
        OrlixPCMatchmaking_RegisterCallback(&table_);
        ASSERT_TRUE(OrlixPCMatchmaking_Init(2));
        OrlixPCMatchmaking_Connect(u"");
        std::vector<Seen> seen;
        int turns = 0;
        // Stops when the last event is the invitation, or after 11 turns. The step runs after each
        // pump, so `turns` counts pumps: with after = 0 the first one brings it and turns is 1,
        // with 3 it is 4.
        for (; turns <= 10 && (seen.empty() || seen.back().event != "OnRecvLobbyInvitation"); ++turns) {
            OrlixPCMatchmaking_RunCallback();
            for (auto& s : takeSeen()) seen.push_back(std::move(s));
        }
        // Removed before the checks, so a failed ASSERT below does not carry the setting into
        // later tests.
        unsetenv("ORLIX_MM_INVITE_AFTER");
        EXPECT_EQ(turns, after + 1);  // the connect's turn, then `after` more
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[0].event, "OnConnect");
        EXPECT_EQ(seen[1].event, "OnUserStatusChanged");
        EXPECT_EQ(seen[2].event, "OnRecvLobbyInvitation");
        EXPECT_EQ(seen[2].text, u"lobby-2");
        for (int turn = 0; turn < 10; ++turn) OrlixPCMatchmaking_RunCallback();
        EXPECT_TRUE(takeSeen().empty());  // once per connect
        OrlixPCMatchmaking_UnInit();
    }
}

TEST_F(MatchmakingSim, ACallbackMayCallBackIntoTheLibraryAndEvenUnInit) {
    connected();
    // Runs inside OnCreateChannel, so every call in it is made from within a delivery on the same
    // thread.
    gDuringCallback = [] {
        EXPECT_EQ(OrlixPCMatchmaking_GetConnectionState(), Connected);
        OrlixPCMatchmaking_GetMyFriendList();
        OrlixPCMatchmaking_RunCallback();  // nested delivery on the same thread
        OrlixPCMatchmaking_UnInit();       // must not wait for the delivery it runs inside
    };
    OrlixPCMatchmaking_CreateLobby(u"Room", u"", 4);
    OrlixPCMatchmaking_RunCallback();
    auto seen = takeSeen();
    // At least two, because the test leaves open whether the new lobby's OnJoinLobby still arrives
    // after UnInit.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0].event, "OnCreateChannel");
    // The nested pump delivers the friend list before the outer one goes on to OnJoinLobby.
    EXPECT_EQ(seen[1].event, "OnGetMyFriendList");
    EXPECT_EQ(seen[1].text, u"Alice;Bob;Chlo\u00e9;");
    EXPECT_EQ(OrlixPCMatchmaking_GetConnectionState(), NotConnected);
}

TEST_F(MatchmakingSim, UnInitWaitsForADeliveryInProgressOnAnotherThread) {
    connected();
    // Two flags force the overlap: the closer starts once the callback is running, and the
    // callback does not end before the closer is about to call UnInit.
    std::atomic<bool> inCallback{false}, uninitCalled{false};
    std::mutex orderLock;
    std::vector<std::string> order;
    // Holds references to locals of this test, which is sound because both threads are joined
    // before it returns.
    gDuringCallback = [&] {
        inCallback = true;
        while (!uninitCalled) std::this_thread::yield();
        // Give a wrongly non-waiting UnInit the chance to finish first.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::lock_guard<std::mutex> lock(orderLock);
        order.push_back("callback end");
    };
    OrlixPCMatchmaking_CreateLobby(u"Room", u"", 4);
    std::thread pump([] { OrlixPCMatchmaking_RunCallback(); });
    while (!inCallback) std::this_thread::yield();
    std::thread closer([&] {
        // Must come before UnInit: the callback waits for this flag and UnInit waits for the
        // callback, so the other order would hang.
        uninitCalled = true;
        OrlixPCMatchmaking_UnInit();
        std::lock_guard<std::mutex> lock(orderLock);
        order.push_back("uninit returned");
    });
    pump.join();
    closer.join();
    // The reverse order would mean that UnInit returned while a callback was still running.
    EXPECT_EQ(order, (std::vector<std::string>{"callback end", "uninit returned"}));
}

TEST_F(MatchmakingSim, CallsFromTheMainThreadWhileAPumpRuns) {
    // Atomic, because this thread clears it while the pump thread reads it.
    std::atomic<bool> running{true};
    std::thread pump([&] {
        while (running) OrlixPCMatchmaking_RunCallback();
    });
    for (int round = 0; round < 20; ++round) {
        // Registers, initialises and shuts down again in each round with the pump still turning,
        // so these calls meet RunCallback at varying moments.
        OrlixPCMatchmaking_RegisterCallback(&table_);
        ASSERT_TRUE(OrlixPCMatchmaking_Init(2));
        OrlixPCMatchmaking_Connect(u"");
        while (OrlixPCMatchmaking_GetConnectionState() != Connected) std::this_thread::yield();
        // These calls only queue work, and UnInit follows at once, so how much of it is delivered
        // differs from round to round.
        OrlixPCMatchmaking_CreateLobby(u"Room", u"pw", 4);
        OrlixPCMatchmaking_RequestLobbyList(-1, 40);
        OrlixPCMatchmaking_SendLobbyMsg(u"lobby-1", u"hi", u"");
        OrlixPCMatchmaking_GetMyFriendList();
        OrlixPCMatchmaking_UnInit();
    }
    // The pump leaves its loop only when this is cleared, so it has to come before the join.
    running = false;
    pump.join();
    auto seen = takeSeen();
    // The number and order of events depend on timing, so the test asks only that some arrived;
    // beyond that, it is enough that all rounds end.
    EXPECT_FALSE(seen.empty());
}

}  // namespace

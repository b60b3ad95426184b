/*
 * Calls the console's callback printers directly and compares what they write, byte for byte, with
 * the expected text. The fixture points the console at a stream in memory, so neither the
 * matchmaking library nor a terminal takes part. A test builds the event structures itself, calls
 * one or more printers and then reads everything written since SetUp, so the texts of several
 * calls follow each other in call order. One further test, outside the fixture, checks that the
 * callback table is filled.
 */
#include "console/EventPrinters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "console/ConsoleIo.h"

namespace {

// A macro and not a constant, so that it joins the string literals next to it. The space before
// the line end is part of the expected output.
#define CLOSING "=================================================== \n"

// Owns the memory stream and its buffer. SetUp and TearDown form a pair that a test may also call
// itself, to start again with empty output.
class EventPrinters : public ::testing::Test {
protected:
    void SetUp() override {
        // The C library allocates the buffer and updates buffer_ and size_ when the stream is
        // flushed or closed; in between they may be out of date.
        out_ = open_memstream(&buffer_, &size_);
        ASSERT_NE(out_, nullptr);
        // The last argument switches colour off, so expected texts hold no escape sequences.
        SetConsoleStreams(stdin, out_, false);
    }
    void TearDown() override {
        // The console goes back to stdout before the stream is closed; otherwise it would be left
        // with a closed FILE.
        SetConsoleStreams(stdin, stdout, false);
        std::fclose(out_);
        // The buffer must be freed by the caller, and only after fclose, which still writes to it.
        std::free(buffer_);
    }
    // Gives all text since SetUp, not just that of the last call. The flush is what brings buffer_
    // and size_ up to date.
    std::string output() {
        std::fflush(out_);
        return std::string(buffer_, size_);
    }

    static MatchmakingError error(int32_t code, const char* message = "boom") { return MatchmakingError{0, code, message}; }

    std::FILE* out_ = nullptr;
    char* buffer_ = nullptr;
    size_t size_ = 0;
};

TEST_F(EventPrinters, AnErrorPrintsTheRedLineAndNoField) {
    MatchmakingError failed = error(7);
    // The lobby id is valid, yet must not show: with a non-zero code the printer stops after the
    // error line.
    OnCreateChannel(&failed, u"lobby-9");
    EXPECT_EQ(output(), "callback -OnCreateChannel\nError, code = 7, msg = boom\n");
}

TEST_F(EventPrinters, LeaveAndUserLeavePrintTheirCodeAndGoOn) {
    MatchmakingError failed = error(7);
    // These two printers show just the number of the error. Its message "boom" must not appear,
    // and the fields follow as usual.
    OnLeaveLobby(&failed, u"L");
    LobbyMemberEvent member{u"L", 1002, u"Alice"};
    OnUserLeave(&failed, &member);
    EXPECT_EQ(output(),
              "callback -OnLeaveLobby\ncode 7\nlobby = L\n"
              "callback -OnUserLeave\ncode 7\nlobby = L\nUID = 1002\nnickname = Alice\n");
}

TEST_F(EventPrinters, SlotsWithoutErrorTestPrintTheirFieldsWhateverTheCode) {
    MatchmakingError failed = error(5);
    MetadataPair meta[] = {{u"rank", u"gold"}};
    LobbyUser user{u"L", 1002, u"Alice", 1, meta, 1};
    // Neither code 5 nor "boom" shows up in the expected text, and the single metadata pair is
    // printed between its heading and the closing line.
    OnUserJoin(&failed, &user);
    LobbyMemberEvent banned{u"L", 1005, u"M"};
    OnBanUser(&failed, &banned);
    // Some headings, such as that of OnBanUser, have a space before the line end, and the
    // comparison is exact.
    EXPECT_EQ(output(),
              "callback -OnUserJoin\nlobby = L\nUID = 1002\nnickname = Alice\nAffiliation = 1\n"
              "user metadata ============================= \nrank = gold\n" CLOSING
              "callback -OnBanUser \nlobby = L\ntoJID = 1005\ntoNickname = M\n");
}

TEST_F(EventPrinters, DisconnectPrintsByReason) {
    struct Case {
        int32_t reason;
        const char* expected;
    } cases[] = {
        {11, "callback -OnDisconnect\nDisconnect Server, msg = maintenance\n"},
        {12, "callback -OnDisconnect\nDisconnect by Host (network timeout)\n"},
        {13, "callback -OnDisconnect\nDisconnect by Host (duplicate login)\n"},
        {14, "callback -OnDisconnect\n"},
        {0, "callback -OnDisconnect\n"},
    };
    for (const auto& c : cases) {
        // The fixture's own TearDown still runs at the end, so each early TearDown must be
        // followed by a SetUp, or the stream would be closed twice.
        TearDown();  // a fresh output stream per case
        SetUp();
        // The message shows up only for reason 11; the other reasons print a fixed text or nothing
        // after the heading.
        MatchmakingError e = error(3, "maintenance");  // the code is never read
        OnDisconnect(&e, c.reason);
        EXPECT_EQ(output(), c.expected) << c.reason;
    }
    TearDown();
    SetUp();
    // A null error is accepted and gives an empty message.
    OnDisconnect(nullptr, 11);
    EXPECT_EQ(output(), "callback -OnDisconnect\nDisconnect Server, msg = \n");
}

TEST_F(EventPrinters, MetadataIsOrderedByUtf16UnitsAndTheFirstValueWins) {
    // Out of order on purpose, with "x" twice: the map must sort the keys and keep "first" over
    // the later "second". Eight pairs therefore give seven keys.
    MetadataPair pairs[] = {{u"b", u"1"}, {u"A", u"2"}, {u"a", u"3"}, {u"x", u"first"}, {u"x", u"second"},
                            {u"ab", u"4"}, {u"\uFF00", u"5"}, {u"\U0001F600", u"6"}};
    auto map = MakeMetadataMap(pairs, 8);
    std::vector<std::u16string> keys;
    for (const auto& entry : map) keys.push_back(entry.first);
    // The surrogate pair's first unit (0xD83D) sorts before U+FF00: units, not code points.
    EXPECT_EQ(keys, (std::vector<std::u16string>{u"A", u"a", u"ab", u"b", u"x", u"\U0001F600", u"\uFF00"}));
    EXPECT_EQ(map[u"x"], u"first");
    // A count of zero, a negative count and a null array each give an empty map, whatever the
    // other argument says.
    EXPECT_TRUE(MakeMetadataMap(pairs, 0).empty());
    EXPECT_TRUE(MakeMetadataMap(pairs, -2).empty());
    EXPECT_TRUE(MakeMetadataMap(nullptr, 3).empty());

    MatchmakingError ok = error(0);
    // The array is there but the count is 0, so the heading and the closing line are printed with
    // nothing between them.
    LobbyMetadata empty{u"L", pairs, 0};
    OnGetLobbyData(&ok, &empty);
    EXPECT_EQ(output(), "callback -OnGetLobbyData\nlobby = L\nlobby config metadata ============================= \n" CLOSING);
}

TEST_F(EventPrinters, ListsNumberTheirEntriesAndCloseAsSpecified) {
    MatchmakingError ok = error(0);
    // An empty lobby list ends after its "LobbyList" line, while an empty user list still gets a
    // closing line.
    LobbyList noLobby{-1, 40, nullptr, 0};
    OnRequestLobbyList(&ok, &noLobby);
    LobbyUserList noUser{u"L", nullptr, 0};
    OnGetLobbyUserList(&ok, &noUser);
    FriendEntry friends[] = {{1002, u"Alice", u"p1", 1}, {1003, u"Bob", u"p2", 0}};
    // Each friend ends with a closing line and the list adds its own, so two friends give three.
    // Channel entries have none and are numbered from 0.
    FriendList twoFriends{friends, 2};
    OnGetMyFriendList(&ok, &twoFriends);
    const char16_t* ids[] = {u"l-1", u"l-2"};
    ChannelList channels{ids, 2};
    OnGetMyChannelList(&ok, &channels);
    EXPECT_EQ(output(),
              "callback -OnRequestLobbyList\nLobby count = 0\nLobbyList\n"
              "callback -OnGetLobbyUserList\nlobby = L\nUser count = 0\nUserList\n" CLOSING
              "callback -OnGetMyFriendList\nFriend count = 2\nFriendList\n"
              "UID = 1002\nnickname = Alice\nprofile = p1\npresence status = 1\n" CLOSING
              "UID = 1003\nnickname = Bob\nprofile = p2\npresence status = 0\n" CLOSING CLOSING
              "callback -OnGetMyChannelList \nOnGetMyChannelList, count 2\n"
              "OnGetMyChannelList[0] l-1\nOnGetMyChannelList[1] l-2\n");
}

TEST_F(EventPrinters, LobbyAndUserEntriesCountFromOne) {
    MatchmakingError ok = error(0);
    MetadataPair meta[] = {{u"mode", u"coop"}};
    // The entry says 2 users of at most 8, and the maximum is printed first. Entries here are
    // numbered from 1, unlike the channel list.
    LobbyListEntry entries[] = {{u"Room", 2, 8, 1002, u"l-1", 1, {0, 0, 0}, meta, 1}};
    LobbyList list{-1, 40, entries, 1};
    OnRequestLobbyList(&ok, &list);
    // A null metadata array with a count of 5 prints only the numbered heading and the closing
    // line.
    LobbyUserEntry users[] = {{1002, u"Alice", 1, nullptr, 5}};
    LobbyUserList userList{u"l-1", users, 1};
    OnGetLobbyBanUserList(&ok, &userList);
    EXPECT_EQ(output(),
              "callback -OnRequestLobbyList\nLobby count = 1\nLobbyList\n"
              "lobby title = Room\nlobby id = l-1\nisPassword Protected = 1\nmax user = 8\ncurrent user user = 2\n"
              "[1] lobby config metadata ============================= \nmode = coop\n" CLOSING
              "callback -OnGetLobbyBanUserList\nlobby = l-1\nUser count = 1\nUserList\n"
              "UID = 1002\nnickname = Alice\nAffiliation = 1\n[1] user metadata ============================= \n" CLOSING
              CLOSING);
}

TEST_F(EventPrinters, BinaryDataEndsAtTheFirstZeroByteButShowsItsLength) {
    MatchmakingError ok = error(0);
    const uint8_t bytes[] = {'a', 'b', 0, 'c', 'd'};
    // The data text stops at the zero byte after "ab", while the length line repeats the 5 given
    // here.
    LobbyBinaryData data{u"L", 1001, u"Tester", bytes, 5, u"m"};
    OnRecvLobbyBinarydata(&ok, &data);
    EXPECT_EQ(output(), "callback -OnRecvLobbyBinarydata\nlobby = L\nfrom UID = 1001\nnickname = Tester\n"
                        "data = ab\ndata length = 5\nmeta = m\n");
}

TEST_F(EventPrinters, NullTextsArraysAndBadLengthsPrintEmpty) {
    MatchmakingError ok{0, 0, nullptr};
    // No data behind a length of 9: the text is empty and the number is printed as given.
    LobbyBinaryData data{nullptr, 1, nullptr, nullptr, 9, nullptr};
    OnSendLobbyBinarydata(&ok, &data);
    // Here the pointer is valid and the length is not; -3 must lead to no read, though the number
    // is still shown.
    LobbyBinaryData negative{u"L", 1, u"n", reinterpret_cast<const uint8_t*>("xyz"), -3, u"m"};
    OnSendLobbyBinarydata(&ok, &negative);
    JoinLobbyInfo info{nullptr, nullptr, 4, 1, {0, 0, 0}, nullptr, 3};
    OnJoinLobby(&ok, &info);
    // The count line shows the 4 it was given, but without an array no entry follows.
    LobbyList list{0, 0, nullptr, 4};
    OnRequestLobbyList(&ok, &list);
    MatchmakingError failed{0, 9, nullptr};
    // The error line ends the output before the payload is needed, so a null payload is fine here.
    OnStartGame(&failed, nullptr);
    // A null error does not count as a failure, and with a null payload only the heading remains.
    OnKickUser(nullptr, nullptr);
    EXPECT_EQ(output(),
              "callback -OnSendLobbyBinarydata\nlobby = \nfrom UID = 1\nnickname = \ndata = \ndata length = 9\nmeta = \n"
              "callback -OnSendLobbyBinarydata\nlobby = L\nfrom UID = 1\nnickname = n\ndata = \ndata length = -3\nmeta = m\n"
              "callback -OnJoinLobby\ntitle = \nlobby = \nmax user = 4\nisPasswordProtected = 1\n"
              "lobby config metadata ============================= \n" CLOSING
              "callback -OnRequestLobbyList\nLobby count = 4\nLobbyList\n"
              "callback -OnStartGame\nError, code = 9, msg = \n"
              "callback -OnKickUser \n");
}

TEST_F(EventPrinters, PeerTextCannotCarryTerminalControls) {
    MatchmakingError ok = error(0);
    // Each control character becomes one "?": the escape, the bell and also the line feed. The
    // text after the line feed therefore cannot pass for a console line of its own.
    LobbyMessage message{u"L", 1005, u"Mallory\x1b]0;owned\x07", u"hi\x1b[2J\ncallback -OnConnect", u"m"};
    OnRecvLobbyMessage(&ok, &message);
    // The error message gets the same treatment, so the "?" at the end stands for its line feed.
    MatchmakingError evil = error(3, "bad\x1b[31m\n");
    OnGetLobbyData(&evil, nullptr);
    EXPECT_EQ(output(), "callback -OnRecvLobbyMessage\nlobby = L\nfrom UID = 1005\nnickname = Mallory?]0;owned?\n"
                        "Message = hi?[2J?callback -OnConnect\nmeta = m\n"
                        "callback -OnGetLobbyData\nError, code = 3, msg = bad?[31m?\n");
}

TEST_F(EventPrinters, ColourWrapsEachMessageOnlyOnATerminal) {
    // The same stream, now marked as a terminal. Kinds 1, 2, 3 and 0 give the codes 91, 92, 93 and
    // 90, any other kind such as 7 gives bold, and each message resets the style. WriteText adds
    // no codes.
    SetConsoleStreams(stdin, out_, true);
    PrintMessage(1, "x%d", 1);
    PrintMessage(2, "y");
    PrintMessage(3, "z");
    PrintMessage(0, "g");
    PrintMessage(7, "b");
    WriteText(">> ");
    EXPECT_EQ(output(), "\x1b[91mx1\x1b[0m\x1b[92my\x1b[0m\x1b[93mz\x1b[0m\x1b[90mg\x1b[0m\x1b[1mb\x1b[0m>> ");
}

TEST_F(EventPrinters, AnotherThreadsMessageWaitsForTheHeldBlock) {
    std::atomic<bool> printed{false};
    std::thread other;
    {
        // While this object lives, its own thread can go on printing, and other threads have to
        // wait.
        ConsoleBlock block;
        PrintMessage(3, "callback -");
        other = std::thread([&] {
            PrintMessage(2, "[Get Connection State]\n");
            printed = true;
        });
        // Long enough for the other thread to reach its print; it must still be waiting.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Checked before the block's second message, so the two halves of the line must come out
        // together.
        EXPECT_FALSE(printed.load());
        PrintMessage(3, "OnDisconnect\nDisconnect by Host (duplicate login)\n");
    }
    // The join must stand outside the scope: inside it, this thread would wait for a printer that
    // waits for the block.
    other.join();
    EXPECT_EQ(output(), "callback -OnDisconnect\nDisconnect by Host (duplicate login)\n[Get Connection State]\n");
}

TEST(CallbackTable, EverySlotHoldsItsPrinter) {
    // Zeroed first, so a slot that FillCallbackTable leaves out shows up as null.
    MatchmakingCallbackTable table{};
    FillCallbackTable(table);
    // Reads the table as an array of pointers, which holds as long as it has nothing but function
    // pointers in it. A new slot is then checked without a change here.
    const auto* slots = reinterpret_cast<void* const*>(&table);
    for (size_t i = 0; i < sizeof table / sizeof(void*); ++i) EXPECT_NE(slots[i], nullptr) << i;
    // A null check cannot tell swapped printers apart, so three slots are compared by name.
    EXPECT_EQ(table.OnConnect, &OnConnect);
    EXPECT_EQ(table.OnUserStatusChanged, &OnUserStatusChanged);
    EXPECT_EQ(table.OnGetLobbyBanUserList, &OnGetLobbyBanUserList);
}

}  // namespace

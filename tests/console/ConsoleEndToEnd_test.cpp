// The console binary driven through its standard input against the stand-in library: command
// words, prompts, defaults, the library calls made (through the stand-in's call trace), every event
// printer's output and the program's exit.
#include <gtest/gtest.h>

#include "ConsoleProcess.h"

namespace {

// A macro and not a constant, because the tables glue it to neighbouring string literals, which
// works for literals alone. The space before the line end is part of what the console prints.
#define CLOSING "=================================================== \n"

// Printed once at the start, before the first ">> " prompt.
const char kHint[] = "'help' : Display Command List\n";

// Ends each line with a line feed, the last one too, so a search for a text such as "UnInit()\n"
// matches whole line ends. An empty list gives an empty string.
std::string Lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// ---------------------------------------------------------------------------------------------
// Command words: prompts in order, defaults, and the one library call each makes. Without `init`
// no callback table is registered, so no event is printed and the output is exactly predictable.

struct CommandCase {
    // Becomes part of the test's name, so it has to be unique in its table and made of letters,
    // digits and underscores.
    const char* name;
    // Written without line ends, which the test adds. The case crlf_line_ends puts a carriage
    // return at the end of each line to show that the console drops it.
    std::vector<std::string> input;   // the command word and its answers
    std::string printed;              // header and prompts, as printed after the ">> " prompt
    // The UnInit() made by quitting is left out here, as the test appends it to each list.
    std::vector<std::string> calls;   // library calls, in order
};

// Cases print by name in test results (and in the CTest names) rather than as raw bytes.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class Command : public ::testing::TestWithParam<CommandCase> {};

// Plays one case from start to exit and compares the whole output and the whole list of calls, so
// an extra line or an extra call fails as surely as a missing one.
TEST_P(Command, PromptsInOrderAndMakesItsCall) {
    const CommandCase& c = GetParam();
    ConsoleProcess console;
    // All input goes in ahead without waiting for a prompt: the console takes its answers line by
    // line, so the output does not depend on when they arrive.
    for (const auto& line : c.input) console.send(line + "\n");
    console.send("quit\n");
    // The process must have ended before its output and trace are compared, or the tail could
    // still be missing.
    ASSERT_EQ(console.wait(), 0);
    // Typed text is not echoed on a pipe, so a prompt is followed directly by the next one. For
    // "destroy" the whole output is the hint, then ">> [Destroy Lobby]\nInput lobby id : >>
    // [Quit]\n".
    EXPECT_EQ(console.output(), std::string(kHint) + ">> " + c.printed + ">> [Quit]\n");
    std::vector<std::string> expected = c.calls;
    // Quitting makes this call whatever was done before, so the case "final" ends up with two of
    // them.
    expected.push_back("UnInit()");
    EXPECT_EQ(console.calls(), expected);
}

// Prompts shared by many commands, without a line end because the answer is typed behind them.
// They must stay above kCommands: objects of one file are initialised in the order they are
// written, and the table builds its texts from these strings.
const std::string kLobby = "Input lobby id : ";
const std::string kKey = "Input key : ";
const std::string kValue = "Input value : ";
const std::string kMember = "Input memberNo : ";
const std::string kMaxUser = "Input max user : ";

// Numbers are read leniently. "12abc" gives 12 and " 7" gives 7, while letters or a value out of
// range give the default: 32 users, 1 filter, condition 0, or 0 for a member number. A readable
// number is passed on unchecked, such as -5 users or condition 9, except that a filter count of 0
// or less sends null and 0. The largest member number, 9223372036854775807, passes; one more gives
// 0. A byte that is not UTF-8, such as \xFF, reaches the library as the replacement character EF
// BF BD.
const CommandCase kCommands[] = {
    {"init", {"init"}, "[Initialize Session]\ninit success - 0\n", {"RegisterCallback(table)", "Init(2)"}},
    {"init_twice", {"init", "init"}, "[Initialize Session]\ninit success - 0\n>> [Initialize Session]\ninit failed - 0\n",
     {"RegisterCallback(table)", "Init(2)", "RegisterCallback(table)", "Init(2)"}},
    {"connect", {"connect"}, "[Connect Session]\n--Connect Method--\n", {"Connect(\"\")"}},
    {"disconnect", {"disconnect"}, "[Disconnect Session]\n", {"Disconnect()"}},
    {"state", {"state"}, "[Get Connection State]\n( Not Connected )\n", {"GetConnectionState()"}},
    {"addfilter", {"addfilter", "level", "5", "2"}, "[Add Lobby Filter]\n" + kKey + kValue +
     "Input codtion[ = != > => < <= ](0~5) : ", {"AddRequestLobbyListFilter(\"level\", \"5\", 2)"}},
    {"addfilter_default", {"addfilter", "k", "v", "x"}, "[Add Lobby Filter]\n" + kKey + kValue +
     "Input codtion[ = != > => < <= ](0~5) : ", {"AddRequestLobbyListFilter(\"k\", \"v\", 0)"}},
    {"addfilter_unchecked", {"addfilter", "k", "v", "9"}, "[Add Lobby Filter]\n" + kKey + kValue +
     "Input codtion[ = != > => < <= ](0~5) : ", {"AddRequestLobbyListFilter(\"k\", \"v\", 9)"}},
    {"list", {"list"}, "[Request Lobby List]\n", {"RequestLobbyList(-1, 40)"}},
    {"create", {"create", "Room", "8", "pw"}, "[Create Lobby]\nInput lobby title : " + kMaxUser + "Input password : ",
     {"CreateLobby(\"Room\", \"pw\", 8)"}},
    {"create_letters", {"create", "Room", "abc", ""}, "[Create Lobby]\nInput lobby title : " + kMaxUser + "Input password : ",
     {"CreateLobby(\"Room\", \"\", 32)"}},
    {"create_partial", {"create", "Room", "12abc", ""}, "[Create Lobby]\nInput lobby title : " + kMaxUser +
     "Input password : ", {"CreateLobby(\"Room\", \"\", 12)"}},
    {"create_blank", {"create", "Room", " 7", ""}, "[Create Lobby]\nInput lobby title : " + kMaxUser + "Input password : ",
     {"CreateLobby(\"Room\", \"\", 7)"}},
    {"create_out_of_range", {"create", "Room", "99999999999", ""}, "[Create Lobby]\nInput lobby title : " + kMaxUser +
     "Input password : ", {"CreateLobby(\"Room\", \"\", 32)"}},
    {"create_negative", {"create", "Room", "-5", ""}, "[Create Lobby]\nInput lobby title : " + kMaxUser +
     "Input password : ", {"CreateLobby(\"Room\", \"\", -5)"}},
    {"destroy", {"destroy", "lobby-1"}, "[Destroy Lobby]\n" + kLobby, {"DestroyLobby(\"lobby-1\")"}},
    {"join", {"join", "lobby-2", "sesame"}, "[Join Lobby]\n" + kLobby + "Input password : ",
     {"JoinLobby(\"lobby-2\", \"sesame\")"}},
    {"rjoin", {"rjoin", "8", "2", "mode", "coop", "map", "harbor"},
     "[Join Random Lobby]\n" + kMaxUser + "Input filter count : " + kKey + kValue + kKey + kValue,
     {"JoinRandomLobby([(\"mode\", \"coop\"), (\"map\", \"harbor\")], 2, 8)"}},
    {"rjoin_count_default", {"rjoin", "abc", "x", "k", "v"},
     "[Join Random Lobby]\n" + kMaxUser + "Input filter count : " + kKey + kValue,
     {"JoinRandomLobby([(\"k\", \"v\")], 1, 32)"}},
    {"rjoin_zero", {"rjoin", "4", "0"}, "[Join Random Lobby]\n" + kMaxUser + "Input filter count : ",
     {"JoinRandomLobby(null, 0, 4)"}},
    {"rjoin_negative", {"rjoin", "4", "-3"}, "[Join Random Lobby]\n" + kMaxUser + "Input filter count : ",
     {"JoinRandomLobby(null, 0, 4)"}},
    {"leave", {"leave", "lobby-1"}, "[Leave Lobby]\n" + kLobby, {"LeaveLobby(\"lobby-1\")"}},
    {"sendbin", {"sendbin", "lobby-1", "abc", "m"}, "[Send Lobby Binarydata]\n" + kLobby + "Input data : Input meta : ",
     {"SendLobbyBinarydata(\"lobby-1\", hex:616263, 3, \"m\")"}},
    {"sendbin_utf8", {"sendbin", "lobby-1", "\xC3\xA9", ""}, "[Send Lobby Binarydata]\n" + kLobby +
     "Input data : Input meta : ", {"SendLobbyBinarydata(\"lobby-1\", hex:c3a9, 2, \"\")"}},
    {"sendmsg", {"sendmsg", "lobby-1", "hello there", "m"}, "[Send Lobby Message]\n" + kLobby +
     "Input message : Input meta : ", {"SendLobbyMsg(\"lobby-1\", \"hello there\", \"m\")"}},
    {"mylobby", {"mylobby"}, "[Request My Lobby List]\n", {"GetMyLobbyList()"}},
    {"invite", {"invite", "lobby-1", "1002", "come"}, "[Invite Lobby]\n" + kLobby + kMember + "Input message : ",
     {"SendLobbyInvitation(\"lobby-1\", 1002, \"come\")"}},
    {"invite_letters", {"invite", "lobby-1", "abc", ""}, "[Invite Lobby]\n" + kLobby + kMember + "Input message : ",
     {"SendLobbyInvitation(\"lobby-1\", 0, \"\")"}},
    {"invite_max", {"invite", "lobby-1", "9223372036854775807", ""}, "[Invite Lobby]\n" + kLobby + kMember +
     "Input message : ", {"SendLobbyInvitation(\"lobby-1\", 9223372036854775807, \"\")"}},
    {"invite_over_max", {"invite", "lobby-1", "9223372036854775808", ""}, "[Invite Lobby]\n" + kLobby + kMember +
     "Input message : ", {"SendLobbyInvitation(\"lobby-1\", 0, \"\")"}},
    {"reject", {"reject", "lobby-2", "1003"}, "[Reject Invitation Lobby]\n" + kLobby + kMember,
     {"SendRejectLobbyInvitation(\"lobby-2\", 1003)"}},
    {"setowner", {"setowner", "lobby-1", "1002"}, "[Handover Lobby Owner]\n" + kLobby + kMember,
     {"SetLobbyOwner(\"lobby-1\", 1002)"}},
    {"setlobbydata", {"setlobbydata", "lobby-1", "mode", "pvp"}, "[Set Lobby Data]\n" + kLobby + kKey + kValue,
     {"SetLobbyData(\"lobby-1\", \"mode\", \"pvp\")"}},
    {"getlobbydata", {"getlobbydata", "lobby-1"}, "[Get Lobby Data]\n" + kLobby, {"GetLobbyData(\"lobby-1\")"}},
    {"setuserdata", {"setuserdata", "lobby-1", "role", "tank"}, "[Set My Lobby User data]\n" + kLobby + kKey + kValue,
     {"SetLobbyUserdata(\"lobby-1\", \"role\", \"tank\")"}},
    {"userlist", {"userlist", "lobby-1"}, "[Get My Lobby User List]\n" + kLobby, {"GetLobbyUserList(\"lobby-1\")"}},
    {"startgame", {"startgame", "lobby-1", "10.0.0.1", "7777"}, "[Set Lobby - Start Game]\n" + kLobby +
     "Input server ip : Input server port : ", {"StartGame(\"lobby-1\", \"10.0.0.1\", 7777)"}},
    {"startgame_empty_port", {"startgame", "lobby-1", "10.0.0.1", ""}, "[Set Lobby - Start Game]\n" + kLobby +
     "Input server ip : Input server port : ", {"StartGame(\"lobby-1\", \"10.0.0.1\", 0)"}},
    {"endgame", {"endgame", "lobby-1", "10.0.0.1", "7777"}, "[Set Lobby - End Game]\n" + kLobby +
     "Input server ip : Input server port : ", {"EndGame(\"lobby-1\", \"10.0.0.1\", 7777)"}},
    {"final", {"final"}, "[Finalize Session]\n", {"UnInit()"}},
    {"kick", {"kick", "lobby-1", "1005"}, "[Kick User]\n" + kLobby + kMember, {"KickUser(\"lobby-1\", 1005)"}},
    {"ban", {"ban", "lobby-1", "1005"}, "[Ban User]\n" + kLobby + kMember, {"BanUser(\"lobby-1\", 1005)"}},
    {"unban", {"unban", "lobby-1", "-7"}, "[UnBan User]\n" + kLobby + kMember, {"UnBanUser(\"lobby-1\", -7)"}},
    {"banlist", {"banlist", "lobby-1"}, "[Ban User List]\n" + kLobby, {"GetLobbyBanUserList(\"lobby-1\")"}},
    {"friend", {"friend"}, "[Get My Friend List]\n", {"GetMyFriendList()"}},
    {"crlf_line_ends", {"list\r", "join\r", "lobby-1\r", "pw\r"}, "[Request Lobby List]\n>> [Join Lobby]\n" + kLobby +
     "Input password : ", {"RequestLobbyList(-1, 40)", "JoinLobby(\"lobby-1\", \"pw\")"}},
    {"wide_text", {"sendmsg", "\xC3\xA9\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "\xFF"}, "[Send Lobby Message]\n" + kLobby +
     "Input message : Input meta : ", {"SendLobbyMsg(\"\xC3\xA9\xE4\xB8\xAD\", \"\xF0\x9F\x98\x80\", \"\xEF\xBF\xBD\")"}},
};

// The generator turns the case name into the test name; without it the tests would carry plain
// index numbers.
INSTANTIATE_TEST_SUITE_P(Console, Command, ::testing::ValuesIn(kCommands),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------

TEST(Console, HelpListsTheCommandsAndOnlyExactWordsRun) {
    ConsoleProcess console;
    // "HELP", "Help" and "help " with a trailing space are all unknown, as words are matched
    // exactly. The empty line runs nothing and just brings the next prompt, and "register" stands
    // in the help list but answers as unknown.
    console.send("help\nHELP\nHelp\nhelp \n\nregister\nquit\n");
    ASSERT_EQ(console.wait(), 0);
    const std::string help =
        "--Command List--\n'help' : Display Command List\n'init' : initialize Session\n'final' : finalize Session\n"
        "'connect' : Connect Session\n'disconnect' : Disconnect Session\n"
        "'register' : Register Lobby Config Metadata\n'state' : Get Connection State\n'list' : Request Lobby List\n"
        "'create' : Display Create Lobby\n'destroy' : Display Destroy Lobby\n'join' : Join Lobby\n"
        "'rjoin' : Join Lobby\n'leave' : Leave Lobby\n'mylobby' : Get My Lobby List\n'invite' : Invitation Lobby\n"
        "'reject' : Reject Invitation Lobby\n'setowner' : Handover Lobby Owner\n'setlobbydata' : Set Lobby Data\n"
        "'getlobbydata' : Get Lobby Data\n'setuserdata' : Set Lobby User Data\n'userlist' : Get Lobby User List\n"
        "'banlist' : Get Lobby Ban User List\n'sendbin' : Send Lobby Binarydata\n'sendmsg' : Send Lobby Message\n"
        "'startgame' : Set Lobby - Start Game\n'endgame' : Set Lobby - End Game\n'kick' : Kick User \n"
        "'ban' : Ban User \n'unban' : Un Ban User \n'friend' : Get My Friend List \n'quit' : Quit\n"
        "----------------\n";
    // The ">> >> " in the middle is the empty line: its prompt is followed at once by the next
    // one.
    EXPECT_EQ(console.output(), std::string(kHint) + ">> " + help + ">> Unknown Command.\n>> Unknown Command.\n>> "
                                "Unknown Command.\n>> >> Unknown Command.\n>> [Quit]\n");
    // None of the words typed reaches the library; the single call comes from quitting.
    EXPECT_EQ(console.calls(), std::vector<std::string>{"UnInit()"});
    // The byte \x1b starts a terminal colour sequence, and output to a pipe must hold none.
    EXPECT_EQ(console.output().find('\x1b'), std::string::npos) << "no colour on a pipe";
}

struct ExitCase {
    const char* name;
    // Sent exactly as written, line ends included, so that a case can break off in the middle of a
    // line or of a command's questions.
    std::string input;  // then standard input is closed
    // Here the list is complete, with the closing UnInit() written out, unlike in CommandCase.
    std::vector<std::string> calls;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class Exit : public ::testing::TestWithParam<ExitCase> {};

// The exit itself makes one UnInit() whether it comes from quit or from the end of input. The case
// quit_after_final shows two because the command "final" has made one already.
TEST_P(Exit, EndsWithCodeZeroAfterExactlyOneUnInit) {
    const ExitCase& c = GetParam();
    ConsoleProcess console;
    console.send(c.input);
    // Closing comes after sending, so the console still reads all of the text before it meets the
    // end of input.
    console.closeInput();
    ASSERT_EQ(console.wait(), 0);
    EXPECT_EQ(console.calls(), c.calls);
}

// A last line without a line end still counts as a command, so "init" alone runs. The huge rjoin
// case promises 2000000000 filters and gives one: the console has to stop at the end of input
// instead of asking on for the rest, and no JoinRandomLobby may be made from the part it has.
const ExitCase kExits[] = {
    {"quit_without_init", "quit\n", {"UnInit()"}},
    {"quit_after_init", "init\nquit\n", {"RegisterCallback(table)", "Init(2)", "UnInit()"}},
    {"quit_after_final", "init\nfinal\nquit\n", {"RegisterCallback(table)", "Init(2)", "UnInit()", "UnInit()"}},
    {"end_of_input_at_once", "", {"UnInit()"}},
    {"end_of_input_after_init", "init\n", {"RegisterCallback(table)", "Init(2)", "UnInit()"}},
    {"end_of_input_without_line_end", "init", {"RegisterCallback(table)", "Init(2)", "UnInit()"}},
    // A command whose answers are cut off is dropped, not sent with empty answers.
    {"end_of_input_in_prompts", "create\nRoom\n", {"UnInit()"}},
    {"end_of_input_in_huge_rjoin", "rjoin\n4\n2000000000\nk\nv\n", {"UnInit()"}},
    {"lines_after_quit_are_ignored", "quit\nconnect\n", {"UnInit()"}},
};

INSTANTIATE_TEST_SUITE_P(Console, Exit, ::testing::ValuesIn(kExits),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Console, ThePumpRunsBeforeInitAndAfterFinal) {
    ConsoleProcess console;
    // Waiting before anything is sent shows that the pump does not depend on a command having been
    // typed.
    ASSERT_TRUE(console.waitForTrace("RunCallback()"));  // nothing typed yet
    // The first line of the trace is the pump's, so no other library call comes before it. These
    // lines appear in traceLines(), while the lists compared with calls() in the other tests do
    // not mention them.
    EXPECT_EQ(console.traceLines().front(), "RunCallback()");
    console.send("init\nfinal\n");
    // The stand-in traces the first RunCallback of each session: a second one after `final`.
    ASSERT_TRUE(console.waitForTrace("RunCallback()", 2));
    // Quit is held back until the second pump line has appeared; sent earlier, it could end the
    // process before the pump ran again.
    console.send("quit\n");
    ASSERT_EQ(console.wait(), 0);
}

// ---------------------------------------------------------------------------------------------
// Event printers against the stand-in's lobby world.

// What a connect prints: the connection, then a friend's presence; Bob's invitation to lobby-2 with
// ORLIX_MM_INVITE_AFTER only.
const std::string kPresence = "callback -OnUserStatusChanged\nUID = 1002\nnickname = Alice\npresence status = 1\n";
// The password is the one that lobby-2 really has, the same "sesame" that an invited member would
// join with.
const std::string kBobsInvitation = "callback -OnRecvLobbyInvitation\nlobby = lobby-2\npassword = sesame\n"
                                    "from UID = 1003\nnickname = Bob\nmessage = join us\n";

// Drives a console with its callbacks registered, so events are printed between prompts at moments
// the test does not control. Tests here therefore wait for an expected block of text and search
// the output, where the Command cases can compare it whole.
class Session : public ::testing::Test {
protected:
    // Starts the console, initialises and connects, and waits for the connect events.
    void start(const std::vector<std::string>& environment = {},
               const std::string& lastConnectLines = kPresence) {
        // Created here and not in SetUp because the environment has to be given when the process
        // starts, and it differs from test to test.
        console_ = std::make_unique<ConsoleProcess>(environment);
        console_->send("init\nconnect\n");
        // A failed ASSERT in a helper leaves just the helper, not the test that called it. The
        // test goes on, and its own checks then fail as well.
        ASSERT_TRUE(console_->waitFor(lastConnectLines)) << console_->output();
    }
    // Runs the lines and waits until `last` was printed `times` times in all.
    void run(const std::string& lines, const std::string& last, int times = 1) {
        // The count covers all output since the start. If `last` has been printed before, the wait
        // ends at once without seeing the new event, so a repeated text needs a higher `times` or
        // a beginning of its own.
        console_->send(lines);
        ASSERT_TRUE(console_->waitFor(last, times)) << console_->events();
    }
    // Ends the session and hands back the printed events for searches that need the complete text.
    std::string finish() {
        console_->send("quit\n");
        // EXPECT and not ASSERT, since ASSERT needs a function that returns nothing.
        EXPECT_EQ(console_->wait(), 0);
        // Quitting is the one source of UnInit() in these sessions, as none of them runs "final",
        // so the count must be exactly 1.
        EXPECT_EQ(Count(Lines(console_->traceLines()), "UnInit()\n"), 1);
        return console_->events();
    }
    // Empty until start() fills it; NotConnectedAndStateReports creates the console itself because
    // it must not connect yet.
    std::unique_ptr<ConsoleProcess> console_;
};

TEST_F(Session, ConnectPrintsPresenceAndNoInvitationNobodyAskedFor) {
    start();
    // The stand-in's pump runs on meanwhile: a friend list asked for after the connect comes after
    // any event the connect brings.
    run("friend\n", "callback -OnGetMyFriendList\nFriend count = 3\n");
    std::string events = finish();
    // The joined text shows that a successful connect prints its header alone and that the
    // friend's presence follows with nothing in between.
    EXPECT_NE(events.find("callback -OnConnect\n" + kPresence), std::string::npos) << events;
    EXPECT_EQ(events.find("OnRecvLobbyInvitation"), std::string::npos) << events;
}

TEST_F(Session, BobsInvitationArrivesWhenTheStandInIsAskedForIt) {
    // The invitation comes after the presence, so waiting for it covers all the events of the
    // connect.
    start({"ORLIX_MM_INVITE_AFTER=2"}, kBobsInvitation);
    std::string events = finish();
    // Searching for the three blocks as one text checks their order as well as their presence.
    EXPECT_NE(events.find("callback -OnConnect\n" + kPresence + kBobsInvitation), std::string::npos) << events;
}

TEST_F(Session, LobbyLifeCyclePrintsEverySuccessEvent) {
    // Starts before the table because the later "reject" names lobby-2 and member 1003, which is
    // this invitation. Without it the console would print the error for an unknown invitation, as
    // the misuse test shows.
    start({"ORLIX_MM_INVITE_AFTER=0"}, kBobsInvitation);  // an invitation to reject
    // Each command with every event it causes, in order; waiting for the whole batch also keeps the
    // next command's prompts out of it.
    const std::pair<std::string, std::string> steps[] = {
        {"list\n",
         "callback -OnRequestLobbyList\nLobby count = 3\nLobbyList\nlobby title = Open Lobby\nlobby id = lobby-1\n"
         "isPassword Protected = 0\nmax user = 8\ncurrent user user = 2\n"
         "[1] lobby config metadata ============================= \nlevel = 5\nmap = harbor\nmode = coop\n" CLOSING
         "lobby title = Secret Lobby\nlobby id = lobby-2\nisPassword Protected = 1\nmax user = 4\n"
         "current user user = 1\n[2] lobby config metadata ============================= \nlevel = 10\nmode = versus\n"
         CLOSING "lobby title = Full Lobby\nlobby id = lobby-3\nisPassword Protected = 0\nmax user = 2\n"
         "current user user = 2\n[3] lobby config metadata ============================= \nlevel = 1\nmode = coop\n"
         CLOSING},
        {"create\nRoom\n4\n\n",
         "callback -OnCreateChannel\nlobby = lobby-100\n"
         "callback -OnJoinLobby\ntitle = Room\nlobby = lobby-100\nmax user = 4\nisPasswordProtected = 0\n"
         "lobby config metadata ============================= \n" CLOSING},
        {"invite\nlobby-100\n1002\nhi\n",
         "callback -OnSendLobbyInvitation\nlobby = lobby-100\npassword = \nfrom UID = 1002\nnickname = Alice\n"
         "message = hi\ncallback -OnUserJoin\nlobby = lobby-100\nUID = 1002\nnickname = Alice\nAffiliation = 0\n"
         "user metadata ============================= \nrank = gold\nrole = healer\n" CLOSING},
        {"invite\nlobby-100\n1003\nhi\n",
         "callback -OnSendLobbyInvitation\nlobby = lobby-100\npassword = \nfrom UID = 1003\nnickname = Bob\n"
         "message = hi\ncallback -OnRecvRejectLobbyInvitation\nlobby = lobby-100\nfrom UID = 1003\nnickname = Bob\n"},
        {"sendmsg\nlobby-100\nhello\nm1\n",
         "callback -OnSendLobbyMessage\nlobby = lobby-100\nto UID = 0\nnickname = all\nMessage = hello\nmeta = m1\n"
         "callback -OnRecvLobbyMessage\nlobby = lobby-100\nfrom UID = 1002\nnickname = Alice\n"
         "Message = echo: hello\nmeta = m1\n"},
        {"sendbin\nlobby-100\nabc\nm2\n",
         "callback -OnSendLobbyBinarydata\nlobby = lobby-100\nfrom UID = 1001\nnickname = Tester\ndata = abc\n"
         "data length = 3\nmeta = m2\ncallback -OnRecvLobbyBinarydata\nlobby = lobby-100\nfrom UID = 1002\n"
         "nickname = Alice\ndata = abc\ndata length = 3\nmeta = m2\n"},
        {"setlobbydata\nlobby-100\nmode\ncoop\n",
         "callback -OnSetLobbyData\nlobby = lobby-100\nkey = mode\nvalue = coop\ncallback -OnUpdateLobbyData\n"
         "lobby = lobby-100\nlobby metadata ============================= \nmode = coop\n" CLOSING},
        {"getlobbydata\nlobby-100\n",
         "callback -OnGetLobbyData\nlobby = lobby-100\nlobby config metadata ============================= \n"
         "mode = coop\n" CLOSING},
        {"setuserdata\nlobby-100\nrole\nhost\n",
         "callback -OnSetLobbyUserdata\nlobby = lobby-100\nkey = role\nvalue = host\n"
         "callback -OnUpdateLobbyUserdata\nlobby = lobby-100\nUID = 1001\nnickname = Tester\nAffiliation = 1\n"
         "user metadata ============================= \nrole = host\n" CLOSING},
        {"userlist\nlobby-100\n",
         "callback -OnGetLobbyUserList\nlobby = lobby-100\nUser count = 2\nUserList\nUID = 1001\nnickname = Tester\n"
         "Affiliation = 1\n[1] user metadata ============================= \nrole = host\n" CLOSING
         "UID = 1002\nnickname = Alice\nAffiliation = 0\n[2] user metadata ============================= \n"
         "rank = gold\nrole = healer\n" CLOSING CLOSING},
        {"startgame\nlobby-100\n10.0.0.1\n7777\n",
         "callback -OnStartGame\nlobby = lobby-100\nserver ip = 10.0.0.1\nserver port = 7777\n"},
        {"endgame\nlobby-100\n10.0.0.1\n7777\n",
         "callback -OnEndGame\nlobby = lobby-100\nserver ip = 10.0.0.1\nserver port = 7777\n"},
        {"mylobby\n", "callback -OnGetMyChannelList \nOnGetMyChannelList, count 1\nOnGetMyChannelList[0] lobby-100\n"},
        {"friend\n",
         "callback -OnGetMyFriendList\nFriend count = 3\nFriendList\nUID = 1002\nnickname = Alice\n"
         "profile = Level 42 healer\npresence status = 1\n" CLOSING
         "UID = 1003\nnickname = Bob\nprofile = Tank main\npresence status = 2\n" CLOSING
         "UID = 1004\nnickname = Chlo\xC3\xA9\nprofile = Bonjour \xC3\xA0 tous\npresence status = 0\n" CLOSING CLOSING},
        {"reject\nlobby-2\n1003\n",
         "callback -OnSendRejectLobbyInvitation\nlobby = lobby-2\nfrom UID = 1003\nnickname = Bob\n"},
        {"kick\nlobby-100\n1002\n",
         "callback -OnKickUser \nlobby = lobby-100\ntoJID = 1002\ntoNickname = Alice\n"
         "callback -OnUserLeave\ncode 0\nlobby = lobby-100\nUID = 1002\nnickname = Alice\n"},
        {"ban\nlobby-100\n1005\n", "callback -OnBanUser \nlobby = lobby-100\ntoJID = 1005\ntoNickname = Mallory?]0;owned?\n"},
        {"banlist\nlobby-100\n",
         "callback -OnGetLobbyBanUserList\nlobby = lobby-100\nUser count = 1\nUserList\nUID = 1005\n"
         "nickname = Mallory?]0;owned?\nAffiliation = 0\n[1] user metadata ============================= \n" CLOSING CLOSING},
        {"unban\nlobby-100\n1005\n",
         "callback -OnUnBanUser \nlobby = lobby-100\ntoJID = 1005\ntoNickname = Mallory?]0;owned?\n"},
        {"invite\nlobby-100\n1002\nagain\n",
         "message = again\ncallback -OnUserJoin\nlobby = lobby-100\nUID = 1002\nnickname = Alice\nAffiliation = 0\n"
         "user metadata ============================= \nrank = gold\nrole = healer\n" CLOSING},
        {"setowner\nlobby-100\n1002\n", "callback -OnSetLobbyOwner\nlobby = lobby-100\nto UID = 1002\nnickname = Alice\n"},
        {"leave\nlobby-100\n", "callback -OnLeaveLobby\ncode 0\nlobby = lobby-100\n"},
        {"create\nGone\n2\npw\n",
         "callback -OnCreateChannel\nlobby = lobby-101\ncallback -OnJoinLobby\ntitle = Gone\nlobby = lobby-101\n"
         "max user = 2\nisPasswordProtected = 1\nlobby config metadata ============================= \n" CLOSING},
        {"destroy\nlobby-101\n", "callback -OnDestroyChannel\nlobby = lobby-101\n"},
        {"rjoin\n32\n1\nmode\ncoop\n",
         "callback -OnJoinLobby\ntitle = Open Lobby\nlobby = lobby-1\nmax user = 8\nisPasswordProtected = 0\n"
         "lobby config metadata ============================= \nlevel = 5\nmap = harbor\nmode = coop\n" CLOSING},
        {"disconnect\n", "callback -OnDisconnect\nDisconnect Server, msg = disconnect requested by client\n"},
    };
    // The steps build on one another and cannot be reordered freely. Lobby-100 comes from the
    // first "create", and Alice has to join before "userlist" can count 2 and "kick" can remove
    // her. She is invited again so that "setowner" finds her, and that block begins with "message
    // = again" because her first join has already printed the rest of it. The second "create"
    // yields lobby-101, which leaves something to destroy after lobby-100 was left.
    for (const auto& [lines, block] : steps) run(lines, block);
    // The result is not needed, but the call still checks the exit code and the single UnInit().
    finish();
}

TEST_F(Session, MisuseEventsPrintTheRedErrorLineOnly) {
    // A plain connect without an invitation, which the "reject" row relies on to get its error 12.
    start();
    // The rows split at the successful join of lobby-1. Before it the console is in no lobby, so
    // commands on lobby-3 give code 6; after it the console is a member but not the owner, so
    // owner commands give code 7. The row with filter condition 9 prints nothing for "addfilter"
    // itself, and the error comes with the "list" that uses the filter.
    struct Case {
        std::string lines;
        std::string expected;
    } cases[] = {
        {"create\n\n4\n\n", "callback -OnCreateChannel\nError, code = 8, msg = invalid argument\n"},
        {"destroy\nlobby-9\n", "callback -OnDestroyChannel\nError, code = 3, msg = lobby not found\n"},
        {"join\nlobby-2\nguess\n", "callback -OnJoinLobby\nError, code = 4, msg = wrong password\n"},
        {"join\nlobby-3\n\n", "callback -OnJoinLobby\nError, code = 5, msg = lobby is full\n"},
        {"leave\nlobby-3\n", "callback -OnLeaveLobby\ncode 6\nlobby = lobby-3\n"},
        {"sendmsg\nlobby-3\nhi\n\n", "callback -OnSendLobbyMessage\nError, code = 6, msg = not a member of the lobby\n"},
        {"sendbin\nlobby-3\nhi\n\n", "callback -OnSendLobbyBinarydata\nError, code = 6, msg = not a member of the lobby\n"},
        {"invite\nlobby-3\n1002\n\n", "callback -OnSendLobbyInvitation\nError, code = 6, msg = not a member of the lobby\n"},
        {"reject\nlobby-1\n1002\n", "callback -OnSendRejectLobbyInvitation\nError, code = 12, msg = no such invitation\n"},
        {"addfilter\nlevel\n1\n9\nlist\n", "callback -OnRequestLobbyList\nError, code = 8, msg = invalid argument\n"},
        {"userlist\nlobby-3\n", "callback -OnGetLobbyUserList\nError, code = 6, msg = not a member of the lobby\n"},
        {"banlist\nlobby-3\n", "callback -OnGetLobbyBanUserList\nError, code = 6, msg = not a member of the lobby\n"},
        {"getlobbydata\nnope\n", "callback -OnGetLobbyData\nError, code = 3, msg = lobby not found\n"},
        {"setuserdata\nlobby-3\nk\nv\n", "callback -OnSetLobbyUserdata\nError, code = 6, msg = not a member of the lobby\n"},
        {"connect\n", "callback -OnConnect\nError, code = 15, msg = already connected or connecting\n"},
        {"rjoin\n1\n0\n", "callback -OnJoinLobby\nError, code = 3, msg = lobby not found\n"},
        // Member of lobby-1 from here on, which Alice owns.
        {"join\nlobby-1\n\n",
         "callback -OnJoinLobby\ntitle = Open Lobby\nlobby = lobby-1\nmax user = 8\nisPasswordProtected = 0\n"
         "lobby config metadata ============================= \nlevel = 5\nmap = harbor\nmode = coop\n" CLOSING},
        {"kick\nlobby-1\n1005\n", "callback -OnKickUser \nError, code = 7, msg = not the lobby owner\n"},
        {"unban\nlobby-1\n1005\n", "callback -OnUnBanUser \nError, code = 7, msg = not the lobby owner\n"},
        {"setowner\nlobby-1\n1005\n", "callback -OnSetLobbyOwner\nError, code = 7, msg = not the lobby owner\n"},
        {"setlobbydata\nlobby-1\nk\nv\n", "callback -OnSetLobbyData\nError, code = 7, msg = not the lobby owner\n"},
        {"startgame\nlobby-1\n1.2.3.4\n80\n", "callback -OnStartGame\nError, code = 7, msg = not the lobby owner\n"},
        {"endgame\nlobby-1\n1.2.3.4\n80\n", "callback -OnEndGame\nError, code = 7, msg = not the lobby owner\n"},
        // OnBanUser reads no error: a refused ban still prints its fields.
        {"ban\nlobby-1\n1002\n", "callback -OnBanUser \nlobby = lobby-1\ntoJID = 1002\ntoNickname = Alice\n"},
        // Peers' texts reach the terminal without their control characters.
        {"userlist\nlobby-1\n",
         "nickname = Mallory?]0;owned?\nAffiliation = 0\n[2] user metadata ============================= \n"
         "note = ?[31mred\n" CLOSING "UID = 1001\nnickname = Tester\nAffiliation = 0\n"
         "[3] user metadata ============================= \n" CLOSING CLOSING},
    };
    // Each row waits for its own text before the next is sent, so the join of lobby-1 has taken
    // effect when the rows that depend on it run.
    for (const auto& c : cases) run(c.lines, c.expected);
    std::string events = finish();
    // Covers two sources at once. The error line carries no colour on a pipe, and control
    // characters in names and user data were replaced by '?': "?[31mred" is what remains of a text
    // that would have coloured the terminal.
    EXPECT_EQ(events.find('\x1b'), std::string::npos);
    // After an error line nothing of the record follows.
    EXPECT_EQ(events.find("Error, code = 8, msg = invalid argument\nlobby = "), std::string::npos);
    EXPECT_EQ(events.find("Error, code = 7, msg = not the lobby owner\nlobby = "), std::string::npos);
}

TEST_F(Session, NotConnectedAndStateReports) {
    // Bypasses start(), which connects and waits for the friend's presence. The long connect delay
    // holds the later connection in its middle state, so that "state" can see it.
    console_ = std::make_unique<ConsoleProcess>(std::vector<std::string>{"ORLIX_MM_CONNECT_DELAY=100000"});
    // Initialising alone is enough to get events, but a request made without a connection is
    // answered by an event with code 2.
    run("init\nfriend\n", "callback -OnGetMyFriendList\nError, code = 2, msg = not connected\n");
    run("mylobby\n", "callback -OnGetMyChannelList \nError, code = 2, msg = not connected\n");
    // Without a connection this prints the header and nothing else; that no reason follows is
    // checked at the end, on the complete text.
    run("disconnect\n", "callback -OnDisconnect\n");
    run("state\n", "( Not Connected )\n");
    // Both commands go in together. "connect" returns before the connection stands, so "state"
    // finds it still under way.
    run("connect\nstate\n", "( Connecting )\n");
    // Quits while the connection is still pending, which must end with code 0 and one UnInit() all
    // the same.
    std::string events = finish();
    // The header of the "state" command right behind the event shows that no reason line was
    // printed for this disconnect.
    EXPECT_NE(events.find("callback -OnDisconnect\n[Get Connection State]\n"), std::string::npos) << events;
}

TEST_F(Session, InjectedFailuresReachEveryRemainingErrorBranch) {
    // The event names form one setting: neighbouring literals join into a single string, and the
    // comma after the last of them begins the second setting. Presence and invitation belong to
    // the connect, so their failures are awaited here and not in the steps.
    start({"ORLIX_MM_FAIL_EVENTS=OnUserStatusChanged,OnRecvLobbyInvitation,OnRecvLobbyMessage,OnRecvLobbyBinarydata,"
           "OnRecvRejectLobbyInvitation,OnUserLeave,OnUserJoin,OnUpdateLobbyData,OnUpdateLobbyUserdata,"
           "OnGetMyFriendList",
           "ORLIX_MM_INVITE_AFTER=0"},
          "callback -OnUserStatusChanged\nError, code = 99, msg = injected failure\n"
          "callback -OnRecvLobbyInvitation\nError, code = 99, msg = injected failure\n");
    // Creating and joining are not on the list of failing events, so the first step still yields
    // lobby-100 for the others. OnUserLeave prints no error line, but the injected number shows in
    // its own line, "code 99".
    const std::pair<std::string, std::string> steps[] = {
        {"create\nRoom\n4\n\n", "lobby config metadata ============================= \n" CLOSING},
        // No error test in OnUserJoin, OnUpdateLobbyData and OnUpdateLobbyUserdata: fields print whatever the code.
        {"invite\nlobby-100\n1002\n\n",
         "callback -OnUserJoin\nlobby = lobby-100\nUID = 1002\nnickname = Alice\nAffiliation = 0\n"
         "user metadata ============================= \nrank = gold\nrole = healer\n" CLOSING},
        {"invite\nlobby-100\n1003\n\n", "callback -OnRecvRejectLobbyInvitation\nError, code = 99, msg = injected failure\n"},
        {"sendmsg\nlobby-100\nx\n\n", "callback -OnRecvLobbyMessage\nError, code = 99, msg = injected failure\n"},
        {"sendbin\nlobby-100\nx\n\n", "callback -OnRecvLobbyBinarydata\nError, code = 99, msg = injected failure\n"},
        {"setlobbydata\nlobby-100\nk\nv\n",
         "callback -OnUpdateLobbyData\nlobby = lobby-100\nlobby metadata ============================= \nk = v\n" CLOSING},
        {"setuserdata\nlobby-100\nk\nv\n",
         "callback -OnUpdateLobbyUserdata\nlobby = lobby-100\nUID = 1001\nnickname = Tester\nAffiliation = 1\n"
         "user metadata ============================= \nk = v\n" CLOSING},
        {"kick\nlobby-100\n1002\n", "callback -OnUserLeave\ncode 99\nlobby = lobby-100\nUID = 1002\nnickname = Alice\n"},
        {"friend\n", "callback -OnGetMyFriendList\nError, code = 99, msg = injected failure\n"},
    };
    // A block is awaited before the next command goes in; "kick" needs Alice to have joined
    // through the earlier invitation.
    for (const auto& [lines, block] : steps) run(lines, block);
    finish();
}

struct DropCase {
    const char* name;
    // Goes behind ORLIX_MM_DROP_AFTER= unchanged. In the table, settings ending in 11, 12 and 13
    // lead to a reason line each, and 14 to none.
    const char* setting;
    // The text that must stand directly behind the event's header. For other_reason it is the
    // header of the following "state" command, which proves that the event printed no line of its
    // own.
    std::string expected;
};

void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

class Drop : public ::testing::TestWithParam<DropCase> {};

TEST_P(Drop, DisconnectReasonsPrintTheirLine) {
    const DropCase& c = GetParam();
    ConsoleProcess console({std::string("ORLIX_MM_DROP_AFTER=") + c.setting});
    console.send("init\nconnect\n");
    // Waits for the header alone, as it is common to all cases. "state" may be sent only after it,
    // or its header could be printed ahead of the event and the case other_reason would fail.
    ASSERT_TRUE(console.waitFor("callback -OnDisconnect\n")) << console.output();
    console.send("state\nquit\n");
    ASSERT_EQ(console.wait(), 0);
    // For the timeout case the text searched for is "callback -OnDisconnect\nDisconnect by Host
    // (network timeout)\n".
    EXPECT_NE(console.events().find("callback -OnDisconnect\n" + c.expected), std::string::npos) << console.events();
    // Whatever the reason, the session counts as closed afterwards, also where no reason line was
    // printed.
    EXPECT_NE(console.events().find("( Not Connected )\n"), std::string::npos);
}

// One row for each reason that has a line of its own, and one for a reason that has none.
const DropCase kDrops[] = {
    {"server", "0:11", "Disconnect Server, msg = server maintenance\n"},
    {"timeout", "0:12", "Disconnect by Host (network timeout)\n"},
    {"duplicate_login", "1:13", "Disconnect by Host (duplicate login)\n"},
    {"other_reason", "0:14", "[Get Connection State]\n"},
};

INSTANTIATE_TEST_SUITE_P(Console, Drop, ::testing::ValuesIn(kDrops),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

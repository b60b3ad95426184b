/*
 * Runs typed console commands against the matchmaking exports. RunCommand compares the line with
 * the known names and either acts directly or hands over to a helper, which prints a header,
 * prompts for the arguments and makes the call. Commands that differ only in header and export
 * share one helper, which receives the export as a function pointer. The helpers that prompt call
 * their export only while standard input is still open, so a command cut short by end of input
 * sends nothing. The outcome travels back as one bool: true tells the caller to stop reading
 * commands.
 */
#include "console/Commands.h"

#include <atomic>
#include <vector>

#include "console/ConsoleIo.h"
#include "console/TextConversion.h"

// Defined elsewhere and only written here, by the quit command. End of input also makes RunCommand
// return true but leaves this flag as it was, so a true result alone does not mean that the flag
// is down.
extern std::atomic<bool> CallbackPumpRunning;

namespace {

const char kLobbyId[] = "Input lobby id : ";
const char kKey[] = "Input key : ";
const char kValue[] = "Input value : ";
const char kMaxUser[] = "Input max user : ";

// Every answer was read (standard input has not ended meanwhile).
bool Answered() { return !InputEnded(); }

// The table is registered before OrlixPCMatchmaking_Init, so the callbacks are already known when
// initialisation starts. The address passed on is that of the caller's own table, not of a local
// copy.
void Init(const MatchmakingCallbackTable& table) {
    PrintMessage(2, "[Initialize Session]\n");
    OrlixPCMatchmaking_RegisterCallback(&table);
    if (OrlixPCMatchmaking_Init(2)) {
        PrintMessage(3, "init success - 0\n");
    } else {
        PrintMessage(3, "init failed - 0\n");
    }
}

void Connect() {
    PrintMessage(2, "[Connect Session]\n");
    PrintMessage(3, "--Connect Method--\n");
    OrlixPCMatchmaking_Connect(u"");
}

void Disconnect() {
    PrintMessage(2, "[Disconnect Session]\n");
    OrlixPCMatchmaking_Disconnect();
}

// Asks for the state at the moment of the command and stores nothing. A value outside 0 to 2
// prints as unknown.
void State() {
    PrintMessage(2, "[Get Connection State]\n");
    switch (OrlixPCMatchmaking_GetConnectionState()) {
        case 0: PrintMessage(3, "( Not Connected )\n"); break;
        case 1: PrintMessage(3, "( Connecting )\n"); break;
        case 2: PrintMessage(3, "( Connected )\n"); break;
        default: PrintMessage(3, "( Unknown )\n"); break;
    }
}

void AddFilter() {
    PrintMessage(2, "[Add Lobby Filter]\n");
    std::u16string key = InputString(kKey);
    std::u16string value = InputString(kValue);
    int32_t condition = InputInt32("Input codtion[ = != > => < <= ](0~5) : ", 0);
    // The check looks only at whether input ended, not at what was typed: an empty key or value
    // still goes through.
    if (Answered()) OrlixPCMatchmaking_AddRequestLobbyListFilter(key.c_str(), value.c_str(), condition);
}

void List() {
    PrintMessage(2, "[Request Lobby List]\n");
    OrlixPCMatchmaking_RequestLobbyList(-1, 40);
}

// The prompts run in the order title, user limit, password, while the export takes title,
// password, user limit. Reading into named locals first fixes the prompt order, which C++ would
// leave open if the reads were written as call arguments.
void Create() {
    PrintMessage(2, "[Create Lobby]\n");
    std::u16string title = InputString("Input lobby title : ");
    int32_t maxUser = InputInt32(kMaxUser, 32);
    std::u16string password = InputString("Input password : ");
    if (Answered()) OrlixPCMatchmaking_CreateLobby(title.c_str(), password.c_str(), maxUser);
}

void Destroy() {
    PrintMessage(2, "[Destroy Lobby]\n");
    std::u16string lobby = InputString(kLobbyId);
    if (Answered()) OrlixPCMatchmaking_DestroyLobby(lobby.c_str());
}

void Join() {
    PrintMessage(2, "[Join Lobby]\n");
    std::u16string lobby = InputString(kLobbyId);
    std::u16string password = InputString("Input password : ");
    if (Answered()) OrlixPCMatchmaking_JoinLobby(lobby.c_str(), password.c_str());
}

void JoinRandom() {
    PrintMessage(2, "[Join Random Lobby]\n");
    int32_t maxUser = InputInt32(kMaxUser, 32);
    int32_t count = InputInt32("Input filter count : ", 1);
    // Grown pair by pair as answers arrive, never sized from the typed count.
    std::vector<std::pair<std::u16string, std::u16string>> typed;
    // A count of zero or less skips the loop. End of input stops it early: with a count of 3 and
    // input ending during the second pair, that partial pair is still appended, but the check
    // after the loop drops everything.
    for (int32_t i = 0; i < count && Answered(); ++i) {
        std::u16string key = InputString(kKey);
        std::u16string value = InputString(kValue);
        typed.emplace_back(std::move(key), std::move(value));
    }
    if (!Answered()) return;
    // Built only once typed has stopped growing. The pairs are made from pointers into its
    // strings, and a reallocation of typed could move short strings, whose characters live inside
    // the string object. For the same reason typed must stay alive and unchanged until the call
    // returns.
    std::vector<MetadataPair> filters;
    filters.reserve(typed.size());
    for (const auto& [key, value] : typed) filters.push_back(MetadataPair{key.c_str(), value.c_str()});
    // Without filters the export gets a null pointer and a count of 0, not whatever data() returns
    // for an empty vector.
    OrlixPCMatchmaking_JoinRandomLobby(filters.empty() ? nullptr : filters.data(),
                                       static_cast<int32_t>(filters.size()), maxUser);
}

void Leave() {
    PrintMessage(2, "[Leave Lobby]\n");
    std::u16string lobby = InputString(kLobbyId);
    if (Answered()) OrlixPCMatchmaking_LeaveLobby(lobby.c_str());
}

void SendBinary() {
    PrintMessage(2, "[Send Lobby Binarydata]\n");
    std::u16string lobby = InputString(kLobbyId);
    std::string bytes = ToUtf8(InputString("Input data : "));
    std::u16string meta = InputString("Input meta : ");
    // The length is counted in UTF-8 bytes after conversion, not in typed characters: "é" is one
    // UTF-16 unit but gives a length of 2. Sizes above INT32_MAX are turned away because the cast
    // below could not represent them; exactly INT32_MAX still passes.
    if (!Answered() || bytes.size() > INT32_MAX) return;
    OrlixPCMatchmaking_SendLobbyBinarydata(lobby.c_str(), bytes.data(), static_cast<int32_t>(bytes.size()),
                                           meta.c_str());
}

void SendMessage() {
    PrintMessage(2, "[Send Lobby Message]\n");
    std::u16string lobby = InputString(kLobbyId);
    std::u16string message = InputString("Input message : ");
    std::u16string meta = InputString("Input meta : ");
    if (Answered()) OrlixPCMatchmaking_SendLobbyMsg(lobby.c_str(), message.c_str(), meta.c_str());
}

void MyLobby() {
    PrintMessage(2, "[Request My Lobby List]\n");
    OrlixPCMatchmaking_GetMyLobbyList();
}

void Invite() {
    PrintMessage(2, "[Invite Lobby]\n");
    std::u16string lobby = InputString(kLobbyId);
    int64_t member = InputMemberNo();
    std::u16string message = InputString("Input message : ");
    if (Answered()) OrlixPCMatchmaking_SendLobbyInvitation(lobby.c_str(), member, message.c_str());
}

// The commands that take a lobby id and a member number.
void LobbyAndMember(const char* header, void (*call)(const char16_t*, int64_t)) {
    // The header is passed as an argument to "%s", so a percent sign in it would print as text
    // instead of being read as a format.
    PrintMessage(2, "%s", header);
    std::u16string lobby = InputString(kLobbyId);
    int64_t member = InputMemberNo();
    if (Answered()) call(lobby.c_str(), member);
}

// The commands that take a lobby id only.
void LobbyOnly(const char* header, void (*call)(const char16_t*)) {
    PrintMessage(2, "%s", header);
    std::u16string lobby = InputString(kLobbyId);
    // The pointer refers to a local string and is valid only until this helper returns.
    if (Answered()) call(lobby.c_str());
}

// Serves both lobby data and user data; the export passed in decides which is written. It must
// take lobby, key and value in that order, since all three have the same type and the compiler
// would not notice a swap.
void LobbyKeyAndValue(const char* header, void (*call)(const char16_t*, const char16_t*, const char16_t*)) {
    PrintMessage(2, "%s", header);
    std::u16string lobby = InputString(kLobbyId);
    std::u16string key = InputString(kKey);
    std::u16string value = InputString(kValue);
    if (Answered()) call(lobby.c_str(), key.c_str(), value.c_str());
}

// Starting and ending a game ask for the same three answers, so only the header and the export
// differ.
void GameServer(const char* header, void (*call)(const char16_t*, const char16_t*, int32_t)) {
    PrintMessage(2, "%s", header);
    std::u16string lobby = InputString(kLobbyId);
    std::u16string ip = InputString("Input server ip : ");
    int32_t port = InputInt32("Input server port : ", 0);
    if (Answered()) call(lobby.c_str(), ip.c_str(), port);
}

// Ends the session but not the console: CallbackPumpRunning stays set, and RunCommand goes on to
// return InputEnded(), so further commands can follow.
void Final() {
    PrintMessage(2, "[Finalize Session]\n");
    OrlixPCMatchmaking_UnInit();
}

}  // namespace

// Names must match exactly, including case: "Join" or "join " counts as unknown. The table is used
// by init alone. Returns true when the caller should stop, after quit or once input has ended.
bool RunCommand(const std::string& line, const MatchmakingCallbackTable& table) {
    if (line == "help") {
        PrintHelp();
    } else if (line == "init") {
        Init(table);
    } else if (line == "connect") {
        Connect();
    } else if (line == "disconnect") {
        Disconnect();
    } else if (line == "state") {
        State();
    } else if (line == "addfilter") {
        AddFilter();
    } else if (line == "list") {
        List();
    } else if (line == "create") {
        Create();
    } else if (line == "destroy") {
        Destroy();
    } else if (line == "join") {
        Join();
    } else if (line == "rjoin") {
        JoinRandom();
    } else if (line == "leave") {
        Leave();
    } else if (line == "sendbin") {
        SendBinary();
    } else if (line == "sendmsg") {
        SendMessage();
    } else if (line == "mylobby") {
        MyLobby();
    } else if (line == "invite") {
        Invite();
    } else if (line == "reject") {
        LobbyAndMember("[Reject Invitation Lobby]\n", OrlixPCMatchmaking_SendRejectLobbyInvitation);
    } else if (line == "setowner") {
        LobbyAndMember("[Handover Lobby Owner]\n", OrlixPCMatchmaking_SetLobbyOwner);
    } else if (line == "setlobbydata") {
        LobbyKeyAndValue("[Set Lobby Data]\n", OrlixPCMatchmaking_SetLobbyData);
    } else if (line == "getlobbydata") {
        LobbyOnly("[Get Lobby Data]\n", OrlixPCMatchmaking_GetLobbyData);
    } else if (line == "setuserdata") {
        LobbyKeyAndValue("[Set My Lobby User data]\n", OrlixPCMatchmaking_SetLobbyUserdata);
    } else if (line == "userlist") {
        LobbyOnly("[Get My Lobby User List]\n", OrlixPCMatchmaking_GetLobbyUserList);
    } else if (line == "startgame") {
        GameServer("[Set Lobby - Start Game]\n", OrlixPCMatchmaking_StartGame);
    } else if (line == "endgame") {
        GameServer("[Set Lobby - End Game]\n", OrlixPCMatchmaking_EndGame);
    } else if (line == "final") {
        Final();
    } else if (line == "kick") {
        LobbyAndMember("[Kick User]\n", OrlixPCMatchmaking_KickUser);
    } else if (line == "ban") {
        LobbyAndMember("[Ban User]\n", OrlixPCMatchmaking_BanUser);
    } else if (line == "unban") {
        LobbyAndMember("[UnBan User]\n", OrlixPCMatchmaking_UnBanUser);
    } else if (line == "banlist") {
        LobbyOnly("[Ban User List]\n", OrlixPCMatchmaking_GetLobbyBanUserList);
    } else if (line == "friend") {
        PrintMessage(2, "[Get My Friend List]\n");
        OrlixPCMatchmaking_GetMyFriendList();
    } else if (line == "quit") {
        PrintMessage(2, "[Quit]\n");
        // Cleared before returning, so the flag is already down when the caller sees true.
        CallbackPumpRunning = false;
        return true;
    } else if (!line.empty()) {
        // An empty line is skipped silently, which also keeps this message from appearing when a
        // read at end of input yields no text.
        PrintMessage(1, "Unknown Command.\n");
    }
    // Evaluated after the command has run, so input that ended during one of its prompts stops the
    // caller at once instead of on the next read.
    return InputEnded();
}

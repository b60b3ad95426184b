/*
 * Prints library events to the console as blocks of labelled lines. Each callback hands its body
 * to Guarded, which holds the console and stops exceptions, and begins with Opening, which prints
 * the event's name. Most bodies then let Failed print an error and end the block early, and
 * otherwise print the payload, often through a helper shared by related events. Payload text
 * passes through Show or ToDisplay before it is formatted. No state is kept between events, and
 * FillCallbackTable enters the callbacks into the table through which the library reaches them.
 */
#include "console/EventPrinters.h"

#include <cstring>
#include <vector>

#include "console/ConsoleIo.h"
#include "console/TextConversion.h"

namespace {

// A macro, so that every PrintMessage format stays a literal the compiler checks.
#define CLOSING_LINE "=================================================== \n"

// Every text a peer or the library sends is shown through here (see ToDisplay).
std::string Show(const char16_t* text) { return ToDisplay(text); }

// Turns a missing error or a missing message into an empty string, so callers can take strlen of
// the result without a test of their own.
const char* MessageOf(const MatchmakingError* error) {
    return error != nullptr && error->message != nullptr ? error->message : "";
}

// An absent error object reads as code 0, the same value that Failed takes for success.
int32_t CodeOf(const MatchmakingError* error) { return error != nullptr ? error->code : 0; }

// int64_t is long on some platforms and long long on others, while %lld needs exactly long long;
// the cast keeps the compile-time format check satisfied on both.
long long AsLongLong(int64_t value) { return static_cast<long long>(value); }

// Runs one event printer: the whole block under the console hold, and nothing unwinds.
template <class Body>
void Guarded(Body body) noexcept {
    try {
        // Declared inside the try so that an exception from taking the lock is caught as well, and
        // so that the lock is released before the handler runs. If the body throws halfway, the
        // lines already printed stay and the rest of the block is dropped.
        ConsoleBlock block;
        body();
    } catch (...) {
        // The library calls us from C code: nothing may unwind into it.
    }
}

void Opening(const char* eventLine) {
    // No line feed here: the two messages form one line, such as "callback -OnJoinLobby". The line
    // feed comes with eventLine, so a caller must include it.
    PrintMessage(3, "callback -");
    PrintMessage(3, "%s", eventLine);
}

// The error test: true (after printing the red error line) when the event carries a failure.
bool Failed(const MatchmakingError* error) {
    // Any code other than 0 is a failure, negative ones included. A null error gives 0 and leaves
    // here, which is why error can be dereferenced below.
    if (CodeOf(error) == 0) return false;
    const char* message = MessageOf(error);
    // The error message is narrow text, unlike the wide payload strings, so it goes to ToDisplay
    // with its length instead of through Show.
    PrintMessage(1, "Error, code = %d, msg = %s\n", error->code, ToDisplay(message, std::strlen(message)).c_str());
    return true;
}

// The entries and closing line of a metadata block whose header was printed already.
void PrintMetadataEntries(const MetadataPair* pairs, int32_t count) {
    // The map sorts by key and drops repeats, so the output does not follow the order of the
    // array: the pairs b=1, a=2, b=3 print as "a = 2" and then "b = 1". The temporary map lives
    // until the loop ends, because the range-for binds it to a reference.
    for (const auto& [key, value] : MakeMetadataMap(pairs, count)) {
        // Show returns a temporary string that lives until the end of the full statement, so its
        // c_str() is valid while PrintMessage formats. Storing that pointer for a later statement
        // would leave it dangling.
        PrintMessage(3, "%s = %s\n", Show(key.c_str()).c_str(), Show(value.c_str()).c_str());
    }
    // Printed for an empty map too, so a header printed by the caller is closed in every case.
    PrintMessage(3, CLOSING_LINE);
}

// Shared by OnUserJoin and OnUpdateLobbyUserdata. With a null user the block consists of the
// event's heading alone.
void PrintLobbyUser(const LobbyUser* user) {
    if (user == nullptr) return;
    PrintMessage(3, "lobby = %s\n", Show(user->lobbyId).c_str());
    PrintMessage(3, "UID = %lld\n", AsLongLong(user->uid));
    PrintMessage(3, "nickname = %s\n", Show(user->nickname).c_str());
    PrintMessage(3, "Affiliation = %d\n", user->affiliation);
    PrintMessage(3, "user metadata ============================= \n");
    PrintMetadataEntries(user->metadata, user->metadataCount);
}

void PrintBinary(const LobbyBinaryData* data) {
    if (data == nullptr) return;
    // The bytes up to the first zero byte, as the payload's own text.
    std::size_t length = data->data != nullptr && data->dataLength > 0 ? static_cast<std::size_t>(data->dataLength) : 0;
    const char* bytes = reinterpret_cast<const char*>(data->data);
    // The payload need not end in a zero byte, so the search is bounded by length. The bytes 'h',
    // 'i', 0, 7 with a dataLength of 4 give a textLength of 2. A length of 0 also stands for null
    // data, and then strnlen is not called.
    std::size_t textLength = length != 0 ? strnlen(bytes, length) : 0;
    PrintMessage(3, "lobby = %s\n", Show(data->lobbyId).c_str());
    PrintMessage(3, "from UID = %lld\n", AsLongLong(data->uid));
    PrintMessage(3, "nickname = %s\n", Show(data->nickname).c_str());
    PrintMessage(3, "data = %s\n", ToDisplay(bytes, textLength).c_str());
    // The length as reported, not the length of the text shown: the four-byte example above prints
    // "data = hi" and "data length = 4".
    PrintMessage(3, "data length = %d\n", data->dataLength);
    PrintMessage(3, "meta = %s\n", Show(data->meta).c_str());
}

// Serves both the sent and the received invitation, so a label changed here changes in both
// events.
void PrintInvitation(const LobbyInvitation* invitation) {
    if (invitation == nullptr) return;
    PrintMessage(3, "lobby = %s\n", Show(invitation->lobbyId).c_str());
    PrintMessage(3, "password = %s\n", Show(invitation->password).c_str());
    PrintMessage(3, "from UID = %lld\n", AsLongLong(invitation->uid));
    PrintMessage(3, "nickname = %s\n", Show(invitation->nickname).c_str());
    PrintMessage(3, "message = %s\n", Show(invitation->message).c_str());
}

// For the two invitation rejections. PrintTarget reads the same record type but labels its user as
// the one acted on.
void PrintMemberLines(const LobbyMemberEvent* member) {
    if (member == nullptr) return;
    PrintMessage(3, "lobby = %s\n", Show(member->lobbyId).c_str());
    PrintMessage(3, "from UID = %lld\n", AsLongLong(member->uid));
    PrintMessage(3, "nickname = %s\n", Show(member->nickname).c_str());
}

// For kick, ban and unban, where uid and nickname are labelled as the target of the action.
void PrintTarget(const LobbyMemberEvent* member) {
    if (member == nullptr) return;
    PrintMessage(3, "lobby = %s\n", Show(member->lobbyId).c_str());
    PrintMessage(3, "toJID = %lld\n", AsLongLong(member->uid));
    PrintMessage(3, "toNickname = %s\n", Show(member->nickname).c_str());
}

void PrintUserList(const LobbyUserList* list) {
    if (list == nullptr) return;
    PrintMessage(3, "lobby = %s\n", Show(list->lobbyId).c_str());
    PrintMessage(3, "User count = %d\n", list->count);
    PrintMessage(3, "UserList\n");
    if (list->users != nullptr) {
        // A count of 0 or less runs no iteration, so an empty list prints its header lines and
        // goes on to the closing line.
        for (int32_t i = 0; i < list->count; ++i) {
            const LobbyUserEntry& user = list->users[i];
            PrintMessage(3, "UID = %lld\n", AsLongLong(user.uid));
            PrintMessage(3, "nickname = %s\n", Show(user.nickname).c_str());
            PrintMessage(3, "Affiliation = %d\n", user.affiliation);
            // Numbered from 1 for the reader: users[0] is shown as [1].
            PrintMessage(3, "[%d] user metadata ============================= \n", i + 1);
            PrintMetadataEntries(user.metadata, user.metadataCount);
        }
    }
    // Closes the list as a whole. Each user's metadata has already printed a closing line of its
    // own, so a list of two users shows three, the last two in a row.
    PrintMessage(3, CLOSING_LINE);
}

// Shared by the answers to setting lobby data and setting user data, which carry a single pair and
// not an array, so no metadata map is built.
void PrintKeyValue(const LobbyKeyValue* keyValue) {
    if (keyValue == nullptr) return;
    PrintMessage(3, "lobby = %s\n", Show(keyValue->lobbyId).c_str());
    PrintMessage(3, "key = %s\n", Show(keyValue->key).c_str());
    PrintMessage(3, "value = %s\n", Show(keyValue->value).c_str());
}

// Shared by OnStartGame and OnEndGame, so both events show the same three lines.
void PrintServer(const LobbyGameServer* server) {
    if (server == nullptr) return;
    PrintMessage(3, "lobby = %s\n", Show(server->lobbyId).c_str());
    PrintMessage(3, "server ip = %s\n", Show(server->serverIp).c_str());
    PrintMessage(3, "server port = %d\n", server->serverPort);
}

void PrintMessageRecord(const LobbyMessage* message, bool received) {
    if (message == nullptr) return;
    PrintMessage(3, "lobby = %s\n", Show(message->lobbyId).c_str());
    // The uid field is read either way; the flag only decides whether it is labelled as sender or
    // as recipient.
    if (received) {
        PrintMessage(3, "from UID = %lld\n", AsLongLong(message->uid));
    } else {
        PrintMessage(3, "to UID = %lld\n", AsLongLong(message->uid));
    }
    PrintMessage(3, "nickname = %s\n", Show(message->nickname).c_str());
    PrintMessage(3, "Message = %s\n", Show(message->message).c_str());
    PrintMessage(3, "meta = %s\n", Show(message->meta).c_str());
}

}  // namespace

// Copies every string, so the result stays valid after the library's array is gone. Keys are
// ordered by their UTF-16 code units, not by any language's alphabet.
std::map<std::u16string, std::u16string> MakeMetadataMap(const MetadataPair* pairs, int32_t count) {
    std::map<std::u16string, std::u16string> map;
    // A null array or a count of 0 or less gives an empty map, so callers can pass a payload's
    // fields unchecked.
    if (pairs == nullptr || count <= 0) return map;
    for (int32_t i = 0; i < count; ++i) {
        // Building a string from a null pointer is undefined, so a null key becomes the empty key.
        // Null and empty keys therefore collide, and the first of them wins.
        std::u16string key = pairs[i].key != nullptr ? pairs[i].key : u"";
        std::u16string value = pairs[i].value != nullptr ? pairs[i].value : u"";
        map.emplace(std::move(key), std::move(value));  // keeps the first value of a repeated key
    }
    return map;
}

void OnConnect(const MatchmakingError* error, const void*) {
    Guarded([&] {
        Opening("OnConnect\n");
        // The result is dropped because nothing follows: a successful connection prints its
        // heading only, a failed one adds the error line.
        Failed(error);
    });
}

void OnDisconnect(const MatchmakingError* error, int32_t reason) {
    Guarded([&] {
        Opening("OnDisconnect\n");
        // The reason alone selects the line, and Failed is not called, so the error's code does
        // not appear in this block.
        switch (reason) {
            case 11: {
                // The one reason whose line quotes the error's message; 12 and 13 have fixed
                // texts.
                const char* message = MessageOf(error);
                PrintMessage(3, "Disconnect Server, msg = %s\n", ToDisplay(message, std::strlen(message)).c_str());
                break;
            }
            case 12: PrintMessage(3, "Disconnect by Host (network timeout)\n"); break;
            case 13: PrintMessage(3, "Disconnect by Host (duplicate login)\n"); break;
            // Any other reason leaves just the heading.
            default: break;
        }
    });
}

void OnCreateChannel(const MatchmakingError* error, const char16_t* lobbyId) {
    Guarded([&] {
        Opening("OnCreateChannel\n");
        // This return leaves the lambda, not the callback: control goes back to Guarded, which
        // then releases the console.
        if (Failed(error)) return;
        PrintMessage(3, "lobby = %s\n", Show(lobbyId).c_str());
    });
}

void OnDestroyChannel(const MatchmakingError* error, const char16_t* lobbyId) {
    Guarded([&] {
        Opening("OnDestroyChannel\n");
        if (Failed(error)) return;
        PrintMessage(3, "lobby = %s\n", Show(lobbyId).c_str());
    });
}

void OnJoinLobby(const MatchmakingError* error, const JoinLobbyInfo* info) {
    Guarded([&] {
        Opening("OnJoinLobby\n");
        // Failed must stand first because it also prints the error line. With the operands
        // swapped, a failure that comes with a null info would end the block without showing its
        // code.
        if (Failed(error) || info == nullptr) return;
        PrintMessage(3, "title = %s\n", Show(info->title).c_str());
        PrintMessage(3, "lobby = %s\n", Show(info->lobbyId).c_str());
        PrintMessage(3, "max user = %d\n", info->maxUser);
        // The cast gives the variadic call the int that %d expects, whatever integral type the
        // field has.
        PrintMessage(3, "isPasswordProtected = %d\n", static_cast<int>(info->isPasswordProtected));
        PrintMessage(3, "lobby config metadata ============================= \n");
        PrintMetadataEntries(info->metadata, info->metadataCount);
    });
}

void OnUserJoin(const MatchmakingError*, const LobbyUser* user) {
    Guarded([&] {
        Opening("OnUserJoin\n");
        // The block depends on user alone; the error parameter is left unnamed and is not read.
        PrintLobbyUser(user);
    });
}

void OnUpdateLobbyUserdata(const MatchmakingError*, const LobbyUser* user) {
    Guarded([&] {
        Opening("OnUpdateLobbyUserdata\n");
        PrintLobbyUser(user);
    });
}

void OnUpdateLobbyData(const MatchmakingError*, const LobbyMetadata* data) {
    Guarded([&] {
        Opening("OnUpdateLobbyData\n");
        // Tested after the heading, so an update without data still shows that the event arrived.
        if (data == nullptr) return;
        PrintMessage(3, "lobby = %s\n", Show(data->lobbyId).c_str());
        PrintMessage(3, "lobby metadata ============================= \n");
        PrintMetadataEntries(data->metadata, data->metadataCount);
    });
}

void OnLeaveLobby(const MatchmakingError* error, const char16_t* lobbyId) {
    Guarded([&] {
        Opening("OnLeaveLobby\n");
        // The code is printed as an ordinary line, 0 when there is no error, and the lobby id
        // follows whatever its value. The block has the same shape for success and failure.
        PrintMessage(3, "code %d\n", CodeOf(error));
        PrintMessage(3, "lobby = %s\n", Show(lobbyId).c_str());
    });
}

void OnUserLeave(const MatchmakingError* error, const LobbyMemberEvent* member) {
    Guarded([&] {
        Opening("OnUserLeave\n");
        // Comes before the null test, so the code is shown even when the event has no member.
        PrintMessage(3, "code %d\n", CodeOf(error));
        if (member == nullptr) return;
        PrintMessage(3, "lobby = %s\n", Show(member->lobbyId).c_str());
        PrintMessage(3, "UID = %lld\n", AsLongLong(member->uid));
        PrintMessage(3, "nickname = %s\n", Show(member->nickname).c_str());
    });
}

void OnSendLobbyMessage(const MatchmakingError* error, const LobbyMessage* message) {
    Guarded([&] {
        Opening("OnSendLobbyMessage\n");
        if (Failed(error)) return;
        // false selects the "to UID" label, since uid is shown here as the recipient.
        PrintMessageRecord(message, false);
    });
}

void OnRecvLobbyMessage(const MatchmakingError* error, const LobbyMessage* message) {
    Guarded([&] {
        Opening("OnRecvLobbyMessage\n");
        if (Failed(error)) return;
        // true selects the "from UID" label for a message that came in.
        PrintMessageRecord(message, true);
    });
}

void OnSendLobbyBinarydata(const MatchmakingError* error, const LobbyBinaryData* data) {
    Guarded([&] {
        Opening("OnSendLobbyBinarydata\n");
        if (Failed(error)) return;
        // Sent and received data share PrintBinary, so only the heading tells the two events
        // apart.
        PrintBinary(data);
    });
}

void OnRecvLobbyBinarydata(const MatchmakingError* error, const LobbyBinaryData* data) {
    Guarded([&] {
        Opening("OnRecvLobbyBinarydata\n");
        if (Failed(error)) return;
        PrintBinary(data);
    });
}

void OnSendLobbyInvitation(const MatchmakingError* error, const LobbyInvitation* invitation) {
    Guarded([&] {
        Opening("OnSendLobbyInvitation\n");
        if (Failed(error)) return;
        PrintInvitation(invitation);
    });
}

void OnRecvLobbyInvitation(const MatchmakingError* error, const LobbyInvitation* invitation) {
    Guarded([&] {
        Opening("OnRecvLobbyInvitation\n");
        if (Failed(error)) return;
        PrintInvitation(invitation);
    });
}

void OnSendRejectLobbyInvitation(const MatchmakingError* error, const LobbyMemberEvent* member) {
    Guarded([&] {
        Opening("OnSendRejectLobbyInvitation\n");
        if (Failed(error)) return;
        PrintMemberLines(member);
    });
}

void OnRecvRejectLobbyInvitation(const MatchmakingError* error, const LobbyMemberEvent* member) {
    Guarded([&] {
        Opening("OnRecvRejectLobbyInvitation\n");
        if (Failed(error)) return;
        PrintMemberLines(member);
    });
}

void OnRequestLobbyList(const MatchmakingError* error, const LobbyList* list) {
    Guarded([&] {
        Opening("OnRequestLobbyList\n");
        if (Failed(error) || list == nullptr) return;
        PrintMessage(3, "Lobby count = %d\n", list->count);
        PrintMessage(3, "LobbyList\n");
        // The count and the list header are already out by now; a null array ends the block there,
        // whatever the count says.
        if (list->entries == nullptr) return;
        for (int32_t i = 0; i < list->count; ++i) {
            const LobbyListEntry& entry = list->entries[i];
            PrintMessage(3, "lobby title = %s\n", Show(entry.title).c_str());
            PrintMessage(3, "lobby id = %s\n", Show(entry.lobbyId).c_str());
            PrintMessage(3, "isPassword Protected = %d\n", static_cast<int>(entry.isPasswordProtected));
            PrintMessage(3, "max user = %d\n", entry.maxUser);
            PrintMessage(3, "current user user = %d\n", entry.currentUserCount);
            PrintMessage(3, "[%d] lobby config metadata ============================= \n", i + 1);
            // Its closing line also ends the entry, so none is printed per entry here, and unlike
            // PrintUserList no further one follows the list.
            PrintMetadataEntries(entry.metadata, entry.metadataCount);
        }
    });
}

void OnGetLobbyUserList(const MatchmakingError* error, const LobbyUserList* list) {
    Guarded([&] {
        Opening("OnGetLobbyUserList\n");
        if (Failed(error)) return;
        // The user list and the ban list have the same record type and layout, so a change in
        // PrintUserList shows in both events.
        PrintUserList(list);
    });
}

void OnGetLobbyBanUserList(const MatchmakingError* error, const LobbyUserList* list) {
    Guarded([&] {
        Opening("OnGetLobbyBanUserList\n");
        if (Failed(error)) return;
        PrintUserList(list);
    });
}

void OnGetMyChannelList(const MatchmakingError* error, const ChannelList* list) {
    Guarded([&] {
        Opening("OnGetMyChannelList \n");
        if (Failed(error) || list == nullptr) return;
        PrintMessage(3, "OnGetMyChannelList, count %d\n", list->count);
        if (list->lobbyIds == nullptr) return;
        for (int32_t i = 0; i < list->count; ++i) {
            // The index is printed as it stands, from 0: lobbyIds[0] appears as [0], while the
            // lobby and user lists number from 1.
            PrintMessage(3, "OnGetMyChannelList[%d] %s\n", i, Show(list->lobbyIds[i]).c_str());
        }
    });
}

void OnKickUser(const MatchmakingError* error, const LobbyMemberEvent* member) {
    Guarded([&] {
        Opening("OnKickUser \n");
        if (Failed(error)) return;
        PrintTarget(member);
    });
}

void OnBanUser(const MatchmakingError*, const LobbyMemberEvent* member) {
    Guarded([&] {
        Opening("OnBanUser \n");
        // As in OnUserJoin, the error is not read and the lines depend on member alone.
        PrintTarget(member);
    });
}

void OnUnBanUser(const MatchmakingError* error, const LobbyMemberEvent* member) {
    Guarded([&] {
        Opening("OnUnBanUser \n");
        if (Failed(error)) return;
        PrintTarget(member);
    });
}

void OnSetLobbyOwner(const MatchmakingError* error, const LobbyMemberEvent* member) {
    Guarded([&] {
        Opening("OnSetLobbyOwner\n");
        if (Failed(error) || member == nullptr) return;
        // Written out here because the labels differ from both member helpers: "to UID" with a
        // plain "nickname".
        PrintMessage(3, "lobby = %s\n", Show(member->lobbyId).c_str());
        PrintMessage(3, "to UID = %lld\n", AsLongLong(member->uid));
        PrintMessage(3, "nickname = %s\n", Show(member->nickname).c_str());
    });
}

void OnSetLobbyData(const MatchmakingError* error, const LobbyKeyValue* keyValue) {
    Guarded([&] {
        Opening("OnSetLobbyData\n");
        if (Failed(error)) return;
        PrintKeyValue(keyValue);
    });
}

void OnGetLobbyData(const MatchmakingError* error, const LobbyMetadata* data) {
    Guarded([&] {
        Opening("OnGetLobbyData\n");
        // The same order as in OnJoinLobby: the error line first, then the null test that protects
        // the reads below.
        if (Failed(error) || data == nullptr) return;
        PrintMessage(3, "lobby = %s\n", Show(data->lobbyId).c_str());
        PrintMessage(3, "lobby config metadata ============================= \n");
        PrintMetadataEntries(data->metadata, data->metadataCount);
    });
}

void OnSetLobbyUserdata(const MatchmakingError* error, const LobbyKeyValue* keyValue) {
    Guarded([&] {
        Opening("OnSetLobbyUserdata\n");
        if (Failed(error)) return;
        PrintKeyValue(keyValue);
    });
}

void OnStartGame(const MatchmakingError* error, const LobbyGameServer* server) {
    Guarded([&] {
        Opening("OnStartGame\n");
        if (Failed(error)) return;
        PrintServer(server);
    });
}

void OnEndGame(const MatchmakingError* error, const LobbyGameServer* server) {
    Guarded([&] {
        Opening("OnEndGame\n");
        if (Failed(error)) return;
        PrintServer(server);
    });
}

void OnGetMyFriendList(const MatchmakingError* error, const FriendList* list) {
    Guarded([&] {
        Opening("OnGetMyFriendList\n");
        if (Failed(error) || list == nullptr) return;
        PrintMessage(3, "Friend count = %d\n", list->count);
        PrintMessage(3, "FriendList\n");
        // A null array skips only the loop, so the block still reaches its last closing line.
        if (list->friends != nullptr) {
            for (int32_t i = 0; i < list->count; ++i) {
                const FriendEntry& entry = list->friends[i];
                PrintMessage(3, "UID = %lld\n", AsLongLong(entry.uid));
                PrintMessage(3, "nickname = %s\n", Show(entry.nickname).c_str());
                PrintMessage(3, "profile = %s\n", Show(entry.profile).c_str());
                PrintMessage(3, "presence status = %d\n", entry.presenceStatus);
                // Friends carry no metadata block to end them, so each prints its own closing
                // line; with the one after the loop, two friends give three.
                PrintMessage(3, CLOSING_LINE);
            }
        }
        PrintMessage(3, CLOSING_LINE);
    });
}

void OnUserStatusChanged(const MatchmakingError* error, const UserStatus* status) {
    Guarded([&] {
        Opening("OnUserStatusChanged\n");
        if (Failed(error) || status == nullptr) return;
        PrintMessage(3, "UID = %lld\n", AsLongLong(status->uid));
        PrintMessage(3, "nickname = %s\n", Show(status->nickname).c_str());
        PrintMessage(3, "presence status = %d\n", status->presenceStatus);
    });
}

// Overwrites the members named here and leaves any others as they were. A new event needs a
// printer above and an assignment here. The compiler rejects a printer whose parameters do not fit
// its slot, but it cannot catch a swap between events of equal signature, such as OnKickUser and
// OnBanUser, so check that the names on both sides of each line agree.
void FillCallbackTable(MatchmakingCallbackTable& table) {
    table.OnConnect = OnConnect;
    table.OnDisconnect = OnDisconnect;
    table.OnCreateChannel = OnCreateChannel;
    table.OnDestroyChannel = OnDestroyChannel;
    table.OnJoinLobby = OnJoinLobby;
    table.OnUserJoin = OnUserJoin;
    table.OnUpdateLobbyUserdata = OnUpdateLobbyUserdata;
    table.OnUpdateLobbyData = OnUpdateLobbyData;
    table.OnLeaveLobby = OnLeaveLobby;
    table.OnUserLeave = OnUserLeave;
    table.OnSendLobbyMessage = OnSendLobbyMessage;
    table.OnRecvLobbyMessage = OnRecvLobbyMessage;
    table.OnSendLobbyBinarydata = OnSendLobbyBinarydata;
    table.OnRecvLobbyBinarydata = OnRecvLobbyBinarydata;
    table.OnSendLobbyInvitation = OnSendLobbyInvitation;
    table.OnRecvLobbyInvitation = OnRecvLobbyInvitation;
    table.OnSendRejectLobbyInvitation = OnSendRejectLobbyInvitation;
    table.OnRecvRejectLobbyInvitation = OnRecvRejectLobbyInvitation;
    table.OnRequestLobbyList = OnRequestLobbyList;
    table.OnGetLobbyUserList = OnGetLobbyUserList;
    table.OnGetLobbyBanUserList = OnGetLobbyBanUserList;
    table.OnGetMyChannelList = OnGetMyChannelList;
    table.OnKickUser = OnKickUser;
    table.OnBanUser = OnBanUser;
    table.OnUnBanUser = OnUnBanUser;
    table.OnSetLobbyOwner = OnSetLobbyOwner;
    table.OnSetLobbyData = OnSetLobbyData;
    table.OnGetLobbyData = OnGetLobbyData;
    table.OnSetLobbyUserdata = OnSetLobbyUserdata;
    table.OnStartGame = OnStartGame;
    table.OnEndGame = OnEndGame;
    table.OnGetMyFriendList = OnGetMyFriendList;
    table.OnUserStatusChanged = OnUserStatusChanged;
}

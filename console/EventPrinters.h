#pragma once
// The 33 event printers registered with the matchmaking library. They run on the pump thread inside
// OrlixPCMatchmaking_RunCallback, copy what they print from the library's records (valid only
// during the call) and keep nothing. No exception leaves them: they are called from C code.
#include <cstdint>
#include <map>
#include <string>

#include "sim/matchmaking/OrlixPCMatchmaking.h"

// The metadata ordered by key (UTF-16 units compared as unsigned numbers); the first value of a
// repeated key wins. Empty for a null array or a count of 0 or less.
std::map<std::u16string, std::u16string> MakeMetadataMap(const MetadataPair* pairs, int32_t count);

// Every slot of the table set to its printer.
void FillCallbackTable(MatchmakingCallbackTable& table);

void OnConnect(const MatchmakingError* error, const void* unused);
void OnDisconnect(const MatchmakingError* error, int32_t reason);
void OnCreateChannel(const MatchmakingError* error, const char16_t* lobbyId);
void OnDestroyChannel(const MatchmakingError* error, const char16_t* lobbyId);
void OnJoinLobby(const MatchmakingError* error, const JoinLobbyInfo* info);
void OnUserJoin(const MatchmakingError* error, const LobbyUser* user);
void OnUpdateLobbyUserdata(const MatchmakingError* error, const LobbyUser* user);
void OnUpdateLobbyData(const MatchmakingError* error, const LobbyMetadata* data);
void OnLeaveLobby(const MatchmakingError* error, const char16_t* lobbyId);
void OnUserLeave(const MatchmakingError* error, const LobbyMemberEvent* member);
void OnSendLobbyMessage(const MatchmakingError* error, const LobbyMessage* message);
void OnRecvLobbyMessage(const MatchmakingError* error, const LobbyMessage* message);
void OnSendLobbyBinarydata(const MatchmakingError* error, const LobbyBinaryData* data);
void OnRecvLobbyBinarydata(const MatchmakingError* error, const LobbyBinaryData* data);
void OnSendLobbyInvitation(const MatchmakingError* error, const LobbyInvitation* invitation);
void OnRecvLobbyInvitation(const MatchmakingError* error, const LobbyInvitation* invitation);
void OnSendRejectLobbyInvitation(const MatchmakingError* error, const LobbyMemberEvent* member);
void OnRecvRejectLobbyInvitation(const MatchmakingError* error, const LobbyMemberEvent* member);
void OnRequestLobbyList(const MatchmakingError* error, const LobbyList* list);
void OnGetLobbyUserList(const MatchmakingError* error, const LobbyUserList* list);
void OnGetLobbyBanUserList(const MatchmakingError* error, const LobbyUserList* list);
void OnGetMyChannelList(const MatchmakingError* error, const ChannelList* list);
void OnKickUser(const MatchmakingError* error, const LobbyMemberEvent* member);
void OnBanUser(const MatchmakingError* error, const LobbyMemberEvent* member);
void OnUnBanUser(const MatchmakingError* error, const LobbyMemberEvent* member);
void OnSetLobbyOwner(const MatchmakingError* error, const LobbyMemberEvent* member);
void OnSetLobbyData(const MatchmakingError* error, const LobbyKeyValue* keyValue);
void OnGetLobbyData(const MatchmakingError* error, const LobbyMetadata* data);
void OnSetLobbyUserdata(const MatchmakingError* error, const LobbyKeyValue* keyValue);
void OnStartGame(const MatchmakingError* error, const LobbyGameServer* server);
void OnEndGame(const MatchmakingError* error, const LobbyGameServer* server);
void OnGetMyFriendList(const MatchmakingError* error, const FriendList* list);
void OnUserStatusChanged(const MatchmakingError* error, const UserStatus* status);

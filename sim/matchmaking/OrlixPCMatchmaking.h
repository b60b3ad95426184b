/*
 * OrlixPCMatchmaking64: the platform's matchmaking and lobby library, C interface.
 *
 * Threads: every function may be called from any thread, also while another thread is inside
 * OrlixPCMatchmaking_RunCallback. Events are delivered only from inside
 * OrlixPCMatchmaking_RunCallback, on the calling thread, through the registered callback table.
 *
 * Ownership: texts and arrays passed in live only during the call; the library copies what it keeps.
 * Every record, array and text handed to a callback is owned by the library and valid only during
 * that callback; do not free it and keep no pointer into it.
 *
 * Text: wide texts are null-terminated UTF-16; narrow texts are null-terminated UTF-8 bytes.
 * Records are packed on 4 bytes: a pointer or 64-bit field may start at any multiple of 4.
 */
#ifndef ORLIX_PC_MATCHMAKING_H
#define ORLIX_PC_MATCHMAKING_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
typedef char16_t OrlixMMChar;
#else
#include <stdbool.h>
#include <uchar.h>
/* In C, char16_t is a typedef from uchar.h; in C++ it is a built-in type. Both are 16 bits wide
   here, so the records match in either language. */
typedef char16_t OrlixMMChar;
#endif

#if defined(ORLIX_MM_BUILDING_LIBRARY)
/* Makes the exports visible even when the library is built with hidden visibility as the default.
   Callers do not define the building macro and get an empty one. */
#define ORLIX_MM_API __attribute__((visibility("default")))
#else
#define ORLIX_MM_API
#endif

/* The version the caller passes to OrlixPCMatchmaking_Init. */
#define ORLIX_MM_INTERFACE_VERSION 2

/* Result of OrlixPCMatchmaking_GetConnectionState. */
typedef enum MatchmakingConnectionState {
    /* The values cross the interface as int32_t, so they must not be renumbered. */
    NotConnected = 0,
    Connecting = 1,
    Connected = 2
} MatchmakingConnectionState;

/* Condition of a lobby-list filter: =, !=, >, >=, <, <=. */
typedef enum LobbyFilterCondition {
    /* Passed as the int32_t condition of AddRequestLobbyListFilter. The numbers are part of the
       interface, so add new conditions at the end. */
    LobbyFilterEqual = 0,
    LobbyFilterNotEqual = 1,
    LobbyFilterGreater = 2,
    LobbyFilterGreaterOrEqual = 3,
    LobbyFilterLess = 4,
    LobbyFilterLessOrEqual = 5
} LobbyFilterCondition;

/* Second argument of OnDisconnect. */
enum DisconnectReason {
    /* Arrives as a plain integer in the callback, not inside a record. */
    DisconnectByServer = 11,          /* the error record's message says why */
    DisconnectNetworkTimeout = 12,
    DisconnectDuplicateLogin = 13
};

/* Codes of MatchmakingError (0 is success). */
enum MatchmakingErrorCode {
    /* Travels in MatchmakingError.code. Calls that return void report failure only this way, so a
       callback should look at the code before it relies on its second argument. */
    MM_OK = 0,
    MM_ERR_NOT_INITIALIZED = 1,
    MM_ERR_NOT_CONNECTED = 2,
    MM_ERR_LOBBY_NOT_FOUND = 3,
    MM_ERR_WRONG_PASSWORD = 4,
    MM_ERR_LOBBY_FULL = 5,
    MM_ERR_NOT_MEMBER = 6,
    MM_ERR_NOT_OWNER = 7,
    MM_ERR_INVALID_ARGUMENT = 8,
    MM_ERR_ALREADY_MEMBER = 9,
    MM_ERR_USER_NOT_FOUND = 10,
    MM_ERR_BANNED = 11,
    MM_ERR_NO_INVITATION = 12,
    MM_ERR_NOT_BANNED = 13,
    MM_ERR_GAME_STATE = 14,
    MM_ERR_ALREADY_CONNECTED = 15,
    MM_ERR_INJECTED = 99
};

#pragma pack(push, 4)

/* Handed to each callback as its first argument, on success too. The two 32-bit fields fill the
   first 8 bytes, so message starts at 8 and the record takes 16. */
typedef struct MatchmakingError {
    int32_t eventType;        /* slot number of the event */
    int32_t code;             /* 0: success */
    const char* message;      /* narrow text */
} MatchmakingError;

/* One entry of a metadata array. The arrays have no end marker; their length always stands in a
   count field or parameter beside the pointer. */
typedef struct MetadataPair {
    const OrlixMMChar* key;
    const OrlixMMChar* value;
} MetadataPair;

/* Packing shows at the end: metadataCount sits at 32 and the record ends at 36, where default
   8-byte alignment would pad it to 40. */
typedef struct JoinLobbyInfo {
    const OrlixMMChar* title;
    const OrlixMMChar* lobbyId;
    int32_t maxUser;
    uint8_t isPasswordProtected;
    /* Fills bytes 21 to 23 explicitly, so that metadata starts at 24 without hidden padding. */
    uint8_t reserved[3];
    const MetadataPair* metadata;
    int32_t metadataCount;
} JoinLobbyInfo;

/* Used both when a user joins and when a user's data changes; eventType or the slot tells which. */
typedef struct LobbyUser {
    const OrlixMMChar* lobbyId;
    int64_t uid;
    const OrlixMMChar* nickname;
    int32_t affiliation;      /* 1 owner, 0 member */
    /* Starts at 28, right after the 32-bit affiliation. Default alignment would move it to 32, so
       a binding in another language has to use packing of 4 as well. */
    const MetadataPair* metadata;
    int32_t metadataCount;
} LobbyUser;

/* Shared by OnUpdateLobbyData and OnGetLobbyData: a notice of changed data and the answer to a
   query have the same shape. */
typedef struct LobbyMetadata {
    const OrlixMMChar* lobbyId;
    const MetadataPair* metadata;
    int32_t metadataCount;
} LobbyMetadata;

/* Shared by the leave, reject, kick, ban, unban and owner-change events. The record does not say
   which one happened, so a handler used for several slots has to look at eventType. */
typedef struct LobbyMemberEvent {
    const OrlixMMChar* lobbyId;
    int64_t uid;
    const OrlixMMChar* nickname;
} LobbyMemberEvent;

/* One layout for both directions, with the meaning of uid depending on the slot that was called. */
typedef struct LobbyMessage {
    const OrlixMMChar* lobbyId;
    int64_t uid;              /* receiver of a sent message, sender of a received one */
    const OrlixMMChar* nickname;
    const OrlixMMChar* message;
    const OrlixMMChar* meta;
} LobbyMessage;

/* Unlike the texts, data has no terminator; dataLength is the only limit. As that field is 32 bits
   wide and starts at 32, meta follows at 36 and the record takes 44 bytes. */
typedef struct LobbyBinaryData {
    const OrlixMMChar* lobbyId;
    int64_t uid;
    const OrlixMMChar* nickname;
    const uint8_t* data;
    int32_t dataLength;
    const OrlixMMChar* meta;
} LobbyBinaryData;

/* The only event record with a password field: JoinLobbyInfo and LobbyListEntry carry just a flag
   that one is set. */
typedef struct LobbyInvitation {
    const OrlixMMChar* lobbyId;
    const OrlixMMChar* password;
    int64_t uid;
    const OrlixMMChar* nickname;
    const OrlixMMChar* message;
} LobbyInvitation;

/* Answers both SetLobbyData and SetLobbyUserdata, so the slot decides whether the pair belongs to
   the lobby or to a user. */
typedef struct LobbyKeyValue {
    const OrlixMMChar* lobbyId;
    const OrlixMMChar* key;
    const OrlixMMChar* value;
} LobbyKeyValue;

typedef struct LobbyGameServer {
    const OrlixMMChar* lobbyId;
    const OrlixMMChar* serverIp;
    int32_t serverPort;
} LobbyGameServer;

/* Element of LobbyList.entries, 48 bytes apart. A reader that steps by another size would misread
   each entry after the first. */
typedef struct LobbyListEntry {
    const OrlixMMChar* title;
    int32_t currentUserCount;
    int32_t maxUser;
    int64_t ownerUid;
    const OrlixMMChar* lobbyId;
    uint8_t isPasswordProtected;
    /* Pads the flag at 32 to a full 4 bytes, so metadata starts at 36. */
    uint8_t reserved[3];
    const MetadataPair* metadata;
    int32_t metadataCount;
} LobbyListEntry;

/* Repeats the requested offset and maxCount, so a caller that pages can match an answer to its
   request. count is the length of entries and may differ from maxCount. */
typedef struct LobbyList {
    int64_t offset;           /* as requested */
    int32_t maxCount;         /* as requested */
    /* Starts at 12, directly after the 32-bit maxCount; this is one of the pointers that lie off
       an 8-byte boundary. */
    const LobbyListEntry* entries;
    int32_t count;
} LobbyList;

/* The fields of LobbyUser without the lobby id, which the enclosing list carries once. That makes
   each entry 40 - 8 = 32 bytes. */
typedef struct LobbyUserEntry {
    int64_t uid;
    const OrlixMMChar* nickname;
    int32_t affiliation;
    const MetadataPair* metadata;
    int32_t metadataCount;
} LobbyUserEntry;

/* Used for the members of a lobby as well as for its banned users, by OnGetLobbyUserList and
   OnGetLobbyBanUserList. */
typedef struct LobbyUserList {
    const OrlixMMChar* lobbyId;
    const LobbyUserEntry* users;
    int32_t count;
} LobbyUserList;

/* An array of pointers to texts, not one joined text; count gives the number of pointers. */
typedef struct ChannelList {
    const OrlixMMChar* const* lobbyIds;
    int32_t count;
} ChannelList;

/* With 28 bytes per entry, the second friend's uid lies at offset 28, which is not a multiple of
   8. Code that reads the array through an unpacked type would get wrong values. */
typedef struct FriendEntry {
    int64_t uid;
    const OrlixMMChar* nickname;
    const OrlixMMChar* profile;
    int32_t presenceStatus;   /* 0 offline, 1 online, 2 away */
} FriendEntry;

typedef struct FriendList {
    const FriendEntry* friends;
    int32_t count;
} FriendList;

/* Tells of one user's presence, with the fields of FriendEntry except the profile. */
typedef struct UserStatus {
    int64_t uid;
    const OrlixMMChar* nickname;
    int32_t presenceStatus;
} UserStatus;

#pragma pack(pop)

#ifdef __cplusplus
/* The layouts are shared byte for byte with the library's callers. */
#include <cstddef>
/* Checks a field's offset at compile time and names it in the message, for example LobbyUser.uid.
   It is undefined again after the last check so that it does not leak into files that include this
   header. */
#define ORLIX_MM_CHECK(type, field, offset) static_assert(offsetof(type, field) == (offset), #type "." #field)
static_assert(sizeof(MatchmakingError) == 16, "MatchmakingError");
ORLIX_MM_CHECK(MatchmakingError, code, 4);
ORLIX_MM_CHECK(MatchmakingError, message, 8);
static_assert(sizeof(MetadataPair) == 16, "MetadataPair");
/* The size is checked as well as the offsets, since only the size shows padding after the last
   field. */
static_assert(sizeof(JoinLobbyInfo) == 36, "JoinLobbyInfo");
ORLIX_MM_CHECK(JoinLobbyInfo, maxUser, 16);
ORLIX_MM_CHECK(JoinLobbyInfo, isPasswordProtected, 20);
ORLIX_MM_CHECK(JoinLobbyInfo, metadata, 24);
ORLIX_MM_CHECK(JoinLobbyInfo, metadataCount, 32);
static_assert(sizeof(LobbyUser) == 40, "LobbyUser");
ORLIX_MM_CHECK(LobbyUser, uid, 8);
ORLIX_MM_CHECK(LobbyUser, nickname, 16);
ORLIX_MM_CHECK(LobbyUser, affiliation, 24);
/* Proves that packing is in force: without it the offset would be 32. */
ORLIX_MM_CHECK(LobbyUser, metadata, 28);
ORLIX_MM_CHECK(LobbyUser, metadataCount, 36);
static_assert(sizeof(LobbyMetadata) == 20, "LobbyMetadata");
ORLIX_MM_CHECK(LobbyMetadata, metadata, 8);
ORLIX_MM_CHECK(LobbyMetadata, metadataCount, 16);
static_assert(sizeof(LobbyMemberEvent) == 24, "LobbyMemberEvent");
ORLIX_MM_CHECK(LobbyMemberEvent, uid, 8);
ORLIX_MM_CHECK(LobbyMemberEvent, nickname, 16);
static_assert(sizeof(LobbyMessage) == 40, "LobbyMessage");
ORLIX_MM_CHECK(LobbyMessage, uid, 8);
ORLIX_MM_CHECK(LobbyMessage, nickname, 16);
ORLIX_MM_CHECK(LobbyMessage, message, 24);
ORLIX_MM_CHECK(LobbyMessage, meta, 32);
static_assert(sizeof(LobbyBinaryData) == 44, "LobbyBinaryData");
ORLIX_MM_CHECK(LobbyBinaryData, uid, 8);
ORLIX_MM_CHECK(LobbyBinaryData, nickname, 16);
ORLIX_MM_CHECK(LobbyBinaryData, data, 24);
ORLIX_MM_CHECK(LobbyBinaryData, dataLength, 32);
/* 32 + 4 = 36, the place right after dataLength. */
ORLIX_MM_CHECK(LobbyBinaryData, meta, 36);
static_assert(sizeof(LobbyInvitation) == 40, "LobbyInvitation");
ORLIX_MM_CHECK(LobbyInvitation, password, 8);
ORLIX_MM_CHECK(LobbyInvitation, uid, 16);
ORLIX_MM_CHECK(LobbyInvitation, nickname, 24);
ORLIX_MM_CHECK(LobbyInvitation, message, 32);
static_assert(sizeof(LobbyKeyValue) == 24, "LobbyKeyValue");
ORLIX_MM_CHECK(LobbyKeyValue, key, 8);
ORLIX_MM_CHECK(LobbyKeyValue, value, 16);
static_assert(sizeof(LobbyGameServer) == 20, "LobbyGameServer");
ORLIX_MM_CHECK(LobbyGameServer, serverIp, 8);
ORLIX_MM_CHECK(LobbyGameServer, serverPort, 16);
/* Two 32-bit counts fill bytes 8 to 15, so the 64-bit owner falls at 16 and lobbyId at 24 without
   a gap. */
static_assert(sizeof(LobbyListEntry) == 48, "LobbyListEntry");
ORLIX_MM_CHECK(LobbyListEntry, currentUserCount, 8);
ORLIX_MM_CHECK(LobbyListEntry, maxUser, 12);
ORLIX_MM_CHECK(LobbyListEntry, lobbyId, 24);
ORLIX_MM_CHECK(LobbyListEntry, isPasswordProtected, 32);
ORLIX_MM_CHECK(LobbyListEntry, metadata, 36);
ORLIX_MM_CHECK(LobbyListEntry, metadataCount, 44);
static_assert(sizeof(LobbyList) == 24, "LobbyList");
/* The 64-bit offset and the 32-bit maxCount take the first 12 bytes, so entries comes directly
   after them. */
ORLIX_MM_CHECK(LobbyList, entries, 12);
ORLIX_MM_CHECK(LobbyList, count, 20);
static_assert(sizeof(LobbyUserEntry) == 32, "LobbyUserEntry");
ORLIX_MM_CHECK(LobbyUserEntry, nickname, 8);
ORLIX_MM_CHECK(LobbyUserEntry, affiliation, 16);
ORLIX_MM_CHECK(LobbyUserEntry, metadata, 20);
ORLIX_MM_CHECK(LobbyUserEntry, metadataCount, 28);
static_assert(sizeof(LobbyUserList) == 20, "LobbyUserList");
ORLIX_MM_CHECK(LobbyUserList, users, 8);
ORLIX_MM_CHECK(LobbyUserList, count, 16);
static_assert(sizeof(ChannelList) == 12, "ChannelList");
ORLIX_MM_CHECK(ChannelList, count, 8);
/* Three 8-byte fields and one of 4 bytes make 28; default alignment would give 32 and shift each
   later friend in the array. */
static_assert(sizeof(FriendEntry) == 28, "FriendEntry");
ORLIX_MM_CHECK(FriendEntry, nickname, 8);
ORLIX_MM_CHECK(FriendEntry, profile, 16);
ORLIX_MM_CHECK(FriendEntry, presenceStatus, 24);
static_assert(sizeof(FriendList) == 12, "FriendList");
ORLIX_MM_CHECK(FriendList, count, 8);
static_assert(sizeof(UserStatus) == 20, "UserStatus");
ORLIX_MM_CHECK(UserStatus, nickname, 8);
ORLIX_MM_CHECK(UserStatus, presenceStatus, 16);
#undef ORLIX_MM_CHECK
#endif

/* The event callbacks, one slot each, in this order. A null slot drops its events. */
typedef struct MatchmakingCallbackTable {
    /* The second argument carries nothing and is there only to give this slot two arguments like
       the others. */
    void (*OnConnect)(const MatchmakingError* error, const void* unused);
    /* The one slot whose second argument is a value instead of a pointer, so the world has a
       separate emitDisconnect for it. */
    void (*OnDisconnect)(const MatchmakingError* error, int32_t reason);
    /* The second argument is the text itself, not the address of a record. The destroy and leave
       slots have the same shape. */
    void (*OnCreateChannel)(const MatchmakingError* error, const OrlixMMChar* lobbyId);
    void (*OnDestroyChannel)(const MatchmakingError* error, const OrlixMMChar* lobbyId);
    /* The answer to both ways of joining, by id or at random, so the lobby id has to be read from
       the record. */
    void (*OnJoinLobby)(const MatchmakingError* error, const JoinLobbyInfo* info);
    void (*OnUserJoin)(const MatchmakingError* error, const LobbyUser* user);
    void (*OnUpdateLobbyUserdata)(const MatchmakingError* error, const LobbyUser* user);
    void (*OnUpdateLobbyData)(const MatchmakingError* error, const LobbyMetadata* data);
    void (*OnLeaveLobby)(const MatchmakingError* error, const OrlixMMChar* lobbyId);
    void (*OnUserLeave)(const MatchmakingError* error, const LobbyMemberEvent* member);
    void (*OnSendLobbyMessage)(const MatchmakingError* error, const LobbyMessage* message);
    void (*OnRecvLobbyMessage)(const MatchmakingError* error, const LobbyMessage* message);
    void (*OnSendLobbyBinarydata)(const MatchmakingError* error, const LobbyBinaryData* data);
    void (*OnRecvLobbyBinarydata)(const MatchmakingError* error, const LobbyBinaryData* data);
    void (*OnSendLobbyInvitation)(const MatchmakingError* error, const LobbyInvitation* invitation);
    void (*OnRecvLobbyInvitation)(const MatchmakingError* error, const LobbyInvitation* invitation);
    void (*OnSendRejectLobbyInvitation)(const MatchmakingError* error, const LobbyMemberEvent* member);
    void (*OnRecvRejectLobbyInvitation)(const MatchmakingError* error, const LobbyMemberEvent* member);
    /* The entries hang below the list record, so a caller that wants to keep them must copy the
       texts and metadata too, not just the entries. */
    void (*OnRequestLobbyList)(const MatchmakingError* error, const LobbyList* list);
    void (*OnGetLobbyUserList)(const MatchmakingError* error, const LobbyUserList* list);
    void (*OnGetLobbyBanUserList)(const MatchmakingError* error, const LobbyUserList* list);
    void (*OnGetMyChannelList)(const MatchmakingError* error, const ChannelList* list);
    void (*OnKickUser)(const MatchmakingError* error, const LobbyMemberEvent* member);
    void (*OnBanUser)(const MatchmakingError* error, const LobbyMemberEvent* member);
    void (*OnUnBanUser)(const MatchmakingError* error, const LobbyMemberEvent* member);
    void (*OnSetLobbyOwner)(const MatchmakingError* error, const LobbyMemberEvent* member);
    void (*OnSetLobbyData)(const MatchmakingError* error, const LobbyKeyValue* keyValue);
    void (*OnGetLobbyData)(const MatchmakingError* error, const LobbyMetadata* data);
    void (*OnSetLobbyUserdata)(const MatchmakingError* error, const LobbyKeyValue* keyValue);
    void (*OnStartGame)(const MatchmakingError* error, const LobbyGameServer* server);
    void (*OnEndGame)(const MatchmakingError* error, const LobbyGameServer* server);
    void (*OnGetMyFriendList)(const MatchmakingError* error, const FriendList* list);
    void (*OnUserStatusChanged)(const MatchmakingError* error, const UserStatus* status);
} MatchmakingCallbackTable;

#ifdef __cplusplus
/* 33 slots of 8 bytes make 264. The check catches an added or missing slot but not two that
   changed places; the order has to be compared with the Slot enum by hand. */
static_assert(sizeof(MatchmakingCallbackTable) == 33 * 8, "MatchmakingCallbackTable");
#endif

/* Session. RegisterCallback copies the table; RunCallback may be called before Init. */
ORLIX_MM_API void OrlixPCMatchmaking_RegisterCallback(const MatchmakingCallbackTable* table);
/* Pass ORLIX_MM_INTERFACE_VERSION. False means that the version differs or a session is already
   open. */
ORLIX_MM_API bool OrlixPCMatchmaking_Init(int32_t version);
/* Called from inside a callback it does not wait for that callback, only for deliveries on other
   threads. */
ORLIX_MM_API void OrlixPCMatchmaking_UnInit(void);
/* Has to be called again and again: connecting advances and events arrive only through it. Without
   a registered table the events taken by the call are dropped. */
ORLIX_MM_API void OrlixPCMatchmaking_RunCallback(void);
ORLIX_MM_API void OrlixPCMatchmaking_Connect(const OrlixMMChar* token);
ORLIX_MM_API void OrlixPCMatchmaking_Disconnect(void);
/* The only session call besides Init that returns its result directly. */
ORLIX_MM_API int32_t OrlixPCMatchmaking_GetConnectionState(void);

/* Lobby search and membership. */
ORLIX_MM_API void OrlixPCMatchmaking_AddRequestLobbyListFilter(const OrlixMMChar* key, const OrlixMMChar* value,
                                                               int32_t condition);
/* The answer comes in OnRequestLobbyList, which repeats both numbers. */
ORLIX_MM_API void OrlixPCMatchmaking_RequestLobbyList(int64_t offset, int32_t maxCount);
ORLIX_MM_API void OrlixPCMatchmaking_CreateLobby(const OrlixMMChar* title, const OrlixMMChar* password,
                                                 int32_t maxUser);
ORLIX_MM_API void OrlixPCMatchmaking_DestroyLobby(const OrlixMMChar* lobbyId);
ORLIX_MM_API void OrlixPCMatchmaking_JoinLobby(const OrlixMMChar* lobbyId, const OrlixMMChar* password);
/* The filters have no condition field, unlike those of AddRequestLobbyListFilter. A null array or
   a negative count is taken as no filters. */
ORLIX_MM_API void OrlixPCMatchmaking_JoinRandomLobby(const MetadataPair* filters, int32_t filterCount,
                                                     int32_t maxUser);
ORLIX_MM_API void OrlixPCMatchmaking_LeaveLobby(const OrlixMMChar* lobbyId);
ORLIX_MM_API void OrlixPCMatchmaking_GetMyLobbyList(void);

/* Messages and invitations. */
ORLIX_MM_API void OrlixPCMatchmaking_SendLobbyBinarydata(const OrlixMMChar* lobbyId, const void* data,
                                                         int32_t length, const OrlixMMChar* meta);
/* Null texts are allowed and count as empty ones. */
ORLIX_MM_API void OrlixPCMatchmaking_SendLobbyMsg(const OrlixMMChar* lobbyId, const OrlixMMChar* message,
                                                  const OrlixMMChar* meta);
ORLIX_MM_API void OrlixPCMatchmaking_SendLobbyInvitation(const OrlixMMChar* lobbyId, int64_t memberNo,
                                                         const OrlixMMChar* message);
ORLIX_MM_API void OrlixPCMatchmaking_SendRejectLobbyInvitation(const OrlixMMChar* lobbyId, int64_t memberNo);

/* Lobby administration and data. */
ORLIX_MM_API void OrlixPCMatchmaking_SetLobbyOwner(const OrlixMMChar* lobbyId, int64_t memberNo);
ORLIX_MM_API void OrlixPCMatchmaking_SetLobbyData(const OrlixMMChar* lobbyId, const OrlixMMChar* key,
                                                  const OrlixMMChar* value);
ORLIX_MM_API void OrlixPCMatchmaking_GetLobbyData(const OrlixMMChar* lobbyId);
ORLIX_MM_API void OrlixPCMatchmaking_SetLobbyUserdata(const OrlixMMChar* lobbyId, const OrlixMMChar* key,
                                                      const OrlixMMChar* value);
/* The answer is a LobbyUserList, the same record type that GetLobbyBanUserList returns, but it
   comes through another slot. */
ORLIX_MM_API void OrlixPCMatchmaking_GetLobbyUserList(const OrlixMMChar* lobbyId);
ORLIX_MM_API void OrlixPCMatchmaking_StartGame(const OrlixMMChar* lobbyId, const OrlixMMChar* serverIp,
                                               int32_t serverPort);
ORLIX_MM_API void OrlixPCMatchmaking_EndGame(const OrlixMMChar* lobbyId, const OrlixMMChar* serverIp,
                                             int32_t serverPort);
ORLIX_MM_API void OrlixPCMatchmaking_KickUser(const OrlixMMChar* lobbyId, int64_t memberNo);
ORLIX_MM_API void OrlixPCMatchmaking_BanUser(const OrlixMMChar* lobbyId, int64_t memberNo);
ORLIX_MM_API void OrlixPCMatchmaking_UnBanUser(const OrlixMMChar* lobbyId, int64_t memberNo);
ORLIX_MM_API void OrlixPCMatchmaking_GetLobbyBanUserList(const OrlixMMChar* lobbyId);
ORLIX_MM_API void OrlixPCMatchmaking_GetMyFriendList(void);

#ifdef __cplusplus
}
#endif

#endif /* ORLIX_PC_MATCHMAKING_H */

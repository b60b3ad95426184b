/*
 * Test control of the stand-in matchmaking library (not part of the real library's interface).
 *
 * Settings read from the environment by OrlixPCMatchmakingSim_Reset and by every
 * OrlixPCMatchmaking_Init (the trace file also on the first call of the process):
 *   ORLIX_MM_TRACE          file to which every call is appended as one line, e.g.
 *                           CreateLobby("Room", "", 32); RunCallback() is traced once per session
 *   ORLIX_MM_CONNECT_DELAY  pump turns (RunCallback calls) before a connect completes; default 0
 *   ORLIX_MM_DROP_AFTER     <turns>[:<reason>]: the server drops the connection after that many pump
 *                           turns connected, with that DisconnectReason (default 12)
 *   ORLIX_MM_FAIL_EVENTS    comma-separated event names (OnConnect, OnUserStatusChanged, ...) that are
 *                           delivered with code 99 "injected failure"
 *   ORLIX_MM_INVITE_AFTER   <turns>: that many pump turns after each connect (0: with OnConnect), Bob
 *                           invites the user to lobby-2 (OnRecvLobbyInvitation) unless the user is in
 *                           it; without it no peer sends an invitation that was not asked for
 */
#ifndef ORLIX_PC_MATCHMAKING_SIM_H
#define ORLIX_PC_MATCHMAKING_SIM_H

#include "sim/matchmaking/OrlixPCMatchmaking.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Back to the state of a freshly loaded library: no table, not initialised, no queued events. */
ORLIX_MM_API void OrlixPCMatchmakingSim_Reset(void);

/* Events queued and not yet delivered. */
ORLIX_MM_API int32_t OrlixPCMatchmakingSim_PendingEvents(void);

#ifdef __cplusplus
}
#endif

#endif /* ORLIX_PC_MATCHMAKING_SIM_H */

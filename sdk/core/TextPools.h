#pragma once
// The process-wide pools behind every text an export hands to the game outside a callback (trace
// hint, add-in registration, translations). An entry is never removed or moved, so a pointer stays
// valid until the process ends, and equal texts always give the same pointer. The game may call the
// exports from more than one thread: both pools take a lock of their own.
#include <string>

#include "OrlixPCSDK.h"

namespace sdk {

// The pooled copy of text. Never null.
const char* internText(const std::string& text);
// The pooled copy of a wide text. Never null.
const wchar_t* internWideText(const std::wstring& text);

// The pooled empty text, for answers that carry no text (never null; the same pointer as the pooled
// copy of an empty text).
const char* emptyText() noexcept;
const wchar_t* emptyWideText() noexcept;

// The answer of an add-in registration that registered nothing: every text the pooled empty text,
// member number 0.
OrlixPCAddInResult emptyAddInResult() noexcept;

}  // namespace sdk

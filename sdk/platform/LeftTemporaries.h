#pragma once
// The temporaries that the safe writes (SafeFile.h) make beside a file and then rename: their names, made
// and recognised here alone, and the removal of those that a write killed mid-way (a file-size limit, a
// crash, a power cut) left behind, which no one else would ever remove.
#include <chrono>
#include <cstddef>
#include <string>

namespace sdk::platform {

// A temporary older than this is one a killed write left; a younger one may be a write going on in
// another process.
inline constexpr std::chrono::seconds kLeftTemporaryAge{60};

// A new name for a temporary of the file named base: a dot (tools that take up every "<base>*" of the
// folder never see it), base, a dot, twelve characters no one outside the process can guess (letters,
// digits, '-' and '_': a name planted in advance is met by O_EXCL), ".tmp".
std::string temporaryNameOf(const std::string& base);

// True when entry is exactly a name that temporaryNameOf makes for base.
bool isTemporaryOf(const std::string& entry, const std::string& base) noexcept;

// Removes from folder the temporaries of base that are regular files of the process's effective user and
// were last changed more than olderThan ago (a younger one may be a write going on in another process).
// Whatever else stands at such a name (a link, a FIFO, a folder, another user's file) stays, and no link
// is followed. Answers how many were removed. Never throws.
std::size_t removeLeftTemporaries(const std::string& folder, const std::string& base,
                                  std::chrono::seconds olderThan) noexcept;

// The same for the temporaries of every file whose name begins with basePrefix (files that each get a
// name of their own, such as one per report).
std::size_t removeLeftTemporariesOfPrefix(const std::string& folder, const std::string& basePrefix,
                                          std::chrono::seconds olderThan) noexcept;

}  // namespace sdk::platform

#pragma once
// What a write through replaceFile (SafeFile.h) leaves behind when it is killed mid-way (a file-size limit,
// a crash, a power cut): its temporary, ".<name>.<twelve characters>.tmp" beside the file <name>, which no
// one else would ever remove.
#include <chrono>
#include <cstddef>
#include <string>

namespace sdk::platform {

// True when entry is exactly the name of a temporary of the file named base: a dot, base, a dot, twelve
// characters of replaceFile's alphabet (letters, digits, '-' and '_'), ".tmp".
bool isTemporaryOf(const std::string& entry, const std::string& base) noexcept;

// Removes from folder the temporaries of base that are regular files of the process's effective user and
// were last changed more than olderThan ago (a younger one may be a write going on in another process).
// Whatever else stands at such a name (a link, a FIFO, a folder, another user's file) stays, and no link
// is followed. Answers how many were removed. Never throws.
std::size_t removeLeftTemporaries(const std::string& folder, const std::string& base,
                                  std::chrono::seconds olderThan) noexcept;

}  // namespace sdk::platform

/*
 * Makes and recognises names of one fixed layout, and sweeps a folder for old files that bear
 * them. The maker and the recogniser share the length and alphabet constants, so a change to the
 * layout must reach both. The two public removals differ only in the name test they hand to one
 * shared loop. That loop checks type, owner and age after the name, and unlinks last.
 */
#include "sdk/platform/LeftTemporaries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace sdk::platform {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::size_t kSuffixLength = 12;
constexpr char kEnd[] = ".tmp";
constexpr std::size_t kEndLength = sizeof kEnd - 1;

// Sixty-four characters: a random byte's low six bits pick one.
static_assert(sizeof kAlphabet - 1 == 64);

// The length leaves out the array's closing null, which memchr would otherwise accept as a valid
// character.
bool inAlphabet(char c) noexcept {
    return std::memchr(kAlphabet, c, sizeof kAlphabet - 1) != nullptr;
}

std::string randomSuffix() {
    unsigned char bytes[kSuffixLength];
    // GRND_NONBLOCK makes the call fail rather than wait; a failed or short answer has every byte
    // filled again below.
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        // Only while the kernel's pool is not yet ready at boot: a mix of clock, process and counter.
        static std::atomic<std::uint64_t> counter{0};
        // The counter gives two calls at the same clock reading different starting values.
        std::uint64_t x =
            static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
            (static_cast<std::uint64_t>(::getpid()) << 40) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
        for (auto& byte : bytes) {
            x ^= x >> 31;
            x *= 0xBF58476D1CE4E5B9ull;
            byte = static_cast<unsigned char>(x >> 56);
        }
    }
    std::string suffix;
    // 256 is a multiple of 64, so the mask favours no character: byte 200 gives index 8, 'I'.
    for (const unsigned char byte : bytes) suffix += kAlphabet[byte & 63];
    return suffix;
}

}  // namespace

std::string temporaryNameOf(const std::string& base) {
    return "." + base + "." + randomSuffix() + kEnd;
}

bool isTemporaryOf(const std::string& entry, const std::string& base) noexcept {
    // The exact length keeps every index below in range: a five-character base needs 1 + 5 + 1 +
    // 12 + 4 = 23.
    if (base.empty() || entry.size() != 1 + base.size() + 1 + kSuffixLength + kEndLength) return false;
    if (entry[0] != '.' || entry.compare(1, base.size(), base) != 0 || entry[1 + base.size()] != '.')
        return false;
    const std::size_t suffix = 2 + base.size();
    for (std::size_t i = suffix; i < suffix + kSuffixLength; ++i) {
        if (!inAlphabet(entry[i])) return false;
    }
    return entry.compare(suffix + kSuffixLength, kEndLength, kEnd) == 0;
}

namespace {

// The base of the temporary named entry (temporaryNameOf), empty when entry is none.
std::string baseOfTemporary(const std::string& entry) {
    // These 18 characters surround the base; a longer entry keeps the subtraction below from
    // wrapping. The base may hold dots itself, since its length alone places it.
    constexpr std::size_t around = 1 + 1 + kSuffixLength + kEndLength;
    if (entry.size() <= around) return {};
    const std::string base = entry.substr(1, entry.size() - around);
    return isTemporaryOf(entry, base) ? base : std::string();
}

template <class IsBase>
std::size_t removeLeft(const std::string& folder, const IsBase& isBase,
                       std::chrono::seconds olderThan) noexcept {
    if (folder.empty() || folder.find('\0') != std::string::npos) return 0;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return 0;
    // On success the stream owns fd, which still serves the calls relative to the open folder.
    DIR* const dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return 0;
    }
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const uid_t self = ::geteuid();
    std::size_t removed = 0;
    try {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (!isBase(name)) continue;
            struct stat info {};
            // An entry renamed or removed since it was read fails here and is passed over; a link
            // is judged as itself.
            if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (!S_ISREG(info.st_mode) || info.st_uid != self) continue;
            // Compared in whole seconds: at 1000 with an age of 60, a file changed at 940 goes and
            // one at 941 stays.
            if (info.st_mtim.tv_sec > now.tv_sec - olderThan.count()) continue;
            // unlinkat removes the name itself: were a link put there since, its target would stay.
            if (::unlinkat(fd, name.c_str(), 0) == 0) ++removed;
        }
    } catch (...) {
        // Out of memory for a name: what was removed so far stays removed.
    }
    ::closedir(dir);  // closes fd as well
    return removed;
}

}  // namespace

std::size_t removeLeftTemporaries(const std::string& folder, const std::string& base,
                                  std::chrono::seconds olderThan) noexcept {
    return removeLeft(
        folder, [&](const std::string& entry) { return isTemporaryOf(entry, base); }, olderThan);
}

std::size_t removeLeftTemporariesOfPrefix(const std::string& folder, const std::string& basePrefix,
                                          std::chrono::seconds olderThan) noexcept {
    // An empty prefix would match every entry, even one that is no temporary, whose base comes
    // back empty.
    if (basePrefix.empty()) return 0;
    return removeLeft(
        folder,
        [&](const std::string& entry) {
            return baseOfTemporary(entry).compare(0, basePrefix.size(), basePrefix) == 0;
        },
        olderThan);
}

}  // namespace sdk::platform

#include "sdk/platform/LeftTemporaries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace sdk::platform {
namespace {

constexpr std::size_t kSuffixLength = 12;

bool inAlphabet(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

bool isTemporaryOf(const std::string& entry, const std::string& base) noexcept {
    static constexpr char kEnd[] = ".tmp";
    constexpr std::size_t kEndLength = sizeof kEnd - 1;
    if (base.empty() || entry.size() != 1 + base.size() + 1 + kSuffixLength + kEndLength) return false;
    if (entry[0] != '.' || entry.compare(1, base.size(), base) != 0 || entry[1 + base.size()] != '.')
        return false;
    const std::size_t suffix = 2 + base.size();
    for (std::size_t i = suffix; i < suffix + kSuffixLength; ++i) {
        if (!inAlphabet(entry[i])) return false;
    }
    return entry.compare(suffix + kSuffixLength, kEndLength, kEnd) == 0;
}

std::size_t removeLeftTemporaries(const std::string& folder, const std::string& base,
                                  std::chrono::seconds olderThan) noexcept {
    if (folder.empty() || folder.find('\0') != std::string::npos) return 0;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return 0;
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
            if (!isTemporaryOf(name, base)) continue;
            struct stat info {};
            if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (!S_ISREG(info.st_mode) || info.st_uid != self) continue;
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

}  // namespace sdk::platform

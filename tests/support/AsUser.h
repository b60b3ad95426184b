#pragma once
// A test run as root acting as a player who is not: for the scope, the process's effective user and group
// and its supplementary groups are another user's, so that root's folders are someone else's to it. glibc
// changes them for every thread of the process: only for tests whose other threads touch no file meanwhile.
#include <grp.h>
#include <sys/types.h>
#include <unistd.h>

#include <vector>

namespace orlix::test {

class AsUser {
  public:
    AsUser(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) : savedGid_(::getegid()) {
        const int count = ::getgroups(0, nullptr);
        if (count > 0) {
            savedGroups_.resize(static_cast<std::size_t>(count));
            savedGroups_.resize(static_cast<std::size_t>(::getgroups(count, savedGroups_.data())));
        }
        // The groups first: only root may change them, and once the user is another one it no longer is.
        ok_ = ::geteuid() == 0 && ::setgroups(groups.size(), groups.data()) == 0 && ::setegid(gid) == 0 &&
              ::seteuid(uid) == 0;
    }
    ~AsUser() {
        // Root again first, then root's group and groups back. Nothing to do where they never changed.
        if (::seteuid(0) == 0) {
            (void)::setegid(savedGid_);
            (void)::setgroups(savedGroups_.size(), savedGroups_.data());
        }
    }
    AsUser(const AsUser&) = delete;
    AsUser& operator=(const AsUser&) = delete;

    // Whether the process acts as that user now (false when it is not root).
    bool ok() const { return ok_; }

  private:
    gid_t savedGid_;
    std::vector<gid_t> savedGroups_;
    bool ok_ = false;
};

}  // namespace orlix::test

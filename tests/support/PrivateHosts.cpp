#include "support/PrivateHosts.h"

#include <fcntl.h>
#include <netdb.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace orlix::test {

std::string usePrivateHostsFile(const std::string& text) {
    std::size_t threads = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
        ++threads;
    }
    if (threads != 1) return "the process already runs " + std::to_string(threads) + " threads";
    if (::unshare(CLONE_NEWNS) != 0) {
        return std::string("no private mount namespace (needs root): unshare: ") + std::strerror(errno);
    }
    // Mounts made from here on stay in this namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("cannot make the mounts private: ") + std::strerror(errno);
    }
    char path[] = "/tmp/orlix-hosts-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return std::string("mkstemp: ") + std::strerror(errno);
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::fchmod(fd, 0644);
    ::close(fd);
    std::string problem;
    if (!written) {
        problem = "cannot write the hosts file";
    } else if (::mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
        problem = std::string("cannot bind a hosts file over /etc/hosts: ") + std::strerror(errno);
    }
    // The bound file stays reachable through /etc/hosts.
    ::unlink(path);
    return problem;
}

int firstAddressFamily(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || !found) return AF_UNSPEC;
    const int family = found->ai_family;
    ::freeaddrinfo(found);
    return family;
}

}  // namespace orlix::test

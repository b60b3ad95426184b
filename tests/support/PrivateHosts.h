#pragma once
// Names resolved (and, for a full disk, a folder mounted) as a test needs them, without touching the
// machine: the process moves into a mount namespace of its own (and, for a dead name server, a network
// namespace of its own) and files of the test's are bound over /etc/hosts and the resolver's
// configuration there. Needs root (or
// CAP_SYS_ADMIN); run it in a child process (see ScenarioChild.h), first thing, while the process
// still has a single thread: a namespace change covers only the calling thread, and the threads it
// starts afterwards.
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

namespace orlix::test {

// A fresh Debian root's hosts file: localhost names both loopback addresses, and glibc answers ::1
// first. A service listening on 127.0.0.1 only is then refused at the first address.
inline constexpr const char* kIpv6FirstHosts =
    "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n";

// Binds a file holding text over /etc/hosts in a private mount namespace. Answers why that could
// not be done (for a skip), or an empty text.
std::string usePrivateHostsFile(const std::string& text);

// A full disk where a test needs one: mounts a tmpfs of `bytes` over the folder at (which must exist) in
// a private mount namespace, under the same conditions. Answers why that could not be done, or an empty
// text.
std::string usePrivateTmpfs(const std::string& at, std::size_t bytes);

// The address family of the first address getaddrinfo answers for the name (AF_INET, AF_INET6), or
// AF_UNSPEC when it answers none.
int firstAddressFamily(const std::string& name);

// A name server that never answers: the process moves into private mount and network namespaces
// (only loopback, brought up), a UDP socket bound to 127.0.0.1:53 reads every query and answers none,
// and files are bound over /etc/resolv.conf (that name server, "options timeout:5 attempts:2": a
// lookup gives up after 10 s), /etc/hosts (only the names given) and the hosts line of
// /etc/nsswitch.conf (the hosts file, then the name server, nothing else). Nothing can leave the
// machine: the namespace has no other network. Construct it first thing in the child, and start the
// simulated platform after it, inside the namespace.
//
// One name may be given that the server does answer, at once, as not existing (NXDOMAIN), with the
// names made of it and a search domain: the queries for it are counted.
class DeadNameServer {
  public:
    // localhost on 127.0.0.1 only: the name the test certificates carry.
    static constexpr const char* kLocalhostOnly = "127.0.0.1\tlocalhost\n";

    explicit DeadNameServer(const std::string& hostsText = kLocalhostOnly, std::string unknownName = {});
    ~DeadNameServer();
    DeadNameServer(const DeadNameServer&) = delete;
    DeadNameServer& operator=(const DeadNameServer&) = delete;

    // Why the set-up could not be done (for a skip); empty when it was.
    const std::string& problem() const { return problem_; }
    // Queries that reached the name server so far.
    std::size_t queries() const { return queries_.load(); }
    // Queries for the unknown name: all of them, and those for its IPv4 addresses (one per lookup
    // of it: a lookup asks for both families at once).
    std::size_t unknownNameQueries() const { return unknownQueries_.load(); }
    std::size_t unknownNameLookups() const { return unknownLookups_.load(); }

  private:
    std::string setUp(const std::string& hostsText);
    void run();
    void answer(const unsigned char* query, std::size_t size, const sockaddr_storage& from,
                socklen_t fromSize);

    std::string problem_;
    const std::string unknownName_;
    int socket_ = -1;
    int wakeFds_[2] = {-1, -1};
    std::atomic<std::size_t> queries_{0};
    std::atomic<std::size_t> unknownQueries_{0};
    std::atomic<std::size_t> unknownLookups_{0};
    std::thread thread_;
};

}  // namespace orlix::test

#pragma once
// Names resolved as a test needs them, without touching the machine: the process moves into a mount
// namespace of its own and a hosts file of the test's is bound over /etc/hosts there. Needs root
// (or CAP_SYS_ADMIN); run it in a child process (see ScenarioChild.h), first thing, while the
// process still has a single thread: a namespace change covers only the calling thread, and the
// threads it starts afterwards.
#include <string>

namespace orlix::test {

// A fresh Debian root's hosts file: localhost names both loopback addresses, and glibc answers ::1
// first. A service listening on 127.0.0.1 only is then refused at the first address.
inline constexpr const char* kIpv6FirstHosts = "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n";

// Binds a file holding text over /etc/hosts in a private mount namespace. Answers why that could
// not be done (for a skip), or an empty text.
std::string usePrivateHostsFile(const std::string& text);

// The address family of the first address getaddrinfo answers for the name (AF_INET, AF_INET6), or
// AF_UNSPEC when it answers none.
int firstAddressFamily(const std::string& name);

}  // namespace orlix::test

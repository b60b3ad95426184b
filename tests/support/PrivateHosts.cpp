/*
 * Gives the calling process its own view of name resolution, or a small tmpfs, by unsharing
 * namespaces and mounting over system paths there. The usePrivate functions and DeadNameServer all
 * start in enterPrivateNamespaces, which demands a single thread, and report trouble as text, an
 * empty string meaning success. DeadNameServer adds a network namespace with a UDP socket on port
 * 53. Its thread starts only once the whole set-up succeeded, then reads queries, counts them and
 * hands them to answer. The destructor wakes that thread through a pipe and joins it before
 * closing the descriptors.
 */
#include "support/PrivateHosts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>

#include "support/ProcessCensus.h"

namespace orlix::test {
namespace {

// Reads errno, so call it before anything else that may set errno.
std::string failed(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Moves this single-threaded process into namespaces of its own (CLONE_NEWNS and the others given)
// whose mounts stay there.
std::string enterPrivateNamespaces(int alsoNew, const char* needs) {
    // A count of 0, which threadCount gives when the task list cannot be read, is refused as well.
    if (const std::size_t threads = threadCount(); threads != 1) {
        return "the process already runs " + std::to_string(threads) + " threads";
    }
    if (::unshare(CLONE_NEWNS | alsoNew) != 0)
        return failed(std::string("no private ") + needs + " (needs root): unshare");
    // Where the root mount is shared, mounts made in the new namespace would propagate back to the
    // machine's own. MS_REC extends the change to every mount below the root.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failed("cannot make the mounts private");
    return {};
}

// Writes text to a file of its own and binds it over target (which must exist).
std::string bindFileOver(const std::string& target, const std::string& text) {
    // mkstemp fills in the X's in place, so this has to be a writable array. It creates the file
    // with mode 0600, which the fchmod below widens so that other users can read the names too.
    char path[] = "/tmp/orlix-names-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return failed("mkstemp");
    // A short write counts as a failure, so a truncated file is not bound. It need not set errno,
    // which is why its message carries no error text.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::fchmod(fd, 0644);
    ::close(fd);
    std::string problem;
    if (!written) {
        problem = "cannot write the file to bind over " + target;
    } else if (::mount(path, target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        // The message is built here, before unlink can change errno.
        problem = failed("cannot bind a file over " + target);
    }
    // The bound file stays reachable through the target.
    ::unlink(path);
    return problem;
}

std::string bringLoopbackUp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failed("socket");
    ifreq request{};
    // The zeroed request and the limit of IFNAMSIZ - 1 keep the name terminated.
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    std::string problem;
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        problem = failed("cannot read the loopback's flags");
    } else {
        // SIOCSIFFLAGS replaces the whole flag word, hence the read before it: the other flags
        // keep their values.
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) problem = failed("cannot bring the loopback up");
    }
    ::close(fd);
    return problem;
}

// The machine's name-service switch, with host names looked up in the hosts file and then in DNS:
// no other source (mDNS, the machine's own name) answers first.
std::string filesThenDns() {
    // If the file cannot be opened the loop does nothing, and the result is the hosts line alone.
    std::ifstream in("/etc/nsswitch.conf");
    std::string text;
    for (std::string line; std::getline(in, line);) {
        // "passwd: files" is kept, "hosts: files mdns4_minimal dns" is dropped in favour of the
        // line added at the end.
        if (line.rfind("hosts:", 0) != 0) text += line + "\n";
    }
    return text + "hosts: files dns\n";
}

}  // namespace

std::string usePrivateHostsFile(const std::string& text) {
    if (std::string problem = enterPrivateNamespaces(0, "mount namespace"); !problem.empty()) return problem;
    return bindFileOver("/etc/hosts", text);
}

std::string usePrivateTmpfs(const std::string& at, std::size_t bytes) {
    if (std::string problem = enterPrivateNamespaces(0, "mount namespace"); !problem.empty()) return problem;
    // 1048576 bytes give "size=1048576,mode=0700"; the kernel rounds the size up to whole pages.
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0)
        return failed("cannot mount a tmpfs on " + at);
    return {};
}

int firstAddressFamily(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // With a socket type given, each address is listed once instead of once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || !found) return AF_UNSPEC;
    const int family = found->ai_family;
    ::freeaddrinfo(found);
    return family;
}

// The thread comes last: setUp refuses a process with a second thread, and a new thread inherits
// the namespaces its creator is in by then. Give unknownName in lower case, as answer compares it
// with a name folded to lower case.
DeadNameServer::DeadNameServer(const std::string& hostsText, std::string unknownName)
    : unknownName_(std::move(unknownName)) {
    problem_ = setUp(hostsText);
    if (problem_.empty()) thread_ = std::thread([this] { run(); });
}

// After a failed set-up there is no thread to stop, but descriptors opened before the failure are
// still closed; those never opened are -1.
DeadNameServer::~DeadNameServer() {
    if (thread_.joinable()) {
        char c = 0;
        (void)!::write(wakeFds_[1], &c, 1);
        thread_.join();
    }
    for (int fd : {socket_, wakeFds_[0], wakeFds_[1]}) {
        if (fd >= 0) ::close(fd);
    }
}

std::string DeadNameServer::setUp(const std::string& hostsText) {
    if (std::string problem = enterPrivateNamespaces(CLONE_NEWNET, "mount and network namespaces");
        !problem.empty()) {
        return problem;
    }
    if (std::string problem = bringLoopbackUp(); !problem.empty()) return problem;
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0) return failed("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port belongs to the new network namespace, so a resolver already listening on the
    // machine does not collide with it.
    address.sin_port = htons(53);
    // Bound before any lookup: without it a query is refused at once instead of waiting.
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return failed("cannot bind 127.0.0.1:53");
    }
    if (::pipe2(wakeFds_, O_CLOEXEC) != 0) return failed("pipe2");
    // filesThenDns runs while this array is built, so it reads the machine's nsswitch.conf before
    // the loop binds over it.
    const std::pair<const char*, std::string> files[] = {
        {"/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n"},
        {"/etc/hosts", hostsText},
        {"/etc/nsswitch.conf", filesThenDns()},
    };
    for (const auto& [target, text] : files) {
        if (std::string problem = bindFileOver(target, text); !problem.empty()) return problem;
    }
    return {};
}

void DeadNameServer::run() {
    for (;;) {
        pollfd fds[] = {{wakeFds_[0], POLLIN, 0}, {socket_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // Checked ahead of the socket, so that waiting queries cannot delay the destructor.
        if (fds[0].revents) return;
        unsigned char query[1500];
        sockaddr_storage from{};
        socklen_t fromSize = sizeof from;
        // poll can report a datagram that is then discarded. A blocking read would hang there,
        // deaf to the wake pipe.
        const ssize_t size = ::recvfrom(socket_, query, sizeof query, MSG_DONTWAIT,
                                        reinterpret_cast<sockaddr*>(&from), &fromSize);
        if (size <= 0) continue;
        queries_.fetch_add(1);
        answer(query, static_cast<std::size_t>(size), from, fromSize);
    }
}

// A query for the unknown name (or a name made of it and a search domain) is answered NXDOMAIN; any
// other stays unanswered.
void DeadNameServer::answer(const unsigned char* query, std::size_t size, const sockaddr_storage& from,
                            socklen_t fromSize) {
    constexpr std::size_t kHeader = 12;
    // The shortest question takes 5 bytes: the root label, two for the type and two for the class.
    if (unknownName_.empty() || size < kHeader + 5) return;
    // The question: the name as labels, then its type and class.
    std::string name;
    std::size_t at = kHeader;
    while (at < size && query[at] != 0) {
        const std::size_t length = query[at];
        // A length above 63 is not a plain label (compression pointers start there), and the
        // second test keeps the reads below inside the datagram.
        if (length > 63 || at + 1 + length > size) return;
        if (!name.empty()) name += '.';
        for (std::size_t i = 0; i < length; ++i) {
            const char c = static_cast<char>(query[at + 1 + i]);
            // DNS names compare without regard to case, and a resolver may send any mix.
            name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        at += 1 + length;
    }
    // For "ab.c" the labels take bytes 12 to 16, at is 17 and the question ends at 22. If the loop
    // ran out of bytes before a root label, at equals size and the next check rejects the query.
    const std::size_t questionEnd = at + 5;  // the root label, type and class
    if (questionEnd > size) return;
    // For "nohost.test" the name "nohost.test.lan" matches too, while "nohost.testing" does not,
    // because the prefix includes the dot.
    if (name != unknownName_ && name.rfind(unknownName_ + ".", 0) != 0) return;
    unknownQueries_.fetch_add(1);
    const unsigned type = (static_cast<unsigned>(query[at + 1]) << 8) | query[at + 2];
    // Type 1 is an A query; the AAAA query of the same lookup counts only in unknownQueries_.
    if (type == 1) unknownLookups_.fetch_add(1);
    // Copying the query up to the end of its question keeps the ID and name by which the resolver
    // matches the reply, and cuts off additional records such as EDNS options.
    std::string reply(reinterpret_cast<const char*>(query), questionEnd);
    // A response (QR), the query's opcode and recursion flag, recursion available, NXDOMAIN; the
    // question alone follows.
    reply[2] = static_cast<char>(0x80 | (query[2] & 0x79));
    reply[3] = static_cast<char>(0x80 | 0x03);
    // One question and no other records, as big-endian 16-bit counts. The query's own counts may
    // announce an additional record that was cut off above.
    const unsigned char counts[8] = {0, 1, 0, 0, 0, 0, 0, 0};
    reply.replace(4, 8, reinterpret_cast<const char*>(counts), 8);
    (void)::sendto(socket_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from),
                   fromSize);
}

}  // namespace orlix::test

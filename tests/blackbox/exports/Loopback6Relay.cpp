/*
 * Accepts connections on a free port of ::1 and passes their bytes to and from a port on
 * 127.0.0.1. The constructor opens the listener and a wake pipe, then starts one thread; if any of
 * that setup fails, it records the reason and starts none. The thread sits in run(), which polls
 * the pipe, the listener and both ends of every connection. The destructor writes to the pipe,
 * waits for the thread and only then closes the descriptors.
 */
#include "Loopback6Relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace exports_test {
namespace {

// The two ends of one relayed connection.
struct Pair {
    // run() owns both descriptors of a pair and closes them together.
    int client;
    int server;
};

int connectToTarget(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Moves what from holds to to; false once either end is done.
bool forward(int from, int to) {
    // One read per call; whatever is left keeps the socket readable, so the next poll reports it
    // again and other connections get their turn.
    char buffer[16384];
    const ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    for (ssize_t sent = 0; sent < got;) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the process.
        const ssize_t n = ::send(to, buffer + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += n;
    }
    return true;
}

}  // namespace

Loopback6Relay::Loopback6Relay(int targetPort) : targetPort_(targetPort) {
    listenFd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    // The port stays 0, so the system picks a free one; getsockname then writes it into addr.
    addr.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof addr;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0 ||
        ::listen(listenFd_, 16) != 0) {
        // The text is built before close, which may overwrite errno.
        problem_ = std::string("cannot listen on [::1]: ") + std::strerror(errno);
        if (listenFd_ >= 0) ::close(listenFd_);
        listenFd_ = -1;
        return;
    }
    if (::pipe2(wakeFds_, O_CLOEXEC) != 0) {
        problem_ = std::string("pipe failed: ") + std::strerror(errno);
        ::close(listenFd_);
        listenFd_ = -1;
        return;
    }
    port_ = ntohs(addr.sin6_port);
    // Started last, when everything run() reads has been set.
    thread_ = std::thread([this] { run(); });
}

Loopback6Relay::~Loopback6Relay() {
    // No thread means the constructor gave up and has already closed what it opened.
    if (!thread_.joinable()) return;
    const char c = 0;
    (void)!::write(wakeFds_[1], &c, 1);
    // Joined before the descriptors close, so the thread never polls a number that has been closed
    // or reused.
    thread_.join();
    ::close(listenFd_);
    ::close(wakeFds_[0]);
    ::close(wakeFds_[1]);
}

void Loopback6Relay::run() noexcept {
    std::vector<Pair> pairs;
    try {
        for (;;) {
            // Entry 0 is the wake pipe, entry 1 the listener, and pair i takes entries 2 + 2i and
            // 3 + 2i: pair 1 has 4 and 5.
            std::vector<pollfd> watched = {{wakeFds_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
            for (const Pair& p : pairs) {
                watched.push_back({p.client, POLLIN, 0});
                watched.push_back({p.server, POLLIN, 0});
            }
            if (::poll(watched.data(), watched.size(), -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (watched[0].revents != 0) break;
            std::vector<Pair> kept;
            for (std::size_t i = 0; i < pairs.size(); ++i) {
                const Pair p = pairs[i];
                bool open = true;
                // Any event counts, hang-ups and errors included, because recv then reports the
                // end.
                if (watched[2 + 2 * i].revents != 0) open = forward(p.client, p.server);
                if (open && watched[3 + 2 * i].revents != 0) open = forward(p.server, p.client);
                if (open) {
                    kept.push_back(p);
                } else {
                    ::close(p.client);
                    ::close(p.server);
                }
            }
            pairs.swap(kept);
            // New pairs join only after the loop above, since they have no entry in watched yet.
            if (watched[1].revents != 0) {
                const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) {
                    connections_.fetch_add(1);
                    const int server = connectToTarget(targetPort_);
                    if (server >= 0) {
                        pairs.push_back({client, server});
                    } else {
                        ::close(client);
                    }
                }
            }
        }
    } catch (...) {
    }
    // Reached on a normal stop and after an exception alike.
    for (const Pair& p : pairs) {
        ::close(p.client);
        ::close(p.server);
    }
}

}  // namespace exports_test

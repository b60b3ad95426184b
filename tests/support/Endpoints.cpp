/*
 * Opens loopback sockets on ports the kernel picks and, for the two endpoints that accept
 * connections, serves all clients from one background thread running a poll loop. Each loop
 * rebuilds its descriptor list every round, with the listening socket and control pipes in fixed
 * leading slots and the clients after them. The constructors open every descriptor before starting
 * the thread, and the destructors wake and join it before closing them. Tests read the results
 * from their own threads, through atomic counters or, for the recorded targets, under a mutex.
 */
#include "support/Endpoints.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>
#include <vector>

namespace orlix::test {
namespace {

// Binding to port 0 lets the kernel choose a free port, and getsockname reads the choice back into
// port. The caller owns the returned descriptor, which is not listening yet.
int bindLoopback(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("bind on 127.0.0.1 failed");
    }
    port = ntohs(addr.sin_port);
    return fd;
}

int listenLoopback(int& port, int wakeFds[2], const char* who) {
    const int fd = bindLoopback(port);
    if (::listen(fd, 64) != 0 || ::pipe2(wakeFds, O_CLOEXEC) != 0) {
        ::close(fd);
        throw std::runtime_error(std::string(who) + ": listen failed");
    }
    return fd;
}

// The byte in the pipe makes a poll without timeout return, and run() then leaves its loop.
// Closing comes after the join, since the thread would otherwise poll descriptors that are closed
// or whose numbers have been reused.
void stopLoopback(std::thread& thread, int listenFd, int wakeFds[2]) {
    char c = 0;
    (void)!::write(wakeFds[1], &c, 1);
    thread.join();
    ::close(listenFd);
    ::close(wakeFds[0]);
    ::close(wakeFds[1]);
}

std::string lowered(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The value of a header in a request head (names compared without case), or an empty text.
std::string headerValue(const std::string& head, const std::string& name) {
    // Lowering keeps every byte's position, so an offset found in lower is valid in head. The name
    // itself must be passed in lower case.
    const std::string lower = lowered(head);
    // The leading line break ties the match to the start of a header line, so "content-length" is
    // not found inside "x-content-length".
    const std::size_t at = lower.find("\r\n" + name + ":");
    if (at == std::string::npos) return {};
    // Skips the line break (2), the name and the colon (1): "content-length" found at 20 gives 20
    // + 3 + 14 = 37.
    std::size_t begin = at + 3 + name.size();
    const std::size_t end = head.find("\r\n", begin);
    while (begin < end && head[begin] == ' ') ++begin;
    return head.substr(begin, end - begin);
}

// The length of the first whole request in buffer (head and body), or 0 while it is incomplete.
std::size_t wholeRequestLength(const std::string& buffer) {
    const std::size_t headEnd = buffer.find("\r\n\r\n");
    if (headEnd == std::string::npos) return 0;
    // Keeps the line break that ends the last header, which headerValue needs to find the end of
    // its value.
    const std::string head = buffer.substr(0, headEnd + 2);
    if (lowered(headerValue(head, "transfer-encoding")) == "chunked") {
        // The last chunk follows the head's blank line or a chunk's data.
        const std::size_t last = buffer.find("\n0\r\n\r\n", headEnd + 3);
        // The pattern is 6 bytes long. The search starts at the last byte of the blank line, so an
        // empty chunked body matches at headEnd + 3 and gives headEnd + 9: the head, its blank
        // line and the 5 bytes of "0\r\n\r\n".
        return last == std::string::npos ? 0 : last + 6;
    }
    const std::string length = headerValue(head, "content-length");
    // With the blank line at 100 and a length of 10, the request is whole at 114 bytes. std::stoul
    // throws on a value that is no number.
    const std::size_t total = headEnd + 4 + (length.empty() ? 0 : std::stoul(length));
    return buffer.size() >= total ? total : 0;
}

}  // namespace

ClosedPort::ClosedPort() { fd_ = bindLoopback(port_); }
ClosedPort::~ClosedPort() { ::close(fd_); }

SilentEndpoint::SilentEndpoint() {
    listenFd_ = listenLoopback(port_, wakeFds_, "silent endpoint");
    thread_ = std::thread([this] { run(); });
}

SilentEndpoint::~SilentEndpoint() {
    stopLoopback(thread_, listenFd_, wakeFds_);
}

void SilentEndpoint::run() {
    std::vector<int> clients;
    for (;;) {
        // Slots 0 and 1 are the wake pipe and the listening socket; clients start at slot 2.
        std::vector<pollfd> fds{{wakeFds_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
        for (int c : clients) fds.push_back({c, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents) break;
        if (fds[1].revents & POLLIN) {
            // The new connection has no slot in this round's list, so its first bytes are read in
            // the next round.
            int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                clients.push_back(c);
                connections_.fetch_add(1);
            }
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            // A hang-up or an error also sets revents; recv then reports it and the connection is
            // dropped below.
            if (!fds[i].revents) continue;
            char buf[4096];
            ssize_t n = ::recv(fds[i].fd, buf, sizeof(buf), 0);
            if (n > 0) {
                bytes_.fetch_add(static_cast<size_t>(n));
            } else {
                // The client gave up: forget the connection.
                ::close(fds[i].fd);
                for (auto& c : clients) {
                    if (c == fds[i].fd) c = -1;
                }
            }
        }
        std::vector<int> open;
        for (int c : clients) {
            if (c >= 0) open.push_back(c);
        }
        clients.swap(open);
    }
    for (int c : clients) ::close(c);
}

struct OneAnswerEndpoint::Client {
    // -1 marks a connection already closed, which run() later erases from its list.
    int fd = -1;
    // Bytes received but not yet taken off as a whole request.
    std::string buffer;
    int requests = 0;
    bool waiting = false;  // a first request arrived that is never to be answered
    bool held = false;     // hold: a second request began, left unread until closeHeld()
};

OneAnswerEndpoint::OneAnswerEndpoint(AtSecond atSecond) : atSecond_(atSecond) {
    listenFd_ = listenLoopback(port_, wakeFds_, "one-answer endpoint");
    // A pipe apart from the wake pipe, so that closeHeld() can reach the loop without ending it.
    if (::pipe2(closeHeldFds_, O_CLOEXEC) != 0) {
        ::close(listenFd_);
        throw std::runtime_error("one-answer endpoint: pipe failed");
    }
    thread_ = std::thread([this] { run(); });
}

OneAnswerEndpoint::~OneAnswerEndpoint() {
    stopLoopback(thread_, listenFd_, wakeFds_);
    ::close(closeHeldFds_[0]);
    ::close(closeHeldFds_[1]);
}

void OneAnswerEndpoint::closeHeld() {
    char c = 0;
    (void)!::write(closeHeldFds_[1], &c, 1);
}

std::size_t OneAnswerEndpoint::arrivals(const std::string& target) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = arrivals_.find(target);
    return found == arrivals_.end() ? 0 : found->second;
}

std::vector<std::string> OneAnswerEndpoint::firstRequests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return firstRequests_;
}

// Takes the text between the first two spaces: "GET /a?x=1 HTTP/1.1" has them at 3 and 10, which
// gives "/a?x=1". Without a complete request line holding both spaces, nothing is counted and the
// result is empty.
std::string OneAnswerEndpoint::count(const std::string& head) {
    const std::size_t lineEnd = head.find("\r\n");
    if (lineEnd == std::string::npos) return {};
    const std::size_t begin = head.find(' ');
    const std::size_t end = head.find(' ', begin + 1);
    if (begin == std::string::npos || end == std::string::npos || end > lineEnd) return {};
    std::string target = head.substr(begin + 1, end - begin - 1);
    std::lock_guard<std::mutex> lock(mutex_);
    ++arrivals_[target];
    return target;
}

// Does one recv per call on a blocking socket, so run() calls it only when poll or FIONREAD
// reported something to take.
bool OneAnswerEndpoint::serve(Client& client) {
    char buffer[16384];
    const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    // What follows a request left waiting is not read as requests.
    if (client.waiting) return true;
    client.buffer.append(buffer, static_cast<std::size_t>(n));
    // Any bytes after the first answered request count as the second one here, even when its
    // request line is incomplete and count() records no target.
    if (client.requests >= 1 && atSecond_ != AtSecond::close) {
        count(client.buffer);
        unanswered_.fetch_add(1);
        // Closed with a zero linger time, and unread bytes besides: the client gets a reset.
        linger reset{1, 0};
        ::setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        // hold: not read further until the test says so; a client writing more than the socket
        // takes is still writing then.
        client.held = atSecond_ == AtSecond::hold;
        // False makes run() close the socket at once, which sends the reset; a held one stays open
        // until closeHeld().
        return client.held;
    }
    if (!answering_.load() && client.buffer.find("\r\n\r\n") != std::string::npos) {
        // Never to be answered: counted as its head arrives, however long its body.
        count(client.buffer);
        // Later reads are still taken from the socket but dropped, so the client can finish
        // writing and its leaving is noticed.
        client.waiting = true;
        return true;
    }
    while (const std::size_t length = wholeRequestLength(client.buffer)) {
        // Counted and recorded before the answer is sent, so a client that has its answer can rely
        // on finding the arrival.
        const std::string target = count(client.buffer.substr(0, length));
        // Bytes after this request stay in the buffer as the start of the next.
        client.buffer.erase(0, length);
        if (++client.requests == 1) {
            std::lock_guard<std::mutex> lock(mutex_);
            firstRequests_.push_back(target);
        }
        if (client.requests > 1) {
            unanswered_.fetch_add(1);
            return false;
        }
        static const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n{\"code\":0}";
        // MSG_NOSIGNAL turns a write to a departed client into an error instead of a SIGPIPE that
        // would end the test process. A partial send also ends the connection.
        if (::send(client.fd, answer.data(), answer.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(answer.size())) {
            return false;
        }
    }
    return true;
}

void OneAnswerEndpoint::run() {
    std::vector<std::unique_ptr<Client>> clients;
    for (;;) {
        std::vector<pollfd> fds{{wakeFds_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}, {closeHeldFds_[0], POLLIN, 0}};
        // A held connection is not read: poll passes over a negative descriptor.
        for (const auto& c : clients) fds.push_back({c->held ? -1 : c->fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents) break;
        // Takes one byte per closeHeld() call, or poll would keep returning for it. Only
        // connections held at this moment are closed.
        if (fds[2].revents) {
            char c = 0;
            (void)!::read(closeHeldFds_[0], &c, 1);
            for (const auto& client : clients) {
                if (client->held) {
                    ::close(client->fd);
                    client->fd = -1;
                }
            }
        }
        for (size_t i = 3; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            // Slot i belongs to client i - 3, so clients must not be erased or reordered until
            // this loop is over.
            Client& client = *clients[i - 3];
            if (client.fd < 0) continue;
            bool keep = false;
            // An exception such as the one from std::stoul would end the process if it left the
            // thread; here it only costs the client its connection.
            try {
                keep = serve(client);
            } catch (...) {
            }
            if (!keep) {
                ::close(client.fd);
                client.fd = -1;
            }
        }
        clients.erase(std::remove_if(clients.begin(), clients.end(), [](const auto& c) { return c->fd < 0; }),
                      clients.end());
        if (fds[1].revents & POLLIN) {
            // What the earlier connections sent before this one came is taken first.
            for (const auto& c : clients) {
                int available = 0;
                bool keep = true;
                // Reading only while bytes are available keeps recv from blocking the one thread.
                // A connection that becomes held stops here with its remaining bytes unread.
                while (keep && !c->held && ::ioctl(c->fd, FIONREAD, &available) == 0 && available > 0) {
                    keep = serve(*c);
                }
                if (!keep) {
                    ::close(c->fd);
                    c->fd = -1;
                }
            }
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                // Adds at most one per new connection, however many earlier ones are still
                // unfinished. It runs after the reads above, so a request that had already arrived
                // whole does not count.
                if (std::any_of(clients.begin(), clients.end(),
                                [](const auto& c) { return c->fd >= 0 && c->requests == 0; })) {
                    connectedEarly_.fetch_add(1);
                }
                connections_.fetch_add(1);
                clients.push_back(std::make_unique<Client>());
                clients.back()->fd = fd;
            }
        }
    }
    for (const auto& c : clients) ::close(c->fd);
}

}  // namespace orlix::test

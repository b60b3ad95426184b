#include "support/Endpoints.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace orlix::test {
namespace {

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

}  // namespace

ClosedPort::ClosedPort() { fd_ = bindLoopback(port_); }
ClosedPort::~ClosedPort() { ::close(fd_); }

SilentEndpoint::SilentEndpoint() {
    listenFd_ = bindLoopback(port_);
    if (::listen(listenFd_, 64) != 0 || ::pipe2(wakeFds_, O_CLOEXEC) != 0) {
        ::close(listenFd_);
        throw std::runtime_error("silent endpoint: listen failed");
    }
    thread_ = std::thread([this] { run(); });
}

SilentEndpoint::~SilentEndpoint() {
    char c = 0;
    (void)!::write(wakeFds_[1], &c, 1);
    thread_.join();
    ::close(listenFd_);
    ::close(wakeFds_[0]);
    ::close(wakeFds_[1]);
}

void SilentEndpoint::run() {
    std::vector<int> clients;
    for (;;) {
        std::vector<pollfd> fds{{wakeFds_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
        for (int c : clients) fds.push_back({c, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents) break;
        if (fds[1].revents & POLLIN) {
            int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                clients.push_back(c);
                connections_.fetch_add(1);
            }
        }
        for (size_t i = 2; i < fds.size(); ++i) {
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

}  // namespace orlix::test

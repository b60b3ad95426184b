#pragma once
// Loopback endpoints for the paths where no answer comes: a port that refuses at once, and a server
// that accepts, reads everything and never answers.
#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

namespace orlix::test {

// A loopback port that refuses every connection (bound, never listening, so nobody else can take it
// while this object lives). A connection attempt fails in about a millisecond.
class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Accepts connections on 127.0.0.1, reads whatever arrives and never writes a byte. Connections are
// closed when the object is destroyed.
class SilentEndpoint {
public:
    SilentEndpoint();
    ~SilentEndpoint();
    SilentEndpoint(const SilentEndpoint&) = delete;
    SilentEndpoint& operator=(const SilentEndpoint&) = delete;
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::size_t connectionCount() const { return connections_.load(); }
    std::size_t bytesReceived() const { return bytes_.load(); }

private:
    void run();
    int listenFd_ = -1;
    int wakeFds_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<std::size_t> connections_{0};
    std::atomic<std::size_t> bytes_{0};
    std::thread thread_;
};

}  // namespace orlix::test

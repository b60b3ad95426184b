#pragma once
// A TCP relay from [::1] to a port on 127.0.0.1, byte for byte both ways: the simulated platform
// listens on 127.0.0.1 only, and a host given as an IPv6 address reaches it through this. TLS passes
// through untouched (the test certificate names ::1 too).
#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

namespace exports_test {

class Loopback6Relay {
  public:
    explicit Loopback6Relay(int targetPort);
    ~Loopback6Relay();
    Loopback6Relay(const Loopback6Relay&) = delete;
    Loopback6Relay& operator=(const Loopback6Relay&) = delete;

    // Why nothing listens on ::1 (for a skip), or an empty text.
    const std::string& problem() const { return problem_; }
    int port() const { return port_; }
    // Connections accepted so far.
    std::size_t connectionCount() const { return connections_.load(); }

  private:
    void run() noexcept;

    const int targetPort_;
    std::string problem_;
    int listenFd_ = -1;
    int wakeFds_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<std::size_t> connections_{0};
    std::thread thread_;
};

}  // namespace exports_test

#pragma once
// Loopback endpoints for the paths where no answer comes: a port that refuses at once, a server that
// accepts, reads everything and never answers, and one that answers only the first request of each
// connection.
#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// Answers the first request of each connection (200 with a small JSON body, the connection kept) and
// ends the connection at the second without answering it, as a service that closed a kept connection
// just as the client reused it: closing it once the second request arrived whole, or resetting it at
// the request's first bytes, while the client may still be writing it (hold: reading no more of it
// and resetting it when the test says so). Every request whose request line arrived is counted by its
// target, answered or not.
class OneAnswerEndpoint {
  public:
    enum class AtSecond { close, reset, hold };

    explicit OneAnswerEndpoint(AtSecond atSecond);
    ~OneAnswerEndpoint();
    OneAnswerEndpoint(const OneAnswerEndpoint&) = delete;
    OneAnswerEndpoint& operator=(const OneAnswerEndpoint&) = delete;
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // How often a request for target ("/path?query", as sent) arrived.
    std::size_t arrivals(const std::string& target) const;
    // The targets of the connections' first requests, in the order they arrived whole. One thread
    // serves every connection, and what earlier connections sent is read before a new one is
    // accepted, so this is the order the requests reached this host in.
    std::vector<std::string> firstRequests() const;
    // Connections that came while an earlier one's first request had not arrived whole: a client
    // that opened a connection before it finished writing the request on another.
    std::size_t connectedEarly() const { return connectedEarly_.load(); }
    std::size_t connectionCount() const { return connections_.load(); }
    // Second requests that were not answered.
    std::size_t endedUnanswered() const { return unanswered_.load(); }

    // hold: resets the connections whose second request was held.
    void closeHeld();
    // From now on no request is answered: each is counted as its head arrives and waits until its
    // client leaves.
    void answerNoMore() { answering_.store(false); }

  private:
    struct Client;
    void run();
    // Reads what arrived on the client's connection; false when the connection is done with.
    bool serve(Client& client);
    // Counts the request whose head this is; answers its target.
    std::string count(const std::string& head);

    const AtSecond atSecond_;
    int listenFd_ = -1;
    int wakeFds_[2] = {-1, -1};
    int closeHeldFds_[2] = {-1, -1};
    std::atomic<bool> answering_{true};
    int port_ = 0;
    std::atomic<std::size_t> connections_{0};
    std::atomic<std::size_t> unanswered_{0};
    std::atomic<std::size_t> connectedEarly_{0};
    mutable std::mutex mutex_;
    std::map<std::string, std::size_t> arrivals_;
    std::vector<std::string> firstRequests_;
    std::thread thread_;
};

}  // namespace orlix::test

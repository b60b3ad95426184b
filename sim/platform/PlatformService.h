#pragma once
// The simulated platform service: an HTTP and (optionally) HTTPS server on 127.0.0.1 with ephemeral
// ports that records every request exactly as it arrived (request line, headers in wire order, body
// with chunked transfer decoded) and answers from per-route handlers that a test or the demo scripts.
//
//   sim::PlatformService platform({certFile, keyFile});
//   platform.route("GET", "/stats", [](const sim::RecordedRequest&) { return sim::Reply::json(200, "{}"); });
//   ... platform.requests() ...
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/platform/Hold.h"

namespace sim {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct RecordedRequest {
    std::string method;
    std::string target;  // the request target of the request line, as sent
    std::string path;    // the target up to '?', as sent (not decoded)
    std::string query;   // the target after '?', as sent; empty when there is none
    std::multimap<std::string, std::string> params;  // query parameters, decoded
    HeaderList headers;  // in the order they arrived, names as sent
    std::string body;    // chunked transfer decoded
    bool tls = false;
    // The order requests began to arrive in, over both ports (1 the first): a connection's first
    // request without TLS as the connection was accepted (the client sends it as it connects),
    // others when their first bytes could be read. Requests are recorded as they end arriving,
    // which one that began later on a connection of its own, read by another thread, may do first.
    std::uint64_t arrival = 0;

    // The value of the first header of that name (ASCII case-insensitive), or nothing.
    std::optional<std::string> header(std::string_view name) const;
    // How many headers of that name arrived.
    std::size_t headerCount(std::string_view name) const;
    // The names of the headers in arrival order.
    std::vector<std::string> headerNames() const;
};

// What the server does with one request.
struct Reply {
    enum class Kind {
        respond,  // status, headers, body
        silence,  // reads the request, never answers; the connection closes when the service stops
        reset,    // closes the connection with a TCP reset instead of answering
        raw,      // writes rawBytes as they are and closes the connection
        trickle,  // writes rawBytes one byte at a time, interval apart, then closes the connection
    };
    Kind kind = Kind::respond;
    int status = 200;
    std::string body;
    std::optional<std::string> contentType = std::string("application/json");  // nothing: no such header
    HeaderList headers;
    std::chrono::milliseconds delay{0};  // waited before answering (cut short when the service stops)
    std::string rawBytes;
    std::chrono::milliseconds interval{0};  // trickle: the wait before each byte
    // Waited for before anything else: the answer goes once the hold is released; it never goes when
    // the client leaves or the service stops first.
    std::shared_ptr<Hold> hold;
    // A body the answers share, written from it in place of body: a large one is kept once however
    // many answers carry it at a time. Announced with its length unless chunked. With midwayHold,
    // the first midwayBytes go out, then the rest once the hold is released (a client that leaves, or
    // a stop, ends the answer there).
    std::shared_ptr<const std::string> sharedBody;
    bool chunked = false;
    std::size_t midwayBytes = 0;
    std::shared_ptr<Hold> midwayHold;

    static Reply json(int status, std::string body);
    // A JSON answer whose body is shared (see sharedBody).
    static Reply sharedJson(int status, std::shared_ptr<const std::string> body);
    static Reply text(int status, std::string body, std::string contentType = "text/plain; charset=utf-8");
    static Reply silence();
    static Reply reset();
    static Reply raw(std::string bytes);
    // Reads the whole request, then closes the connection without a byte of answer, as a service
    // that failed after taking the request does.
    static Reply hangUp();
    // An answer that never stalls long enough for an inactivity time-out: one byte every interval.
    static Reply trickle(std::string bytes, std::chrono::milliseconds interval);
    // answer, once hold is released: a service that hangs until the test lets it go.
    static Reply held(std::shared_ptr<Hold> hold, Reply answer);
};

using RouteHandler = std::function<Reply(const RecordedRequest&)>;

class PlatformService {
public:
    struct TlsFiles {
        std::string certFile;  // PEM, the server certificate (chain)
        std::string keyFile;   // PEM, its private key
    };

    // Threads each server answers on at once: silent, held and delayed answers hold one each.
    static constexpr std::size_t kServerThreads = 24;

    // Starts serving HTTP on 127.0.0.1 (and HTTPS when tls is given) before it returns; each server
    // answers on kServerThreads threads, and on more, up to mostThreads, while every one is busy.
    // Throws std::runtime_error when a port cannot be bound or the certificate cannot be loaded.
    explicit PlatformService(std::optional<TlsFiles> tls = std::nullopt,
                             std::size_t mostThreads = kServerThreads);
    ~PlatformService();
    PlatformService(const PlatformService&) = delete;
    PlatformService& operator=(const PlatformService&) = delete;

    int httpPort() const;
    int httpsPort() const;  // 0 without TLS
    std::string httpUrl() const;                                    // "http://127.0.0.1:<port>"
    std::string httpsUrl(const std::string& host = "localhost") const;  // "https://<host>:<port>"

    // Answers requests of that method ("GET", "POST", ..., or "*" for any) and exact path (as sent, up
    // to '?'). A later route for the same method and path replaces the earlier one.
    void route(const std::string& method, const std::string& path, RouteHandler handler);
    // Answers requests no route matches; by default 404 with a small JSON body.
    void setFallback(RouteHandler handler);

    std::vector<RecordedRequest> requests() const;
    std::size_t requestCount() const;
    // Waits until at least count requests were recorded; false when the time ran out first.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
    void clearRequests();
    // TLS handshakes that did not complete (a client that refused the certificate, for example).
    std::size_t tlsHandshakeFailures() const;
    // Connections accepted on either port so far: the new TCP connections a client made to this server.
    std::size_t connectionCount() const;

    // Closes every kept-alive connection that is waiting for its next request, as a server does
    // when its idle time-out ends; idleConnectionsClosed() counts them.
    void closeIdleConnections();
    std::size_t idleConnectionsClosed() const;
    // Kept-alive connections waiting for their next request now.
    std::size_t idleConnections() const;

    // Stops both servers; connections held silent or delayed are let go. Idempotent.
    void stop();

    struct State;
    struct Listeners;

private:
    std::shared_ptr<State> state_;
    std::unique_ptr<Listeners> listeners_;
};

}  // namespace sim

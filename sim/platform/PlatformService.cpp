#include "sim/platform/PlatformService.h"

#include <functional>

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace sim {
namespace {

bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

std::string trimBlanks(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return std::string(s.substr(b, e - b));
}

// The request line and header block as consumed from the wire: headers in order, names as sent.
HeaderList parseHeaderBlock(const std::string& block) {
    HeaderList headers;
    size_t pos = block.find("\r\n");  // skip the request line
    while (pos != std::string::npos) {
        pos += 2;
        size_t end = block.find("\r\n", pos);
        std::string_view line(block.data() + pos, (end == std::string::npos ? block.size() : end) - pos);
        if (line.empty()) break;
        size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            headers.emplace_back(std::string(line.substr(0, colon)), trimBlanks(line.substr(colon + 1)));
        }
        pos = end;
    }
    return headers;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (equalsNoCase(h.first, name)) return h.second;
    }
    return std::nullopt;
}

std::size_t RecordedRequest::headerCount(std::string_view name) const {
    return static_cast<std::size_t>(
        std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return equalsNoCase(h.first, name); }));
}

std::vector<std::string> RecordedRequest::headerNames() const {
    std::vector<std::string> names;
    for (const auto& h : headers) names.push_back(h.first);
    return names;
}

Reply Reply::json(int status, std::string body) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

Reply Reply::sharedJson(int status, std::shared_ptr<const std::string> body) {
    Reply r;
    r.status = status;
    r.sharedBody = std::move(body);
    return r;
}

Reply Reply::text(int status, std::string body, std::string contentType) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.contentType = std::move(contentType);
    return r;
}

Reply Reply::silence() {
    Reply r;
    r.kind = Kind::silence;
    return r;
}

Reply Reply::reset() {
    Reply r;
    r.kind = Kind::reset;
    return r;
}

Reply Reply::trickle(std::string bytes, std::chrono::milliseconds interval) {
    Reply r;
    r.kind = Kind::trickle;
    r.rawBytes = std::move(bytes);
    r.interval = interval;
    return r;
}

Reply Reply::raw(std::string bytes) {
    Reply r;
    r.kind = Kind::raw;
    r.rawBytes = std::move(bytes);
    return r;
}

Reply Reply::hangUp() { return raw(std::string()); }

Reply Reply::held(std::shared_ptr<Hold> hold, Reply answer) {
    answer.hold = std::move(hold);
    return answer;
}

// ---------------------------------------------------------------------------------------------------

struct PlatformService::State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;  // a request was recorded, or the service is stopping
    std::vector<RecordedRequest> recorded;
    std::map<std::pair<std::string, std::string>, RouteHandler> routes;
    RouteHandler fallback;
    bool stopping = false;
    std::atomic<std::size_t> tlsFailures{0};
    std::atomic<std::size_t> connections{0};
    std::atomic<std::size_t> idleGeneration{0};  // bumped by closeIdleConnections
    std::atomic<std::size_t> idleClosed{0};
    std::atomic<std::size_t> idleWaiting{0};  // connections waiting for their next request
    std::atomic<std::uint64_t> arrivals{0};   // requests that began to arrive
    std::size_t mostThreads = kServerThreads;  // per server; set before the servers start

    // Waits until the deadline or until the service stops; true when it stopped.
    bool waitUnlessStopping(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_until(lock, deadline, [&] { return stopping; });
        return stopping;
    }
    bool isStopping() const {
        std::lock_guard<std::mutex> lock(mutex);
        return stopping;
    }
};

namespace {

// One accepted connection: the socket, the TLS session over it (HTTPS), and what the current request
// asked of the connection. Reads are buffered and every byte handed to the HTTP parser is kept until
// the header block has been recorded, so the headers are known in the order they arrived.
class Connection final : public httplib::Stream {
public:
    Connection(int sock, SSL* ssl, time_t readTimeoutSec) : sock_(sock), ssl_(ssl), readTimeoutSec_(readTimeoutSec) {}

    bool is_readable() const override { return buffered() > 0 || waitReadable(static_cast<int>(readTimeoutSec_ * 1000)); }
    bool is_writable() const override {
        pollfd p{sock_, POLLOUT, 0};
        return ::poll(&p, 1, 5000) > 0 && (p.revents & POLLOUT);
    }

    ssize_t read(char* ptr, size_t size) override {
        if (buffered() == 0) {
            if (!waitReadable(static_cast<int>(readTimeoutSec_ * 1000))) return -1;
            ssize_t n = ssl_ ? SSL_read(ssl_, buffer_, sizeof(buffer_)) : ::recv(sock_, buffer_, sizeof(buffer_), 0);
            if (n <= 0) return n < 0 ? -1 : 0;
            begin_ = 0;
            end_ = static_cast<size_t>(n);
        }
        size_t n = std::min(size, buffered());
        std::memcpy(ptr, buffer_ + begin_, n);
        if (capturing_) consumed_.append(ptr, n);
        begin_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        switch (mode_) {
            case Mode::reset:
            case Mode::silent:
                return -1;  // the answer never leaves; the connection is dropped afterwards
            case Mode::raw:
                if (!rawSent_) {
                    rawSent_ = true;
                    if (!writeAll(raw_.data(), raw_.size())) return -1;
                }
                return static_cast<ssize_t>(size);  // the server's own answer is swallowed
            case Mode::trickle:
                if (!rawSent_) {
                    rawSent_ = true;
                    for (char c : raw_) {
                        if (trickleWait_ && trickleWait_()) return -1;
                        if (!writeAll(&c, 1)) return -1;
                    }
                }
                return static_cast<ssize_t>(size);
            case Mode::normal:
                break;
        }
        return writeAll(ptr, size) ? static_cast<ssize_t>(size) : -1;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 0;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 0;
    }
    socket_t socket() const override { return sock_; }

    // Waits up to ms for something to read (already decrypted data counts).
    bool waitReadable(int ms) const {
        if (ssl_ && SSL_has_pending(ssl_) == 1) return true;
        pollfd p{sock_, POLLIN, 0};
        int r;
        do {
            r = ::poll(&p, 1, ms);
        } while (r < 0 && errno == EINTR);
        return r > 0;
    }

    enum class Mode { normal, reset, silent, raw, trickle };

    // Called once the request line and headers were parsed: hands out the header block as received
    // and stops keeping the body (the parser decodes it).
    void headersParsed() {
        headers_ = parseHeaderBlock(consumed_);
        consumed_.clear();
        capturing_ = false;
    }
    HeaderList takeHeaders() { return std::move(headers_); }
    // A request begins to arrive: it is the arrival-th over the service.
    void startRequest(std::uint64_t arrival) {
        consumed_.clear();
        capturing_ = true;
        arrival_ = arrival;
    }
    std::uint64_t arrival() const { return arrival_; }
    void setMode(Mode mode, std::string raw = {}, std::function<bool()> trickleWait = {}) {
        mode_ = mode;
        raw_ = std::move(raw);
        trickleWait_ = std::move(trickleWait);
    }
    Mode mode() const { return mode_; }
    bool tls() const { return ssl_ != nullptr; }

private:
    size_t buffered() const { return end_ - begin_; }
    bool writeAll(const char* ptr, size_t size) {
        while (size > 0) {
            ssize_t n = ssl_ ? SSL_write(ssl_, ptr, static_cast<int>(size)) : ::send(sock_, ptr, size, MSG_NOSIGNAL);
            if (n <= 0) {
                if (!ssl_ && n < 0 && errno == EINTR) continue;
                return false;
            }
            ptr += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }

    int sock_;
    SSL* ssl_;
    time_t readTimeoutSec_;
    char buffer_[16384];
    size_t begin_ = 0;
    size_t end_ = 0;
    bool capturing_ = true;
    std::uint64_t arrival_ = 0;
    std::string consumed_;
    HeaderList headers_;
    Mode mode_ = Mode::normal;
    std::string raw_;
    bool rawSent_ = false;
    std::function<bool()> trickleWait_;  // waits before each trickled byte; true: stop
};

// Serves each connection on a thread of the pool. It starts with kServerThreads and grows, up to
// `most`, while more connections wait than threads are free: answers held, delayed or silent then
// take only their own threads, and a client with many requests in flight is still served. Threads
// once started stay until the server stops.
// The number a connection taken from the pool by this thread was given: the order connections were
// accepted in.
thread_local std::uint64_t t_acceptedAs = 0;

class GrowingPool final : public httplib::TaskQueue {
  public:
    // Each connection taken is numbered from arrivals, in the order they were accepted.
    GrowingPool(std::size_t most, std::atomic<std::uint64_t>& arrivals)
        : most_(std::max(most, PlatformService::kServerThreads)), arrivals_(arrivals) {
        std::lock_guard<std::mutex> lock(mutex_);
        while (threads_.size() < PlatformService::kServerThreads) spawn();
    }
    ~GrowingPool() override = default;

    void enqueue(std::function<void()> job) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            jobs_.push_back(std::move(job));
            if (threads_.size() - busy_ < jobs_.size() && threads_.size() < most_) spawn();
        }
        changed_.notify_one();
    }

    // Runs what was queued, then joins every thread. Called by the listening thread once it stopped
    // accepting (the only thread that enqueues).
    void shutdown() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        for (auto& thread : threads_) thread.join();
    }

  private:
    // Under mutex_.
    void spawn() {
        threads_.emplace_back([this] { work(); });
    }

    void work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
                ++busy_;
                t_acceptedAs = arrivals_.fetch_add(1) + 1;
            }
            try {
                job();
            } catch (...) {
                // A connection that failed is closed by its own cleanup; the thread serves on.
            }
            std::lock_guard<std::mutex> lock(mutex_);
            --busy_;
        }
    }

    const std::size_t most_;
    std::atomic<std::uint64_t>& arrivals_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::list<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t busy_ = 0;
    bool stopping_ = false;
};

// The connection whose request the current thread is serving (each connection is served by one
// thread of the server's pool from accept to close).
thread_local Connection* t_connection = nullptr;

class RecordingServer final : public httplib::Server {
public:
    RecordingServer(std::shared_ptr<PlatformService::State> state, SSL_CTX* ctx)
        : state_(std::move(state)), ctx_(ctx) {
        set_tcp_nodelay(true);
        set_keep_alive_timeout(1);
        // cpp-httplib closes a kept connection after 5 requests by default; a client that keeps
        // connections should see them kept, as from a real service.
        set_keep_alive_max_count(100000);
        // Silent, held and delayed answers hold a thread each.
        new_task_queue = [state = state_] { return new GrowingPool(state->mostThreads, state->arrivals); };
        // Keeps the listening socket, for raiseListenBacklog.
        set_socket_options([this](socket_t sock) {
            httplib::default_socket_options(sock);
            listenFd_ = sock;
        });
        auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
        Get(".*", handler);
        Post(".*", handler);
        Put(".*", handler);
        Patch(".*", handler);
        Delete(".*", handler);
        Options(".*", handler);
    }
    ~RecordingServer() override {
        if (ctx_) SSL_CTX_free(ctx_);
    }

    // cpp-httplib listens with a backlog of 5: connections a client opens at once beyond that are
    // dropped by the kernel and tried again a second later, which a test would take for the client's
    // delay. Called once bound.
    void raiseListenBacklog() const {
        if (listenFd_ != INVALID_SOCKET) ::listen(listenFd_, SOMAXCONN);
    }

private:
    bool process_and_close_socket(socket_t sock) override {
        state_->connections.fetch_add(1);
        timeval tv{static_cast<long>(read_timeout_sec_), 0};
        ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));

        SSL* ssl = nullptr;
        if (ctx_) {
            ssl = SSL_new(ctx_);
            if (!ssl || SSL_set_fd(ssl, sock) != 1 || SSL_accept(ssl) != 1) {
                state_->tlsFailures.fetch_add(1);
                ERR_clear_error();
                if (ssl) SSL_free(ssl);
                ::close(sock);
                return false;
            }
        }

        Connection conn(sock, ssl, read_timeout_sec_);
        t_connection = &conn;
        // Without TLS a client sends its first request as it connects: it began to arrive as the
        // connection was accepted, whichever thread reads it first. Later requests, and any over TLS
        // (after a handshake), begin to arrive when their first bytes can be read.
        std::uint64_t acceptedAs = ssl ? 0 : t_acceptedAs;
        bool ret = false;
        size_t remaining = keep_alive_max_count_;
        // A close of idle connections asked for while a request is being served applies as soon as
        // that request is answered.
        std::size_t generation = state_->idleGeneration.load();
        while (remaining > 0 && waitForNextRequest(conn, generation)) {
            bool closed = false;
            generation = state_->idleGeneration.load();
            conn.startRequest(acceptedAs != 0 ? std::exchange(acceptedAs, 0) : state_->arrivals.fetch_add(1) + 1);
            ret = process_request(conn, remaining == 1, closed, [&](httplib::Request&) { conn.headersParsed(); });
            if (!ret || closed || conn.mode() != Connection::Mode::normal) break;
            --remaining;
        }
        t_connection = nullptr;

        if (conn.mode() == Connection::Mode::reset) {
            linger l{1, 0};  // closing with a zero linger time sends a reset
            ::setsockopt(sock, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        } else if (ssl) {
            SSL_shutdown(ssl);
        }
        if (ssl) SSL_free(ssl);
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return ret;
    }

    // Keep-alive wait: ends at once when the service stops, so stop() never waits for idle clients.
    bool waitForNextRequest(const Connection& conn, std::size_t generation) const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
        state_->idleWaiting.fetch_add(1);
        struct Leave {
            std::atomic<std::size_t>& waiting;
            ~Leave() { waiting.fetch_sub(1); }
        } leave{state_->idleWaiting};
        while (!state_->isStopping()) {
            if (conn.waitReadable(20)) return true;
            if (state_->idleGeneration.load() != generation) {
                state_->idleClosed.fetch_add(1);
                return false;
            }
            if (std::chrono::steady_clock::now() >= deadline) return false;
        }
        return false;
    }

    void serve(const httplib::Request& req, httplib::Response& res) {
        RecordedRequest rec;
        rec.method = req.method;
        rec.target = req.target;
        size_t q = req.target.find('?');
        rec.path = req.target.substr(0, q);
        if (q != std::string::npos) rec.query = req.target.substr(q + 1);
        for (const auto& p : req.params) rec.params.emplace(p.first, p.second);
        if (t_connection) rec.headers = t_connection->takeHeaders();
        rec.body = req.body;
        rec.tls = t_connection && t_connection->tls();
        rec.arrival = t_connection ? t_connection->arrival() : 0;

        RouteHandler handler;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            auto it = state_->routes.find({rec.method, rec.path});
            if (it == state_->routes.end()) it = state_->routes.find({"*", rec.path});
            handler = it != state_->routes.end() ? it->second : state_->fallback;
            state_->recorded.push_back(rec);
        }
        state_->changed.notify_all();

        Reply reply;
        try {
            reply = handler ? handler(rec) : Reply::json(404, R"({"error":"no route"})");
        } catch (const std::exception& e) {
            reply = Reply::text(500, std::string("route handler threw: ") + e.what());
        }

        if (reply.hold && !waitForRelease(*reply.hold)) {
            setMode(Connection::Mode::silent);
            return;
        }
        if (reply.delay.count() > 0 &&
            state_->waitUnlessStopping(std::chrono::steady_clock::now() + reply.delay)) {
            setMode(Connection::Mode::silent);
            return;
        }
        switch (reply.kind) {
            case Reply::Kind::silence:
                state_->waitUnlessStopping(std::chrono::steady_clock::time_point::max());
                setMode(Connection::Mode::silent);
                return;
            case Reply::Kind::reset:
                setMode(Connection::Mode::reset);
                return;
            case Reply::Kind::raw:
                setMode(Connection::Mode::raw, reply.rawBytes);
                return;
            case Reply::Kind::trickle: {
                auto state = state_;
                const auto interval = reply.interval;
                setMode(Connection::Mode::trickle, reply.rawBytes, [state, interval] {
                    return state->waitUnlessStopping(std::chrono::steady_clock::now() + interval);
                });
                return;
            }
            case Reply::Kind::respond:
                break;
        }
        res.status = reply.status;
        for (const auto& h : reply.headers) res.set_header(h.first, h.second);
        // These answers have no body by definition: bytes sent after them would be read as the start
        // of the next answer on a kept connection.
        if (reply.status == 204 || reply.status == 304 || reply.status < 200) return;
        if (reply.sharedBody) {
            writeShared(reply, res);
            return;
        }
        if (reply.contentType) {
            res.set_content(reply.body, reply.contentType->c_str());
        } else {
            res.body = reply.body;
        }
    }

    // The body is written from where it is shared, a piece at a time, with the pause midway if asked.
    // Pieces of 16 KiB, as servers commonly send them, with a length or without (chunked: a chunk
    // each). The HTTP library copies each chunk into a text of its own with its framing; a text that
    // small costs the thread sanitizer's build far less to make (its shadow memory is reset in place,
    // not released and faulted in again, below 64 KiB).
    void writeShared(const Reply& reply, httplib::Response& res) const {
        static constexpr std::size_t kPiece = 16 * 1024;
        auto write = [this, body = reply.sharedBody, hold = reply.midwayHold, midway = reply.midwayBytes](
                         std::size_t offset, httplib::DataSink& sink) {
            if (hold && offset == midway && !waitForRelease(*hold)) return false;
            const std::size_t end = hold && offset < midway ? std::min(midway, body->size()) : body->size();
            return sink.write(body->data() + offset, std::min(end - offset, kPiece));
        };
        const std::string type = reply.contentType.value_or(std::string());
        if (reply.chunked) {
            res.set_chunked_content_provider(type, [write, size = reply.sharedBody->size()](
                                                       std::size_t offset, httplib::DataSink& sink) {
                if (offset < size) return write(offset, sink);
                sink.done();
                return true;
            });
        } else {
            res.set_content_provider(reply.sharedBody->size(), type,
                                     [write](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         return write(offset, sink);
                                     });
        }
    }

    // True once the hold was released; false when the client left or the service stopped first.
    bool waitForRelease(Hold& hold) const {
        hold.enter();
        bool released = false;
        while (!(released = hold.wait(std::chrono::milliseconds(20)))) {
            if (state_->isStopping() || clientLeft()) break;
        }
        hold.leave();
        return released;
    }

    // The client closed its end of the connection (it gave the request up).
    static bool clientLeft() {
        if (!t_connection) return false;
        pollfd p{t_connection->socket(), POLLRDHUP, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }

    static void setMode(Connection::Mode mode, std::string raw = {}, std::function<bool()> trickleWait = {}) {
        if (t_connection) t_connection->setMode(mode, std::move(raw), std::move(trickleWait));
    }

    std::shared_ptr<PlatformService::State> state_;
    SSL_CTX* ctx_;
    socket_t listenFd_ = INVALID_SOCKET;
};

// One server on its own listening thread.
class Listener {
public:
    Listener(std::shared_ptr<PlatformService::State> state, SSL_CTX* ctx)
        : server_(std::make_unique<RecordingServer>(std::move(state), ctx)) {
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("simulated platform: cannot bind a port on 127.0.0.1");
        server_->raiseListenBacklog();
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        // stop() only takes effect once the server runs.
        while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Listener() { stop(); }
    void stop() {
        if (!thread_.joinable()) return;
        server_->stop();
        thread_.join();
    }
    int port() const { return port_; }

private:
    std::unique_ptr<RecordingServer> server_;
    int port_ = 0;
    std::thread thread_;
};

SSL_CTX* makeServerContext(const PlatformService::TlsFiles& files) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) throw std::runtime_error("simulated platform: no TLS context");
    if (SSL_CTX_use_certificate_chain_file(ctx, files.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, files.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        SSL_CTX_free(ctx);
        ERR_clear_error();
        throw std::runtime_error("simulated platform: cannot load " + files.certFile + " / " + files.keyFile);
    }
    SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
    return ctx;
}

}  // namespace

struct PlatformService::Listeners {
    std::unique_ptr<Listener> http;
    std::unique_ptr<Listener> https;
};

PlatformService::PlatformService(std::optional<TlsFiles> tls, std::size_t mostThreads)
    : state_(std::make_shared<State>()), listeners_(std::make_unique<Listeners>()) {
    state_->mostThreads = mostThreads;
    listeners_->http = std::make_unique<Listener>(state_, nullptr);
    if (tls) listeners_->https = std::make_unique<Listener>(state_, makeServerContext(*tls));
}

PlatformService::~PlatformService() { stop(); }

int PlatformService::httpPort() const { return listeners_->http ? listeners_->http->port() : 0; }
int PlatformService::httpsPort() const { return listeners_->https ? listeners_->https->port() : 0; }
std::string PlatformService::httpUrl() const { return "http://127.0.0.1:" + std::to_string(httpPort()); }
std::string PlatformService::httpsUrl(const std::string& host) const {
    return "https://" + host + ":" + std::to_string(httpsPort());
}

void PlatformService::route(const std::string& method, const std::string& path, RouteHandler handler) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->routes[{method, path}] = std::move(handler);
}

void PlatformService::setFallback(RouteHandler handler) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->fallback = std::move(handler);
}

std::vector<RecordedRequest> PlatformService::requests() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->recorded;
}

std::size_t PlatformService::requestCount() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->recorded.size();
}

bool PlatformService::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->recorded.size() >= count; });
}

void PlatformService::clearRequests() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->recorded.clear();
}

std::size_t PlatformService::tlsHandshakeFailures() const { return state_->tlsFailures.load(); }
std::size_t PlatformService::connectionCount() const { return state_->connections.load(); }

void PlatformService::closeIdleConnections() { state_->idleGeneration.fetch_add(1); }

std::size_t PlatformService::idleConnectionsClosed() const { return state_->idleClosed.load(); }

std::size_t PlatformService::idleConnections() const { return state_->idleWaiting.load(); }

void PlatformService::stop() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopping = true;
    }
    state_->changed.notify_all();
    if (listeners_->http) listeners_->http->stop();
    if (listeners_->https) listeners_->https->stop();
}

}  // namespace sim

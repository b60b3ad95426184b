#include "sdk/foundation/Restful.h"

#include <cpprest/filestream.h>
#include <cpprest/http_client.h>
#include <pplx/threadpool.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "sdk/foundation/GlobalInitiator.h"
#include "sdk/foundation/Log.h"

namespace sdk {
namespace {

using web::http::http_headers;
using web::http::http_request;
using web::http::http_response;
using web::http::client::http_client;
using web::http::client::http_client_config;
using Clock = std::chrono::steady_clock;

// The HTTP library's own time-out restarts at every read or write; these bound the whole request.
constexpr std::chrono::seconds kRequestTimeout{5};
constexpr std::chrono::seconds kDownloadTimeout{7};
// An answer larger than this is a failure; it is never read into memory whole.
constexpr std::uint64_t kMaxBodyBytes = 16u * 1024u * 1024u;
// The HTTP library's worker pool, sized for a game rather than a server.
constexpr std::size_t kWorkerThreads = 4;

std::string describe(const std::exception_ptr& failure) {
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown exception";
}

std::exception_ptr timeoutFailure() {
    return std::make_exception_ptr(
        std::system_error(std::make_error_code(std::errc::timed_out), "request deadline exceeded"));
}

// The HTTP library makes its worker pool on first use with 40 threads. Ask for fewer before anything
// can make it; when another library in the game made the pool first, keep that one.
void sizeWorkerPool() {
    static std::once_flag once;
    std::call_once(once, [] {
        try {
            crossplat::threadpool::initialize_with_threads(kWorkerThreads);
        } catch (...) {
        }
    });
}

// Scheme, host and port of a request: what picks its kept client.
struct Base {
    web::uri uri;
    std::string text;  // uri.to_string()
};

// What the calling thread settles before a request is handed over: the checks that decide its answer.
struct Prepared {
    std::shared_ptr<const Base> base;      // scheme, host and port
    std::string encoded;                   // the whole URL, encoded; its resource is parsed when sent
    RequestOptions options;
    std::shared_ptr<const Restful::RequestTexts> texts;
};

// One request's handler and what became of it, shared by the continuations of its task chain, the
// deadline and any retry.
struct Delivery {
    explicit Delivery(bool sync) : sync(sync) {}

    const bool sync;
    std::function<void(const HttpResponse&, std::exception_ptr)> call;
    std::atomic<bool> called{false};
    std::exception_ptr handlerError;  // what the handler threw (read after done)
    Prepared request;                 // filled by prepare on the calling thread
    // Made by arm(), on the thread that hands the request over (not the game's), before its deadline
    // is watched; read only after that.
    std::optional<pplx::cancellation_token_source> cancellation;
    // Set when the answer was refused for its size before its body was read: the progress handler
    // (which holds it, not the delivery) then ends the read.
    std::shared_ptr<std::atomic<bool>> bodyRefused;

    void arm() {
        cancellation.emplace();
        bodyRefused = std::make_shared<std::atomic<bool>>(false);
    }

    std::mutex doneMutex;
    std::condition_variable doneSignal;
    bool done = false;

    // Calls the handler, at most once over the request's life. A throwing handler is not called
    // again: RequestSync hands its exception to the caller, the asynchronous operations log it.
    void deliver(const HttpResponse& response, std::exception_ptr failure) noexcept {
        if (called.exchange(true)) return;
        auto handler = std::move(call);  // released when this call ends, on the thread that ran it
        call = nullptr;
        if (handler) {
            try {
                handler(response, std::move(failure));
            } catch (...) {
                handlerError = std::current_exception();
                if (!sync) {
                    LOG_ERROR << "    http response handler threw: " << describe(handlerError);
                }
            }
        }
        {
            std::lock_guard<std::mutex> lock(doneMutex);
            done = true;
        }
        doneSignal.notify_all();
    }

    void fail(std::exception_ptr failure) noexcept {
        if (called.load()) return;
        if (Restful::isTimeout(failure)) {
            LOG_DEBUG << "    http request timed out";
        } else {
            LOG_DEBUG << "    http request failed: " << describe(failure);
        }
        deliver(HttpResponse{}, std::move(failure));
    }

    // The deadline passed: the request is abandoned and answered as a time-out.
    void expire() noexcept {
        if (called.load()) return;
        // Answered before the cancellation, whose own failure ("canceled") must not win the race.
        fail(timeoutFailure());
        try {
            if (cancellation) cancellation->cancel();
        } catch (...) {
        }
    }

    void waitDone() {
        std::unique_lock<std::mutex> lock(doneMutex);
        doneSignal.wait(lock, [this] { return done; });
    }
};

bool hasUnsafeCharacter(const std::string& text) {
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// Header texts reach the wire unchecked: a CR or LF would let outside input (tokens, the caller
// detail) add headers or split the request.
bool headersAreSafe(const RequestOptions& options, const Restful::RequestTexts& texts) {
    for (const auto& [name, value] : options.headers) {
        if (hasUnsafeCharacter(name) || hasUnsafeCharacter(value)) return false;
    }
    return !hasUnsafeCharacter(texts.transactionId) && !hasUnsafeCharacter(texts.callerId) &&
           !hasUnsafeCharacter(texts.callerDetail);
}

// A connection the server closed while it sat idle fails when the next request is written to it.
// The HTTP library resends by itself only when reading the status line fails; a failed write (for
// example a chunked POST body meeting a closed socket) comes back as an error whose text names the
// write step. Nothing of the request can have been acted upon then.
bool isWriteFailure(const std::exception_ptr& failure) {
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const web::http::http_exception& e) {
        const std::error_code code = e.error_code();
        const bool connectionLost = code == std::errc::broken_pipe || code == std::errc::connection_reset ||
                                    code == std::errc::host_unreachable || code == std::errc::connection_aborted;
        return connectionLost && std::string(e.what()).find("Failed to write request") != std::string::npos;
    } catch (...) {
    }
    return false;
}

// One HTTP client per (scheme, host, port, time-out), kept for the life of the process so that
// connections (and the TLS context with its CA store) are reused. Nothing else carries over between
// requests: the clients hold no default headers, no cookies and no credentials. Never destroyed by
// static destruction; release() lets the clients go in the library's ordered teardown, after which
// every request makes a client of its own.
class ClientRegistry {
public:
    struct Lease {
        http_client client;
        bool reused;  // the client has carried a request before, so its connection may be stale
    };

    // The release at exit: registered again after each new client's first request (see dispatch).
    static void releaseAtExit() {
        GlobalInitiator::releaseCore();
        Restful::releaseTransport();
    }

    // baseText: base.to_string(), which the caller may have kept.
    Lease get(const web::uri& base, const std::string& baseText, std::chrono::seconds timeout) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (released_) return Lease{makeClient(base, timeout), false};
        auto host = clients_.find(baseText);
        if (host == clients_.end()) host = clients_.emplace(baseText, ByTimeout{}).first;
        auto found = host->second.find(timeout);
        if (found == host->second.end()) {
            found = host->second.emplace(timeout, Entry{makeClient(base, timeout), 0}).first;
        }
        return Lease{found->second.client, found->second.uses++ > 0};
    }

    // Replaces the client of that base and time-out after its connection proved stale; answers the
    // new one.
    http_client renew(const web::uri& base, std::chrono::seconds timeout) {
        http_client fresh = makeClient(base, timeout);
        std::lock_guard<std::mutex> lock(mutex_);
        if (!released_) clients_[base.to_string()].insert_or_assign(timeout, Entry{fresh, 1});
        return fresh;
    }

    void release() noexcept {
        std::map<std::string, ByTimeout, std::less<>> clients;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
            clients.swap(clients_);
        }
        // Destroyed outside the lock: closing connections may take a moment.
    }

    static ClientRegistry& instance() {
        static auto* registry = new ClientRegistry;
        return *registry;
    }

private:
    struct Entry {
        http_client client;
        std::uint64_t uses;
    };
    using ByTimeout = std::map<std::chrono::seconds, Entry>;

    static http_client makeClient(const web::uri& base, std::chrono::seconds timeout) {
        sizeWorkerPool();
        http_client_config config;
        config.set_timeout(timeout);
        return http_client(base, config);
    }

    std::mutex mutex_;
    std::map<std::string, ByTimeout, std::less<>> clients_;
    bool released_ = false;
};

// The SDK's own transport thread: hands requests to the HTTP library in call order, so the calling
// thread (the game's, for most requests) pays only for the checks that decide its answer, and
// enforces every request's whole-request deadline. Never destroyed by static destruction; stop()
// joins it in the ordered teardown, after which work runs on the calling thread.
class TransportWorker {
public:
    void post(std::function<void()> job) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // A job that posts (an event's document handing over its request) keeps its place.
            const bool onWorker = thread_.joinable() && thread_.get_id() == std::this_thread::get_id();
            // The process's first job runs on the calling thread: it is the one that sets up the HTTP
            // library's lazy parts and arms the release at exit, and a game that returns from main
            // right after its first call must not exit while this thread is still doing that.
            const bool first = !warmedUp_;
            warmedUp_ = true;
            if (!stopped_ && !onWorker && !first) {
                startLocked();
                jobs_.push_back(std::move(job));
                // A busy worker, or one already woken, finds the job before it waits again: waking it
                // would cost the caller a system call for nothing.
                const bool wake = waiting_;
                waiting_ = false;
                lock.unlock();
                if (wake) wake_.notify_one();
                return;
            }
        }
        runGuarded(job);
    }

    // Answers the request as a time-out once deadline passes, unless it was answered before. Deadlines
    // are kept per time-out, in the order they were watched: a request's deadline is its call's time
    // plus its time-out, so each lane stays (nearly) sorted and watching costs no search.
    void watch(const std::shared_ptr<Delivery>& delivery, Clock::time_point deadline, Clock::duration limit) {
        bool wake = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (stopped_) return;  // at exit: the HTTP library's own time-out still applies
            startLocked();
            auto& lane = lanes_[limit];
            // Requests that were answered and let go of need no deadline any more.
            while (!lane.empty() && lane.front().delivery.expired()) lane.pop_front();
            lane.push_back(Watched{deadline, delivery});
            // The worker already wakes for an earlier deadline.
            wake = waiting_ && deadline < wakeAt_;
            if (wake) waiting_ = false;
        }
        if (wake) wake_.notify_one();
    }

    // At exit: what was not yet handed over is dropped (nothing waits for it any more).
    void stop() noexcept {
        std::thread worker;
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopped_) return;
            stopped_ = true;
            worker = std::move(thread_);
            dropped.swap(jobs_);
        }
        wake_.notify_all();
        if (worker.joinable()) {
            if (worker.get_id() == std::this_thread::get_id()) {
                worker.detach();
            } else {
                worker.join();
            }
        }
    }

    static TransportWorker& instance() {
        static auto* worker = new TransportWorker;
        return *worker;
    }

    // Answers the request as a time-out on the HTTP library's workers, as a passed deadline does.
    static void expireOnPool(const std::shared_ptr<Delivery>& delivery) {
        runOnPool([delivery] { delivery->expire(); });
    }

private:
    static void runOnPool(std::function<void()> job) noexcept {
        try {
            pplx::create_task([job] { runGuarded(job); });
        } catch (...) {
            // No task could be made: answered here rather than never.
            runGuarded(job);
        }
    }

    static void runGuarded(const std::function<void()>& job) noexcept {
        try {
            if (job) job();
        } catch (const std::exception& e) {
            LOG_ERROR << "    http transport: " << e.what();
        } catch (...) {
            LOG_ERROR << "    http transport: unknown exception";
        }
    }

    void startLocked() {
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }

    void run() noexcept {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            // Jobs go first and in order.
            while (!jobs_.empty() && !stopped_) {
                auto job = std::move(jobs_.front());
                jobs_.pop_front();
                lock.unlock();
                runGuarded(job);
                job = nullptr;
                lock.lock();
            }
            const auto now = Clock::now();
            std::vector<std::weak_ptr<Delivery>> expired;
            auto next = Clock::time_point::max();
            for (auto& [limit, lane] : lanes_) {
                // A lane is sorted but for calls made on several threads at nearly the same time: one
                // that entered a little late by a few microseconds waits for the one before it.
                while (!lane.empty() && (lane.front().deadline <= now || lane.front().delivery.expired())) {
                    if (lane.front().deadline <= now) expired.push_back(std::move(lane.front().delivery));
                    lane.pop_front();
                }
                if (!lane.empty()) next = std::min(next, lane.front().deadline);
            }
            if (!expired.empty()) {
                lock.unlock();
                // Handlers run on the HTTP library's workers, as for any answer: one that sends a
                // synchronous request of its own must not block this thread.
                for (auto& weak : expired) {
                    if (auto delivery = weak.lock()) expireOnPool(delivery);
                }
                expired.clear();
                lock.lock();
                continue;
            }
            if (stopped_) {
                // Requests still in flight end by the HTTP library's own time-out.
                lanes_.clear();
                return;
            }
            waiting_ = true;
            wakeAt_ = next;
            if (next == Clock::time_point::max()) {
                wake_.wait(lock);
            } else {
                wake_.wait_until(lock, next);
            }
            waiting_ = false;
        }
    }

    struct Watched {
        Clock::time_point deadline;
        std::weak_ptr<Delivery> delivery;
    };

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::map<Clock::duration, std::deque<Watched>> lanes_;
    Clock::time_point wakeAt_ = Clock::time_point::max();  // when a waiting worker wakes by itself
    std::thread thread_;
    bool stopped_ = false;
    bool warmedUp_ = false;
    bool waiting_ = false;  // the worker sleeps on wake_ and nobody woke it yet
};

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

constexpr char kHex[] = "0123456789ABCDEF";

// Whether the character at i stands in an encoded URL as it is: a letter, a digit, a character a URL
// may hold, or the start of an escape already made.
bool keptInUrl(const std::string& url, std::size_t i) {
    static constexpr std::string_view kKept = "-._~:/?#[]@!$&'()*+,;=";
    const char c = url[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    if (c == '%') return i + 2 < url.size() && isHexDigit(url[i + 1]) && isHexDigit(url[i + 2]);
    return kKept.find(c) != std::string_view::npos;
}

// Restful::encodeUrl, keeping the text itself when nothing in it needs encoding (the usual case).
std::string encodeUrlOf(std::string url) {
    for (std::size_t i = 0; i < url.size(); ++i) {
        if (!keptInUrl(url, i)) return Restful::encodeUrl(url);
    }
    return url;
}

web::uri parseUrl(const std::string& url) {
    web::uri full(Restful::encodeUrl(url));
    if (full.scheme() != "http" && full.scheme() != "https") {
        throw std::invalid_argument("URI scheme must be 'http' or 'https'");
    }
    if (full.host().empty()) throw std::invalid_argument("URI must contain a hostname");
    return full;
}

// Whether the HTTP library may still be called. Every hand-over holds it shared; the release at exit
// takes it alone, so that after it returns no thread of ours is inside the HTTP library and none will
// enter it while the process ends. Never destroyed.
struct TransportGate {
    std::shared_mutex mutex;
    bool released = false;

    static TransportGate& instance() {
        static auto* gate = new TransportGate;
        return *gate;
    }
};

std::exception_ptr releasedFailure() {
    return std::make_exception_ptr(std::runtime_error("the transport was released: the process is ending"));
}

// The scheme, host and port of the addresses in use, each parsed and checked once. A request's own
// check then costs the caller an encoding of its URL and a validation of the rest (path, query and
// fragment), not a whole parse: the game's thread pays for it on every export.
class BaseCache {
public:
    // The base of an encoded URL, whose rest is valid too; throws as parseUrl does for a URL the
    // transport refuses.
    std::shared_ptr<const Base> baseOf(const std::string& encoded) {
        const std::size_t scheme = encoded.find("://");
        if (scheme == std::string::npos) return makeBase(encoded);  // refused there, with its reason
        const std::size_t end = encoded.find_first_of("/?#", scheme + 3);
        if (end != std::string::npos && !web::uri::validate(encoded.substr(end))) {
            throw web::uri_exception("provided uri is invalid: " + encoded);
        }
        const std::string_view authority = std::string_view(encoded).substr(0, end);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto found = bases_.find(authority);
            if (found != bases_.end()) return found->second;
        }
        auto base = makeBase(std::string(authority));
        std::lock_guard<std::mutex> lock(mutex_);
        // A handful of hosts in practice; a game that made up addresses must not grow this unbounded.
        if (bases_.size() >= kMaxBases) bases_.clear();
        bases_.emplace(authority, base);
        return base;
    }

    static BaseCache& instance() {
        static auto* cache = new BaseCache;
        return *cache;
    }

private:
    static constexpr std::size_t kMaxBases = 64;

    static std::shared_ptr<const Base> makeBase(const std::string& url) {
        const web::uri full = parseUrl(url);
        web::uri_builder builder;
        builder.set_scheme(full.scheme()).set_host(full.host()).set_port(full.port());
        if (!full.user_info().empty()) builder.set_user_info(full.user_info());
        web::uri uri = builder.to_uri();
        std::string text = uri.to_string();
        return std::make_shared<const Base>(Base{std::move(uri), std::move(text)});
    }

    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<const Base>, std::less<>> bases_;
};

// Fills delivery.request; false when the request failed its checks (the handler has then run, on
// this thread). A URL the HTTP library rejects throws, the handler not called.
bool prepare(std::string url, RequestOptions options, Delivery& delivery) {
    std::string encoded = encodeUrlOf(std::move(url));
    std::shared_ptr<const Base> base = BaseCache::instance().baseOf(encoded);
    if (options.method != 0 && options.method != 1) {
        delivery.deliver(HttpResponse{}, std::make_exception_ptr(std::runtime_error("unknown http method")));
        return false;
    }
    Prepared& prepared = delivery.request;
    prepared.texts = Restful::sharedRequestTexts();
    if (!headersAreSafe(options, *prepared.texts)) {
        LOG_ERROR << "    http request refused: a header holds CR, LF or NUL";
        delivery.deliver(HttpResponse{},
                         std::make_exception_ptr(std::runtime_error("http header holds CR, LF or NUL")));
        return false;
    }
    prepared.base = std::move(base);
    prepared.encoded = std::move(encoded);
    prepared.options = std::move(options);
    return true;
}

http_request buildRequest(const std::shared_ptr<Delivery>& delivery) {
    const Prepared& prepared = delivery->request;
    const RequestOptions& options = prepared.options;
    const bool post = options.method == 1;
    http_request request(post ? web::http::methods::POST : web::http::methods::GET);
    request.set_request_uri(web::uri(prepared.encoded).resource());
    if (post) request.set_body(options.body, "text/plain; charset=utf-8");
    if (!options.headers.empty()) {
        // The map replaces the whole collection, content type and length included: a POST with a
        // header map therefore goes out with the map's content type and a chunked body.
        http_headers headers;
        for (const auto& [name, value] : options.headers) headers.add(name, value);
        request.headers() = headers;
    }
    request.headers().add("transaction-id", prepared.texts->transactionId);
    request.headers().add("caller-id", prepared.texts->callerId);
    request.headers().add("caller-detail", prepared.texts->callerDetail);
    // Stops reading an answer that grows past the limit, or whose announced length was refused; weak,
    // so the request does not keep its own delivery alive. What it throws ends the read on the HTTP
    // library's own thread, in order: a cancellation would close the connection from here while that
    // thread may be starting its next read on it.
    std::weak_ptr<Delivery> weak = delivery;
    request.set_progress_handler([weak, refused = delivery->bodyRefused](
                                     web::http::message_direction::direction direction, utility::size64_t bytes) {
        if (direction != web::http::message_direction::download) return;
        if (bytes <= kMaxBodyBytes && !refused->load()) return;
        if (auto d = weak.lock()) {
            d->fail(std::make_exception_ptr(std::runtime_error("http answer body is larger than 16 MiB")));
        }
        throw std::runtime_error("http answer body is larger than 16 MiB");
    });
    return request;
}

void handleResponse(const std::shared_ptr<Delivery>& delivery, http_response response);

// Sends through client; when writing failed on a reused connection (so the service cannot have acted
// on the request) and retry is allowed, sends once more through a new client.
void dispatch(const std::shared_ptr<Delivery>& delivery, http_client client, bool reused, bool firstOfClient = false) {
    if (delivery->called.load()) return;  // expired while it waited to be handed over
    http_request request = buildRequest(delivery);
    auto sending = client.request(request, delivery->cancellation->get_token());
    // The HTTP library sets up what it needs (its worker pool, connection pools, TLS) on a client's
    // first request, and registers their teardown at exit then. The release at exit is registered
    // after that, so it runs before their teardown (exit handlers run in reverse order).
    GlobalInitiator::armCoreReleaseAtExit();
    if (firstOfClient) std::atexit(ClientRegistry::releaseAtExit);
    sending
        .then([delivery, reused](pplx::task<http_response> responseTask) {
            try {
                handleResponse(delivery, responseTask.get());
            } catch (...) {
                auto failure = std::current_exception();
                if (reused && !delivery->called.load() && !delivery->cancellation->get_token().is_canceled() &&
                    isWriteFailure(failure)) {
                    LOG_DEBUG << "    http connection was closed while idle; sending again on a new one";
                    try {
                        dispatch(delivery, ClientRegistry::instance().renew(delivery->request.base->uri, kRequestTimeout),
                                 false);
                        return;
                    } catch (...) {
                        failure = std::current_exception();
                    }
                }
                delivery->fail(failure);
            }
        })
        // The chain ends here: whatever the steps above let through is observed, so no unobserved
        // task exception can end the game's process.
        .then([delivery](pplx::task<void> done) {
            try {
                done.get();
            } catch (...) {
                delivery->fail(std::current_exception());
            }
        });
}

void handleResponse(const std::shared_ptr<Delivery>& delivery, http_response response) {
    const int status = response.status_code();
    if (response.headers().content_length() > kMaxBodyBytes) {
        delivery->bodyRefused->store(true);  // the body's first bytes end its read
        delivery->fail(std::make_exception_ptr(std::runtime_error("http answer body is larger than 16 MiB")));
        return;
    }
    response.extract_utf8string().then([delivery, status](pplx::task<std::string> bodyTask) {
        std::string body;
        try {
            body = bodyTask.get();
        } catch (...) {
            delivery->fail(std::current_exception());
            return;
        }
        HttpResponse answer;
        answer.status = status;
        answer.body = std::move(body);
        delivery->deliver(answer, nullptr);
    }).then([delivery](pplx::task<void> done) {
        try {
            done.get();
        } catch (...) {
            delivery->fail(std::current_exception());
        }
    });
}

// Checks on the calling thread, then hands over on the transport thread. Answers false when the
// request already failed its checks.
bool send(std::string url, RequestOptions options, const std::shared_ptr<Delivery>& delivery) {
    // The deadline counts from the call, wherever it is watched from.
    const Clock::time_point deadline = Clock::now() + kRequestTimeout;
    std::shared_lock<std::shared_mutex> gate(TransportGate::instance().mutex);
    if (TransportGate::instance().released) {
        delivery->deliver(HttpResponse{}, releasedFailure());
        return false;
    }
    if (!prepare(std::move(url), std::move(options), *delivery)) return false;
    const Base& base = *delivery->request.base;
    ClientRegistry::Lease lease = ClientRegistry::instance().get(base.uri, base.text, kRequestTimeout);
    if (!lease.reused) {
        // A client's first request sets up the HTTP library's lazy parts (and registers their
        // teardown at exit). That happens here, before the call returns, so that a process that
        // exits right after cannot tear them down under the transport thread.
        delivery->arm();
        TransportWorker::instance().watch(delivery, deadline, kRequestTimeout);
        dispatch(delivery, lease.client, false, true);
        return true;
    }
    TransportWorker::instance().post([delivery, deadline, client = std::move(lease.client)] {
        try {
            // Armed and watched from here, so that the caller does not pay for it. A request that
            // waited past its deadline behind other work is answered as a time-out, never sent.
            delivery->arm();
            if (Clock::now() >= deadline) {
                TransportWorker::expireOnPool(delivery);
                return;
            }
            TransportWorker::instance().watch(delivery, deadline, kRequestTimeout);
            std::shared_lock<std::shared_mutex> gate(TransportGate::instance().mutex);
            if (TransportGate::instance().released) return;
            dispatch(delivery, client, true);
        } catch (...) {
            // Answered from the HTTP library's workers, never from the transport thread.
            auto failure = std::current_exception();
            try {
                pplx::create_task([delivery, failure] { delivery->fail(failure); });
            } catch (...) {
                delivery->fail(failure);
            }
        }
    });
    return true;
}

}  // namespace

void Restful::Request(std::string url, RequestOptions options, ResponseHandler handler) {
    auto delivery = std::make_shared<Delivery>(false);
    delivery->call = std::move(handler);
    send(std::move(url), std::move(options), delivery);
}

void Restful::RequestWithTag(std::string url, RequestOptions options, TaggedResponseHandler handler,
                             std::string tag) {
    auto delivery = std::make_shared<Delivery>(false);
    delivery->call = [handler = std::move(handler), tag = std::move(tag)](const HttpResponse& response,
                                                                          std::exception_ptr failure) {
        handler(response, failure, failure ? std::string() : tag);
    };
    send(std::move(url), std::move(options), delivery);
}

void Restful::RequestSync(std::string url, RequestOptions options, ResponseHandler handler) {
    auto delivery = std::make_shared<Delivery>(true);
    delivery->call = std::move(handler);
    // The deadline answers a request that hangs, so this wait is bounded too.
    if (send(std::move(url), std::move(options), delivery)) delivery->waitDone();
    if (delivery->handlerError) std::rethrow_exception(delivery->handlerError);
}

void Restful::Download(const std::string& url, const std::string& path, int /*reserved*/, ResponseHandler handler) {
    web::uri full(encodeUrl(url));
    auto delivery = std::make_shared<Delivery>(true);  // only its cancellation and deadline are used
    delivery->called = false;
    delivery->arm();
    TransportWorker::instance().watch(delivery, Clock::now() + kDownloadTimeout, kDownloadTimeout);
    // Downloads do not share the kept clients: their time-out differs and they are rare.
    sizeWorkerPool();
    http_client_config config;
    config.set_timeout(kDownloadTimeout);
    std::shared_lock<std::shared_mutex> gate(TransportGate::instance().mutex);
    if (TransportGate::instance().released) std::rethrow_exception(releasedFailure());
    http_client client(full, config);
    http_request request(web::http::methods::GET);
    const auto token = delivery->cancellation->get_token();
    // A deadline that passes turns the waits below into a time-out.
    auto waitFor = [&token](auto&& task) {
        try {
            return task.get();
        } catch (...) {
            if (token.is_canceled()) std::rethrow_exception(timeoutFailure());
            throw;
        }
    };
    auto requested = client.request(request, token);
    GlobalInitiator::armCoreReleaseAtExit();
    gate.unlock();
    http_response response = waitFor(std::move(requested));
    HttpResponse answer;
    answer.status = response.status_code();
    if (answer.status != web::http::status_codes::OK) {
        // An error page is not the file: hand it to the handler and leave the file alone.
        try {
            answer.body = waitFor(response.extract_utf8string(true));
        } catch (...) {
            answer.body.clear();
        }
        delivery->called = true;
        if (handler) handler(answer, nullptr);
        return;
    }
    auto file = concurrency::streams::fstream::open_ostream(path, std::ios::out | std::ios::trunc | std::ios::binary).get();
    try {
        waitFor(response.body().read_to_end(file.streambuf()));
    } catch (...) {
        try {
            file.close().wait();
        } catch (...) {
        }
        delivery->called = true;
        throw;
    }
    delivery->called = true;
    try {
        file.close().get();
    } catch (...) {
        if (handler) handler(HttpResponse{}, std::current_exception());
        return;
    }
    answer.body = "download success";
    if (handler) handler(answer, nullptr);
}

bool Restful::isUsableUrl(const std::string& url) noexcept {
    try {
        parseUrl(url);
        return true;
    } catch (...) {
        return false;
    }
}

bool Restful::isTimeout(const std::exception_ptr& failure) {
    if (!failure) return false;
    try {
        std::rethrow_exception(failure);
    } catch (const web::http::http_exception& e) {
        return e.error_code() == std::errc::timed_out;
    } catch (const std::system_error& e) {
        return e.code() == std::errc::timed_out;
    } catch (...) {
    }
    return false;
}

std::string Restful::encodeUrl(const std::string& url) {
    std::string out;
    out.reserve(url.size());
    for (std::size_t i = 0; i < url.size(); ++i) {
        const char c = url[i];
        if (keptInUrl(url, i)) {
            out += c;
        } else {
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        }
    }
    return out;
}

std::string Restful::encodeComponent(const std::string& text) { return web::uri::encode_data_string(text); }

void Restful::runInOrder(std::function<void()> job) { TransportWorker::instance().post(std::move(job)); }

void Restful::releaseTransport() noexcept {
    TransportWorker::instance().stop();
    {
        std::unique_lock<std::shared_mutex> gate(TransportGate::instance().mutex);
        TransportGate::instance().released = true;
    }
    ClientRegistry::instance().release();
}

}  // namespace sdk

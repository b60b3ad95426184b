#include "sdk/http/Restful.h"

#include <cpprest/base_uri.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "sdk/base/Util.h"
#include "sdk/http/CurlApi.h"
#include "sdk/http/SyncCancel.h"
#include "sdk/log/Log.h"

namespace sdk {
namespace {

using Clock = std::chrono::steady_clock;

// See Restful::setBeforeStart. Constant-initialised, so it is in place before any load-time global.
std::atomic<void (*)() noexcept> g_beforeStart{nullptr};

// Whole-request deadlines, counted from the call.
constexpr std::chrono::seconds kRequestTimeout{5};
constexpr std::chrono::seconds kDownloadTimeout{7};
// An answer larger than this is a failure; it is never read into memory whole.
constexpr std::size_t kMaxBodyBytes = 16u * 1024u * 1024u;
// Sockets a game's process gives us: per host, and in all. Requests beyond them wait, in order, and
// keep their deadlines.
constexpr std::size_t kMaxHostConnections = 6;
constexpr std::size_t kMaxTotalConnections = 24;
// While a game calls exports in quick succession (the last two within kTickingFor of each other, the
// last within kTickingFor of now), the transport's thread looks for new requests every kTick instead
// of being woken for each: an asynchronous request waits at most that long to start, and a
// synchronous one is never held. A game that calls now and then wakes it per call instead, so that a
// lone call does not cost a run of ticks.
constexpr std::chrono::milliseconds kTick{2};
constexpr std::chrono::milliseconds kTickingFor{100};
// Threads that run handlers. A handler that sends a synchronous request of its own runs that
// request's handler itself, so two are enough for any nesting.
constexpr int kHandlerThreads = 2;

// The items the two halves of the transport's queue keep room for between rounds (a few hundred
// kilobytes); a half grown past this by a burst is let go once the burst is taken.
constexpr std::size_t kKeptQueueItems = 1024;

const char* const kLargeBody = "http answer body is larger than 16 MiB";
const char* const kSyncOnTransportThread = "a synchronous request cannot wait on the transport's thread";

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

// A failure to hand to a handler. The exception's message is shared with the temporary it was made
// from, so that temporary must be gone before the failure goes to another thread: it is, once this
// returns.
std::exception_ptr failureOf(const std::string& text) { return std::make_exception_ptr(std::runtime_error(text)); }

std::exception_ptr releasedFailure() { return failureOf("the transport was released: the process is ending"); }

// What a request given up through its thread's SyncCancel fails with.
class CancelledRequest : public std::runtime_error {
public:
    CancelledRequest() : std::runtime_error("cancelled") {}
};

std::exception_ptr cancelledFailure() { return std::make_exception_ptr(CancelledRequest()); }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// ---------------------------------------------------------------------------------------------------
// Answer bodies as text.

// The content types whose body is text: text/*, JSON, XML (also their "+json" and "+xml" kinds),
// JavaScript and form data.
bool isTextualType(std::string_view mediaType) {
    const std::string type = Util::toLower(std::string(trimmed(mediaType)));
    if (type.rfind("text/", 0) == 0) return true;
    static constexpr std::string_view kTextual[] = {"application/json", "application/xml", "application/javascript",
                                                    "application/x-javascript", "application/x-www-form-urlencoded"};
    for (auto t : kTextual) {
        if (type == t) return true;
    }
    auto endsWith = [&type](std::string_view suffix) {
        return type.size() > suffix.size() && type.compare(type.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    return type.rfind("application/", 0) == 0 && (endsWith("+json") || endsWith("+xml"));
}

std::string latin1ToUtf8(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 4);
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The body as UTF-8 text, following its content type: no content type (or no body) gives an empty
// text, a type that is not textual is a failure, and so is a character set we cannot read.
std::string answerText(std::string body, const std::string& contentType) {
    if (body.empty() || trimmed(contentType).empty()) return {};
    const std::size_t semicolon = contentType.find(';');
    if (!isTextualType(std::string_view(contentType).substr(0, semicolon))) {
        throw std::runtime_error("http answer is not text (content type " +
                                 std::string(trimmed(std::string_view(contentType).substr(0, semicolon))) + ")");
    }
    std::string charset;
    for (std::size_t at = semicolon; at != std::string::npos;) {
        const std::size_t next = contentType.find(';', at + 1);
        std::string_view parameter = trimmed(std::string_view(contentType).substr(at + 1, next - at - 1));
        const std::size_t eq = parameter.find('=');
        if (eq != std::string_view::npos && equalsIgnoringCase(trimmed(parameter.substr(0, eq)), "charset")) {
            std::string_view value = trimmed(parameter.substr(eq + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            charset = Util::toLower(std::string(value));
        }
        at = next;
    }
    if (charset.empty() || charset == "utf-8" || charset == "utf8" || charset == "us-ascii") return body;
    if (charset == "iso-8859-1" || charset == "latin1" || charset == "latin-1") return latin1ToUtf8(body);
    throw std::runtime_error("http answer has an unsupported character set");
}

// ---------------------------------------------------------------------------------------------------
// Handler threads.

thread_local bool t_onHandlerThread = false;
// Set on the transport's own thread: a synchronous request there would wait for itself.
thread_local bool t_onTransportThread = false;
// Inside a job of Restful::requestLater: when its caller called. The requests the job makes count
// their deadlines from then, and what they fail at once reaches their handlers on a handler thread.
thread_local const Clock::time_point* t_calledAt = nullptr;

// Runs handlers off the thread that drives the network, so a slow handler never holds up the others'
// transfers. Never destroyed: a handler may still run while the process exits.
class HandlerPool {
public:
    static HandlerPool& instance() {
        static auto* pool = new HandlerPool;
        return *pool;
    }

    void post(std::function<void()> job) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (threads_ == 0) {
                for (; threads_ < kHandlerThreads; ++threads_) std::thread([this] { run(); }).detach();
            }
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
    }

private:
    void run() noexcept {
        t_onHandlerThread = true;
        pthread_setname_np(pthread_self(), "orlix-handler");
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return !jobs_.empty(); });
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            try {
                job();
            } catch (...) {
            }
            job = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    int threads_ = 0;
};

// ---------------------------------------------------------------------------------------------------
// One request's handler and what became of it.

struct Transfer;

struct Delivery : SyncCancel::Waiter {
    Delivery(bool sync, bool onCaller) : sync(sync), onCaller(onCaller) {}

    const bool sync;
    // A synchronous request made on a handler thread: its own handler runs on that thread while it
    // waits (a handler thread waiting for another would deadlock once all of them wait).
    const bool onCaller;
    std::function<void(const HttpResponse&, std::exception_ptr)> call;
    std::atomic<bool> called{false};
    std::exception_ptr handlerError;  // what the handler threw (read after done)

    std::mutex doneMutex;
    std::condition_variable doneSignal;
    bool done = false;
    std::function<void()> handedOver;  // onCaller: the outcome, for the waiting thread to deliver
    bool cancelRequested = false;      // by the caller's SyncCancel
    bool left = false;                 // the caller waits no more: a later outcome reaches nobody

    // The caller's own (a synchronous request): what carries the request, and whether the caller's
    // cancellation is what its handler got.
    std::weak_ptr<Transfer> transfer;
    bool cancelledHere = false;

    // Calls the handler, at most once over the request's life; answers whether this call did. A
    // throwing handler is not called again: RequestSync hands its exception to the caller, the
    // asynchronous operations log it.
    bool deliver(const HttpResponse& response, std::exception_ptr failure) noexcept {
        if (called.exchange(true)) return false;
        {
            // Released on the thread that ran it, before a waiting caller goes on.
            auto handler = std::move(call);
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
        }
        {
            std::lock_guard<std::mutex> lock(doneMutex);
            done = true;
        }
        doneSignal.notify_all();
        return true;
    }

    // Where the handler runs once the outcome is known: a handler thread, or the waiting caller.
    void handOver(std::function<void()> job) {
        if (onCaller) {
            {
                std::lock_guard<std::mutex> lock(doneMutex);
                // A caller that gave up is gone: the job (and the delivery it holds) goes here.
                if (!left) handedOver = std::move(job);
            }
            doneSignal.notify_all();
        } else {
            HandlerPool::instance().post(std::move(job));
        }
    }

    void cancelWait() noexcept override {
        {
            std::lock_guard<std::mutex> lock(doneMutex);
            cancelRequested = true;
        }
        doneSignal.notify_all();
    }

    // Waits until the handler has returned. A cancel calls it here with the cancellation, unless the
    // answer's handler has begun elsewhere: that one is waited for, as it may use the caller's own.
    void waitDone() {
        std::unique_lock<std::mutex> lock(doneMutex);
        bool cancelSeen = false;
        for (;;) {
            doneSignal.wait(lock, [&] { return done || handedOver || (cancelRequested && !cancelSeen); });
            if (done) break;
            if (handedOver) {
                auto job = std::move(handedOver);
                handedOver = nullptr;
                lock.unlock();
                job();
                lock.lock();
                continue;
            }
            cancelSeen = true;
            lock.unlock();
            cancelledHere = deliver(HttpResponse{}, cancelledFailure());
            lock.lock();
        }
        left = true;
        std::function<void()> late = std::move(handedOver);
        handedOver = nullptr;
        lock.unlock();
    }
};

// Registers a synchronous request with its thread's SyncCancel, if one is installed, for as long as
// it waits.
class CancelEntry {
public:
    explicit CancelEntry(Delivery& delivery) : token_(SyncCancel::current()), delivery_(delivery) {
        entered_ = token_ && token_->enter(delivery_);
        refused_ = token_ && !entered_;
    }
    ~CancelEntry() {
        if (entered_) token_->leave(delivery_);
    }
    CancelEntry(const CancelEntry&) = delete;
    CancelEntry& operator=(const CancelEntry&) = delete;

    // The token was cancelled before the request: it fails at once and is never sent.
    bool refused() const { return refused_; }

private:
    SyncCancel* const token_;
    Delivery& delivery_;
    bool entered_ = false;
    bool refused_ = false;
};

void fail(const std::shared_ptr<Delivery>& delivery, std::exception_ptr failure) {
    if (Restful::isTimeout(failure)) {
        LOG_DEBUG << "    http request timed out";
    } else {
        LOG_DEBUG << "    http request failed: " << describe(failure);
    }
    // Moved all the way into the handler: nothing of the failure is left to release on this side
    // once the handler returned and a waiting caller may go on with it.
    delivery->handOver([delivery, failure = std::move(failure)]() mutable {
        delivery->deliver(HttpResponse{}, std::move(failure));
    });
}

// ---------------------------------------------------------------------------------------------------
// URLs.

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

constexpr char kHex[] = "0123456789ABCDEF";

// The characters a URL holds as they are: letters, digits and "-._~:/?#[]@!$&'()*+,;=". A table: the
// game's thread looks up every character of every request's URL.
constexpr std::array<bool, 256> makeKeptTable() {
    std::array<bool, 256> kept{};
    for (int c = 'a'; c <= 'z'; ++c) kept[static_cast<std::size_t>(c)] = true;
    for (int c = 'A'; c <= 'Z'; ++c) kept[static_cast<std::size_t>(c)] = true;
    for (int c = '0'; c <= '9'; ++c) kept[static_cast<std::size_t>(c)] = true;
    for (const char c : std::string_view("-._~:/?#[]@!$&'()*+,;=")) kept[static_cast<unsigned char>(c)] = true;
    return kept;
}
constexpr std::array<bool, 256> kKeptInUrl = makeKeptTable();

// Whether the character at i stands in an encoded URL as it is: a character a URL may hold, or the
// start of an escape already made.
bool keptInUrl(const std::string& url, std::size_t i) {
    const char c = url[i];
    if (c == '%') return i + 2 < url.size() && isHexDigit(url[i + 1]) && isHexDigit(url[i + 2]);
    return kKeptInUrl[static_cast<unsigned char>(c)];
}

// Restful::encodeUrl, keeping the text itself when nothing in it needs encoding (the usual case).
std::string encodeUrlOf(std::string url) {
    for (std::size_t i = 0; i < url.size(); ++i) {
        if (!keptInUrl(url, i)) return Restful::encodeUrl(url);
    }
    return url;
}

// What a refused URL may say of itself: its scheme, host and path, never its query or fragment (they
// carry tokens and keys) nor any user information.
std::string shownUrl(const std::string& url) {
    std::string shown = url.substr(0, url.find_first_of("?#"));
    const std::size_t scheme = shown.find("://");
    const std::size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t hostEnd = shown.find('/', hostStart);
    const std::size_t at = shown.rfind('@', hostEnd == std::string::npos ? std::string::npos : hostEnd);
    if (at != std::string::npos && at >= hostStart) shown.erase(hostStart, at + 1 - hostStart);
    if (shown.size() > 200) shown.resize(200);
    return shown;
}

[[noreturn]] void refuseUrl(const std::string& reason, const std::string& url) {
    throw std::invalid_argument("http request refused: " + reason + " (" + shownUrl(url) + ")");
}

// The scheme, host and port of a URL, as "scheme://host:port": what picks the connections a request
// may share. Throws for a URL the transport refuses.
std::string parseBase(const std::string& encoded) {
    std::optional<web::uri> full;
    try {
        full.emplace(encoded);
    } catch (...) {
        refuseUrl("the URL is not valid", encoded);
    }
    const std::string scheme = Util::toLower(full->scheme());
    if (scheme != "http" && scheme != "https") refuseUrl("URI scheme must be 'http' or 'https'", encoded);
    if (full->host().empty()) refuseUrl("URI must contain a hostname", encoded);
    const int port = full->port() > 0 ? full->port() : (scheme == "https" ? 443 : 80);
    return scheme + "://" + Util::toLower(full->host()) + ":" + std::to_string(port);
}

// Whether what follows the host of an encoded URL (its path, query and fragment) is valid: encoded, it
// holds only characters a URL may hold, and of those a path, query or fragment may not hold '[' or ']',
// nor a fragment another '#'.
bool isValidRest(std::string_view rest) {
    bool inFragment = false;
    for (const char c : rest) {
        if (c == '[' || c == ']') return false;
        if (c == '#') {
            if (inFragment) return false;
            inFragment = true;
        }
    }
    return true;
}

// Where the authority of a URL ends: its first '/', '?' or '#' from start on, or npos.
std::size_t authorityEnd(std::string_view url, std::size_t start) {
    for (std::size_t i = start; i < url.size(); ++i) {
        if (url[i] == '/' || url[i] == '?' || url[i] == '#') return i;
    }
    return std::string_view::npos;
}

// The bases of the addresses in use, each parsed and checked once. A request's own check then costs
// the caller an encoding of its URL and a validation of the rest (path, query and fragment), not a
// whole parse: the game's thread pays for it on every export.
class BaseCache {
public:
    std::shared_ptr<const std::string> baseOf(const std::string& encoded) {
        const std::size_t scheme = encoded.find("://");
        if (scheme == std::string::npos) parseBase(encoded);  // refused there, with its reason
        const std::size_t end = authorityEnd(encoded, scheme + 3);
        if (end != std::string::npos && !isValidRest(std::string_view(encoded).substr(end))) {
            refuseUrl("the URL is not valid", encoded);
        }
        const std::string_view authority = std::string_view(encoded).substr(0, end);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto found = bases_.find(authority);
            if (found != bases_.end()) return found->second;
        }
        auto base = std::make_shared<const std::string>(parseBase(std::string(authority)));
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
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<const std::string>, std::less<>> bases_;
};

// ---------------------------------------------------------------------------------------------------
// One request as the transport thread carries it.

bool hasUnsafeCharacter(const std::string& text) {
    // One pass: find_first_of searches its set once per character, a call each.
    for (const char c : text) {
        if (c == '\r' || c == '\n' || c == '\0') return true;
    }
    return false;
}

// Header texts reach the wire as they are: a CR or LF would let outside input (tokens, the caller
// detail) add headers or split the request.
bool headersAreSafe(const RequestOptions& options, const Restful::RequestTexts& texts) {
    for (const auto& [name, value] : options.headers) {
        if (name.empty() || hasUnsafeCharacter(name) || name.find(':') != std::string::npos ||
            hasUnsafeCharacter(value)) {
            return false;
        }
    }
    return !hasUnsafeCharacter(texts.transactionId) && !hasUnsafeCharacter(texts.callerId) &&
           !hasUnsafeCharacter(texts.callerDetail);
}

struct Transfer {
    std::shared_ptr<Delivery> delivery;
    std::string url;                          // encoded
    std::shared_ptr<const std::string> base;  // "scheme://host:port"
    RequestOptions options;
    std::shared_ptr<const Restful::RequestTexts> texts;  // null for downloads
    Clock::time_point deadline;
    Clock::duration limit{};
    bool download = false;

    // The transport thread's own.
    enum class State { Waiting, Active, Done } state = State::Waiting;
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    std::size_t sent = 0;  // of a chunked body
    std::string received;
    std::string contentType;
    bool tooLarge = false;
    char error[CURL_ERROR_SIZE] = {};
};

// The headers as the wire carries them. The map replaces curl's own (a POST body's content type and
// length go with it, so such a POST goes out chunked); then the three request texts. A name given
// again, in any case, gets ", " and the new value appended.
void addHeader(std::vector<std::pair<std::string, std::string>>& headers, const std::string& name,
               const std::string& value) {
    for (auto& [n, v] : headers) {
        if (equalsIgnoringCase(n, name)) {
            v += ", ";
            v += value;
            return;
        }
    }
    headers.emplace_back(name, value);
}

curl_slist* headerLines(const Transfer& transfer) {
    std::vector<std::pair<std::string, std::string>> headers;
    const RequestOptions& options = transfer.options;
    const bool post = options.method == 1;
    const bool map = !options.headers.empty();
    if (!transfer.download) {
        if (map) {
            for (const auto& [name, value] : options.headers) addHeader(headers, name, value);
        } else if (post) {
            headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
        }
        addHeader(headers, "transaction-id", transfer.texts->transactionId);
        addHeader(headers, "caller-id", transfer.texts->callerId);
        addHeader(headers, "caller-detail", transfer.texts->callerDetail);
    }
    auto named = [&headers](std::string_view name) {
        return std::any_of(headers.begin(), headers.end(), [name](const auto& h) { return equalsIgnoringCase(h.first, name); });
    };
    curl_slist* list = nullptr;
    auto append = [&list](const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next) throw std::bad_alloc();
        list = next;
    };
    try {
        // "Name;" is how curl sends a header with an empty value ("Name:" would remove it).
        for (const auto& [name, value] : headers) append(value.empty() ? name + ";" : name + ": " + value);
        // Nothing but what the request names: curl's own defaults are removed.
        if (!named("Accept")) append("Accept:");
        if (!named("Expect")) append("Expect:");
        if (post && map) {
            if (!named("Content-Type")) append("Content-Type:");
            if (!named("Transfer-Encoding")) append("Transfer-Encoding: chunked");
        }
    } catch (...) {
        curl_slist_free_all(list);
        throw;
    }
    return list;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (transfer->received.size() + bytes > kMaxBodyBytes) {
        transfer->tooLarge = true;
        return 0;  // ends the transfer with a write error
    }
    try {
        transfer->received.append(data, bytes);
    } catch (...) {
        return 0;
    }
    return bytes;
}

// Refuses an answer whose announced length is over the limit before any of its body is read.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    const std::string_view line(data, bytes);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && equalsIgnoringCase(trimmed(line.substr(0, colon)), "content-length")) {
        const std::string_view value = trimmed(line.substr(colon + 1));
        unsigned long long length = 0;
        bool number = !value.empty();
        for (char c : value) {
            if (c < '0' || c > '9' || length > kMaxBodyBytes) {
                number = number && c >= '0' && c <= '9';
                break;
            }
            length = length * 10 + static_cast<unsigned>(c - '0');
        }
        if (number && length > kMaxBodyBytes) {
            transfer->tooLarge = true;
            return 0;
        }
    }
    return bytes;
}

std::size_t onReadBody(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::string& body = transfer->options.body;
    const std::size_t n = std::min(size * count, body.size() - transfer->sent);
    std::memcpy(buffer, body.data() + transfer->sent, n);
    transfer->sent += n;
    return n;
}

// Puts a transfer back to its first byte when curl sends it again on a new connection.
int onSeekBody(void* user, curl_off_t offset, int origin) {
    auto* transfer = static_cast<Transfer*>(user);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > transfer->options.body.size()) {
        return CURL_SEEKFUNC_CANTSEEK;
    }
    transfer->sent = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

// The trust store: $SSL_CERT_FILE when set, else the system bundle. Never a CA directory: with one
// set, curl reloads the store for every connection instead of keeping it.
std::string trustStore() {
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) return file;
    static const std::string system = [] {
        std::string path = "/etc/ssl/certs/ca-certificates.crt";
        if (CURL* probe = curl_easy_init()) {
            char* builtIn = nullptr;
            if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &builtIn) == CURLE_OK && builtIn && *builtIn) path = builtIn;
            curl_easy_cleanup(probe);
        }
        return path;
    }();
    return system;
}

// ---------------------------------------------------------------------------------------------------
// The transport thread.

class Engine {
public:
    static Engine& instance() {
        static auto* engine = new Engine;
        return *engine;
    }

    // From any thread. False once the transport was released.
    bool submit(std::shared_ptr<Transfer> transfer) {
        // Somebody waits for a synchronous request: it goes at once.
        const bool urgent = transfer->delivery && transfer->delivery->sync;
        return enqueue(Item{std::move(transfer), nullptr, urgent});
    }
    // One of the transport's own jobs (ownThread): it runs on its thread or not at all.
    bool postOwn(Restful::Job job) { return enqueue(Item{nullptr, std::move(job), false, true}); }
    // A job of runInOrder, or of requestLater called at calledAt. Once the transport was released it
    // runs here, on the calling thread, and its requests fail as released.
    void postOrRun(Restful::Job job, Clock::time_point calledAt = {}) {
        Item item{nullptr, std::move(job), false, false, calledAt};
        if (!enqueue(std::move(item))) runGuarded(item);
    }

    // On this thread: a transfer whose caller gave up. One still waiting is never started; an active
    // one is ended through curl, which closes its connection or keeps it.
    void drop(const std::weak_ptr<Transfer>& weak) {
        auto transfer = weak.lock();
        if (!transfer || transfer->state == Transfer::State::Done) return;
        if (transfer->state == Transfer::State::Active) detach(transfer);
        transfer->state = Transfer::State::Done;
        transfer->delivery = nullptr;
    }

    void stop() noexcept {
        std::thread thread;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopped_) return;
            stopped_ = true;
            live_.store(false, std::memory_order_release);
            thread = std::move(thread_);
        }
        wake();
        if (thread.joinable()) {
            if (thread.get_id() == std::this_thread::get_id()) {
                thread.detach();
            } else {
                thread.join();
            }
        }
    }

private:
    struct Item {
        std::shared_ptr<Transfer> transfer;
        Restful::Job job;
        bool urgent = false;
        bool ownThread = false;  // a job that touches the transport thread's own state
        Clock::time_point calledAt{};  // a job of requestLater: when its caller called
    };
    struct Host {
        std::deque<std::shared_ptr<Transfer>> waiting;
        std::size_t active = 0;
    };
    // Runs a job of runInOrder or requestLater, the latter as its caller's call.
    static void runJob(const Item& item) {
        if (!item.job) return;
        if (item.calledAt == Clock::time_point{}) {
            item.job();
            return;
        }
        struct AsCalled {
            explicit AsCalled(const Clock::time_point* at) : outer(std::exchange(t_calledAt, at)) {}
            ~AsCalled() { t_calledAt = outer; }
            const Clock::time_point* const outer;
        } asCalled(&item.calledAt);
        item.job();
    }

    Engine() = default;

    // Takes the item only when it answers true: otherwise it is left as it was.
    bool enqueue(Item&& item) {
        // Inside a batch, once the thread runs: held on the calling thread until the batch ends.
        if (t_held.depth > 0 && live_.load(std::memory_order_acquire)) {
            t_held.items.push_back(std::move(item));
            return true;
        }
        bool wakeIt = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopped_) return false;
            if (!thread_.joinable()) start();
            const bool urgent = item.urgent;
            incoming_.push_back(std::move(item));
            wakeIt = needsWake(urgent);
        }
        if (wakeIt) wake();
        return true;
    }

public:
    // What the calling thread holds, handed over in its order; exportEnds when an export's batch ends
    // (what paces the ticks). What does not reach the queue ends here, as it would have had it come
    // then: once the transport was released, a request fails as released; should memory run out while
    // the queue grows, the requests not queued fail with that. See endHere for jobs.
    void handOverHeld(bool exportEnds) noexcept {
        if (t_held.items.empty()) return;
        std::vector<Item> items;
        items.swap(t_held.items);
        bool wakeIt = false;
        std::size_t queued = 0;
        std::exception_ptr shortOfMemory;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!stopped_) {
                bool urgent = false;
                try {
                    // A failed push_back leaves its item as it was.
                    for (; queued < items.size(); ++queued) {
                        urgent = urgent || items[queued].urgent;
                        incoming_.push_back(std::move(items[queued]));
                    }
                } catch (...) {
                    shortOfMemory = std::current_exception();
                }
                if (exportEnds) noteExport();
                wakeIt = queued > 0 && needsWake(urgent);
            }
        }
        if (wakeIt) wake();
        if (queued < items.size() && shortOfMemory) {
            LOG_ERROR << "    http transport: out of memory; " << items.size() - queued << " items not queued";
        }
        for (std::size_t i = queued; i < items.size(); ++i) endHere(items[i], shortOfMemory);
        // The buffer stays with the thread, so that a batch costs it no allocation once grown.
        items.clear();
        if (t_held.items.empty()) t_held.items.swap(items);
    }

    // The calling thread's batch.
    struct Held {
        int depth = 0;
        std::vector<Item> items;
    };
    static thread_local Held t_held;

private:
    // Under mutex_, for an item just queued: whether the caller must wake the thread. A busy thread
    // finds the item before it sleeps again, and a ticking one at its next tick: waking either would
    // cost the caller a system call (and the processor an interrupt) for nothing.
    bool needsWake(bool urgent) {
        const bool wakeIt = sleeping_ && !woken_ && (urgent || !ticking_);
        if (wakeIt) woken_ = true;
        return wakeIt;
    }

    // An item that did not reach the queue, on the calling thread: a request fails with `failure`
    // (released when there is none), a job of runInOrder runs, one of the transport's own is dropped.
    static void endHere(Item& item, const std::exception_ptr& failure) noexcept {
        try {
            if (item.transfer && item.transfer->delivery) {
                std::exception_ptr why = failure;
                if (!why) {
                    try {
                        why = releasedFailure();
                    } catch (...) {
                        why = std::current_exception();
                    }
                }
                item.transfer->delivery->deliver(HttpResponse{}, why);
            } else if (item.job && !item.ownThread) {
                runJob(item);
            }
        } catch (const std::exception& e) {
            LOG_ERROR << "    http transport: " << e.what();
        } catch (...) {
            LOG_ERROR << "    http transport: unknown exception";
        }
    }

    // Under mutex_: an export's batch was handed over (what starts and keeps the ticks).
    void noteExport() {
        const Clock::time_point now = Clock::now();
        callsInQuickSuccession_ = now - lastExport_ < kTickingFor;
        lastExport_ = now;
    }

    void wake() noexcept {
        const std::uint64_t one = 1;
        if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
    }

    // Under mutex_.
    void start() {
        // Sets up curl and the TLS library first, then registers the release at exit.
        if (auto step = g_beforeStart.load()) step();
        if (wakeFd_ < 0) {
            wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
        }
        if (hangUpFd_ < 0) {
            hangUpFd_ = ::epoll_create1(EPOLL_CLOEXEC);
            if (hangUpFd_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
        }
        thread_ = std::thread([this] { run(); });
        live_.store(true, std::memory_order_release);
    }

    CURLM* newMulti() {
        CURLM* multi = curl_multi_init();
        if (!multi) throw std::bad_alloc();
        curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(kMaxHostConnections));
        curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(kMaxTotalConnections));
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(kMaxTotalConnections));
        return multi;
    }

    static curl_socket_t openSocket(void* user, curlsocktype, curl_sockaddr* address) {
        auto* engine = static_cast<Engine*>(user);
        const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        if (fd < 0) return CURL_SOCKET_BAD;
        // Watched for the peer's hang-up only: data that arrives on a kept connection (a late TLS
        // session ticket) does not make it unusable, and curl judges it when it picks the connection.
        epoll_event watch{};
        watch.events = EPOLLRDHUP;
        watch.data.fd = fd;
        if (::epoll_ctl(engine->hangUpFd_, EPOLL_CTL_ADD, fd, &watch) != 0) {
            ::close(fd);
            return CURL_SOCKET_BAD;
        }
        return fd;
    }

    static int closeSocket(void* user, curl_socket_t fd) {
        (void)::epoll_ctl(static_cast<Engine*>(user)->hangUpFd_, EPOLL_CTL_DEL, fd, nullptr);
        return ::close(fd);
    }

    void run() noexcept {
        t_onTransportThread = true;
        pthread_setname_np(pthread_self(), "orlix-http");
        try {
            multi_ = newMulti();
        } catch (...) {
            LOG_ERROR << "    http transport: cannot start";
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
            live_.store(false, std::memory_order_release);
            return;
        }
        // The thread's half of the queue: the two halves change places each round and keep their
        // buffers, so that handing an item over costs its caller no allocation once they are grown.
        std::vector<Item> items;
        for (;;) {
            bool stopping;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                items.swap(incoming_);
                woken_ = false;
                stopping = stopped_;
            }
            if (stopping) break;
            for (auto& item : items) {
                if (item.job) {
                    runGuarded(item);
                } else {
                    admit(std::move(item.transfer));
                }
            }
            items.clear();
            // After a burst, the buffer goes rather than stays grown.
            if (items.capacity() > kKeptQueueItems) items = std::vector<Item>();
            expireDeadlines();
            startWaiting();
            int running = 0;
            curl_multi_perform(multi_, &running);
            collectFinished();
            startWaiting();
            sleep();
        }
        shutDown();
    }

    static void runGuarded(const Item& item) noexcept {
        try {
            runJob(item);
        } catch (const std::exception& e) {
            LOG_ERROR << "    http transport: " << e.what();
        } catch (...) {
            LOG_ERROR << "    http transport: unknown exception";
        }
    }

    void admit(std::shared_ptr<Transfer> transfer) {
        // A request that waited past its deadline behind other work is answered as a time-out and
        // never sent.
        if (Clock::now() >= transfer->deadline) {
            transfer->state = Transfer::State::Done;
            fail(std::exchange(transfer->delivery, nullptr), timeoutFailure());
            return;
        }
        lanes_[transfer->limit].push_back(transfer);
        hosts_[*transfer->base].waiting.push_back(std::move(transfer));
    }

    // Starts what waits, in call order per host, within the connection bounds.
    void startWaiting() {
        if (active_ >= kMaxTotalConnections) return;
        for (auto& [name, host] : hosts_) {
            while (host.active < kMaxHostConnections && active_ < kMaxTotalConnections && !host.waiting.empty()) {
                auto transfer = std::move(host.waiting.front());
                host.waiting.pop_front();
                if (transfer->state != Transfer::State::Waiting) continue;
                begin(transfer, host);
            }
        }
        for (auto it = hosts_.begin(); it != hosts_.end();) {
            it = it->second.active == 0 && it->second.waiting.empty() ? hosts_.erase(it) : std::next(it);
        }
    }

    void begin(const std::shared_ptr<Transfer>& transfer, Host& host) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(transfer->deadline - Clock::now());
        if (left.count() <= 0) {
            transfer->state = Transfer::State::Done;
            fail(std::exchange(transfer->delivery, nullptr), timeoutFailure());
            return;
        }
        try {
            configure(*transfer, left);
        } catch (...) {
            release(*transfer);
            transfer->state = Transfer::State::Done;
            fail(std::exchange(transfer->delivery, nullptr), std::current_exception());
            return;
        }
        if (curl_multi_add_handle(multi_, transfer->easy) != CURLM_OK) {
            release(*transfer);
            transfer->state = Transfer::State::Done;
            fail(std::exchange(transfer->delivery, nullptr),
                 failureOf("http request failed: cannot start"));
            return;
        }
        transfer->state = Transfer::State::Active;
        ++host.active;
        ++active_;
        active_transfers_.emplace(transfer->easy, transfer);
    }

    void configure(Transfer& t, std::chrono::milliseconds left) {
        if (!spare_.empty()) {
            t.easy = spare_.back();
            spare_.pop_back();
            curl_easy_reset(t.easy);
        } else {
            t.easy = curl_easy_init();
            if (!t.easy) throw std::bad_alloc();
        }
        CURL* e = t.easy;
        const std::string trust = trustStore();
        curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
        curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_CAINFO, trust.c_str());  // copied by curl
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left.count()));
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, openSocket);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
        curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, closeSocket);
        curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
        t.headerList = headerLines(t);
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headerList);
        if (t.options.method == 1) {
            curl_easy_setopt(e, CURLOPT_POST, 1L);
            if (t.options.headers.empty()) {
                curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.options.body.size()));
                curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.options.body.data());
            } else {
                curl_easy_setopt(e, CURLOPT_READFUNCTION, onReadBody);
                curl_easy_setopt(e, CURLOPT_READDATA, &t);
                curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, onSeekBody);
                curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
            }
            // A write goes out on a connection of its own: curl sends a request again by itself when a
            // kept connection closes before any answer, and a service may have acted on the first.
            if (!t.options.resendable) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
        } else {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        }
    }

    void release(Transfer& t) noexcept {
        if (t.headerList) {
            curl_slist_free_all(t.headerList);
            t.headerList = nullptr;
        }
        if (t.easy) {
            // Kept for the next request, within the bound: a handle keeps its caches.
            if (spare_.size() < kMaxTotalConnections) {
                spare_.push_back(t.easy);
            } else {
                curl_easy_cleanup(t.easy);
            }
            t.easy = nullptr;
        }
    }

    // Ends an active transfer through curl itself, on this thread: nothing else closes its socket.
    void detach(const std::shared_ptr<Transfer>& transfer) {
        curl_multi_remove_handle(multi_, transfer->easy);
        active_transfers_.erase(transfer->easy);
        auto host = hosts_.find(*transfer->base);
        if (host != hosts_.end() && host->second.active > 0) --host->second.active;
        if (active_ > 0) --active_;
        release(*transfer);
        transfer->state = Transfer::State::Done;
    }

    void collectFinished() {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            auto found = active_transfers_.find(message->easy_handle);
            if (found == active_transfers_.end()) continue;
            std::shared_ptr<Transfer> transfer = found->second;
            const CURLcode result = message->data.result;
            long status = 0;
            curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
            const char* type = nullptr;
            curl_easy_getinfo(transfer->easy, CURLINFO_CONTENT_TYPE, &type);
            if (type) transfer->contentType = type;
            detach(transfer);
            finish(transfer, result, static_cast<int>(status));
        }
    }

    void finish(const std::shared_ptr<Transfer>& transfer, CURLcode result, int status) {
        auto delivery = std::move(transfer->delivery);
        if (transfer->tooLarge) {
            fail(delivery, failureOf(kLargeBody));
            return;
        }
        if (result == CURLE_OPERATION_TIMEDOUT) {
            fail(delivery, timeoutFailure());
            return;
        }
        if (result != CURLE_OK) {
            std::string text = "http request failed: ";
            text += curl_easy_strerror(result);
            if (transfer->error[0]) {
                text += " (";
                text += shownUrl(transfer->error);  // curl names the host at most; never a query
                text += ")";
            }
            fail(delivery, failureOf(text));
            return;
        }
        // The body becomes text on the handler's thread, not on this one.
        delivery->handOver([delivery, status, body = std::move(transfer->received),
                            type = std::move(transfer->contentType), download = transfer->download]() mutable {
            HttpResponse answer;
            answer.status = status;
            if (download) {
                // The file's bytes as they came; the type is the caller's to judge.
                answer.body = std::move(body);
                delivery->deliver(answer, nullptr);
                return;
            }
            std::exception_ptr unreadable;
            try {
                answer.body = answerText(std::move(body), type);
            } catch (...) {
                unreadable = std::current_exception();
            }
            if (unreadable) {
                delivery->deliver(HttpResponse{}, std::move(unreadable));
                return;
            }
            delivery->deliver(answer, nullptr);
        });
    }

    void expireDeadlines() {
        const auto now = Clock::now();
        for (auto& [limit, lane] : lanes_) {
            // A lane is in call order, so in deadline order but for calls made on several threads at
            // nearly the same time: one that entered a few microseconds late waits for the one before.
            while (!lane.empty()) {
                auto transfer = lane.front().lock();
                if (transfer && transfer->state != Transfer::State::Done && transfer->deadline > now) break;
                lane.pop_front();
                if (!transfer || transfer->state == Transfer::State::Done) continue;
                if (transfer->state == Transfer::State::Active) detach(transfer);
                transfer->state = Transfer::State::Done;
                fail(std::exchange(transfer->delivery, nullptr), timeoutFailure());
            }
        }
    }

    Clock::time_point nextDeadline() const {
        auto next = Clock::time_point::max();
        for (const auto& [limit, lane] : lanes_) {
            for (const auto& weak : lane) {
                auto transfer = weak.lock();
                if (transfer && transfer->state != Transfer::State::Done) {
                    next = std::min(next, transfer->deadline);
                    break;
                }
            }
        }
        return next;
    }

    // Waits for the network, the next deadline or a new item. With nothing in flight, it also watches
    // the kept connections for their server's hang-up: such a connection is shut down at once rather
    // than left half-closed until the next request.
    void sleep() {
        long curlWait = -1;
        curl_multi_timeout(multi_, &curlWait);
        auto wait = std::chrono::milliseconds(curlWait < 0 ? 60000 : curlWait);
        const auto next = nextDeadline();
        if (next != Clock::time_point::max()) {
            const auto untilDeadline =
                std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()) + std::chrono::milliseconds(1);
            wait = std::min(wait, std::max(untilDeadline, std::chrono::milliseconds(0)));
        }
        curl_waitfd fds[2] = {curl_waitfd{wakeFd_, CURL_WAIT_POLLIN, 0}, curl_waitfd{hangUpFd_, CURL_WAIT_POLLIN, 0}};
        const bool idle = active_ == 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!incoming_.empty() || stopped_) return;
            sleeping_ = true;
            // A game that calls every frame hands over requests a few milliseconds apart. While
            // they keep coming the thread looks for them each tick, so that handing one over costs
            // the game's thread no wake of another processor; a quiet transport sleeps until woken.
            ticking_ = callsInQuickSuccession_ && Clock::now() - lastExport_ < kTickingFor;
            if (ticking_) wait = std::min(wait, kTick);
        }
        int ready = 0;
        curl_multi_poll(multi_, fds, idle ? 2u : 1u, static_cast<int>(wait.count()), &ready);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sleeping_ = false;
        }
        if (fds[0].revents) {
            std::uint64_t count = 0;
            (void)!::read(wakeFd_, &count, sizeof count);
        }
        if (idle && fds[1].revents) shutDownHungUp();
    }

    // With nothing in flight, every socket is a kept connection. One its server hung up on is shut
    // down here: the socket leaves CLOSE_WAIT at once, and curl, which owns and closes it, finds it
    // dead when it next looks for a connection to that host. The other kept connections and curl's
    // copy of the trust store stay.
    void shutDownHungUp() {
        epoll_event events[16];
        const int count = ::epoll_wait(hangUpFd_, events, 16, 0);
        for (int i = 0; i < count; ++i) {
            const int fd = events[i].data.fd;
            ::shutdown(fd, SHUT_RDWR);
            // Reported once: it stays hung up until curl closes it.
            (void)::epoll_ctl(hangUpFd_, EPOLL_CTL_DEL, fd, nullptr);
        }
    }

    // At exit: what was not answered is dropped (nothing waits for it any more); the connections close.
    void shutDown() noexcept {
        for (auto& [easy, transfer] : active_transfers_) {
            curl_multi_remove_handle(multi_, easy);
            release(*transfer);
            transfer->state = Transfer::State::Done;
        }
        // Handlers of requests that never ran stay unreleased: destroying them now could run code of
        // objects the exiting process has already torn down.
        static auto* dropped = new std::vector<std::shared_ptr<Transfer>>;
        for (auto& [easy, transfer] : active_transfers_) dropped->push_back(transfer);
        for (auto& [name, host] : hosts_) {
            for (auto& transfer : host.waiting) dropped->push_back(transfer);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& item : incoming_) {
                if (item.transfer) dropped->push_back(item.transfer);
            }
            incoming_.clear();
        }
        active_transfers_.clear();
        hosts_.clear();
        lanes_.clear();
        for (CURL* easy : spare_) curl_easy_cleanup(easy);
        spare_.clear();
        curl_multi_cleanup(multi_);
        multi_ = nullptr;
    }

    std::mutex mutex_;
    std::vector<Item> incoming_;
    std::thread thread_;
    bool stopped_ = false;
    // The thread runs and was not stopped: a batch may hold items for it (read without the lock).
    std::atomic<bool> live_{false};
    bool sleeping_ = false;  // the thread waits in poll (or is about to)
    bool woken_ = false;     // and was woken already
    bool ticking_ = false;   // and looks for new items at its next tick without being woken
    Clock::time_point lastExport_{};       // when the last export's batch was handed over
    bool callsInQuickSuccession_ = false;  // and the one before it within kTickingFor
    int wakeFd_ = -1;        // never closed: a late caller may still write to it
    int hangUpFd_ = -1;      // the sockets curl opened, watched for their peer's hang-up

    // The transport thread's own.
    CURLM* multi_ = nullptr;
    std::map<std::string, Host> hosts_;
    std::map<CURL*, std::shared_ptr<Transfer>> active_transfers_;
    std::map<Clock::duration, std::deque<std::weak_ptr<Transfer>>> lanes_;
    std::vector<CURL*> spare_;
    std::size_t active_ = 0;
};

thread_local Engine::Held Engine::t_held;

// ---------------------------------------------------------------------------------------------------

// A request that fails before it is handed over: its handler runs at once on the calling thread, or,
// for an asynchronous request inside a job of requestLater (on the transport's thread), on a handler
// thread. A synchronous one's caller waits for nothing more, so its handler runs before it returns.
bool refuseAtOnce(const std::shared_ptr<Delivery>& delivery, std::exception_ptr failure) {
    if (t_calledAt != nullptr && !delivery->sync) {
        fail(delivery, std::move(failure));
    } else {
        delivery->deliver(HttpResponse{}, std::move(failure));
    }
    return false;
}

// Checks on the calling thread, then hands over to the transport thread. Answers false when the
// request already failed its checks (its handler has then run, on this thread). A URL the transport
// refuses throws, the handler not called; inside a job of requestLater it fails the request instead.
bool send(std::string url, RequestOptions options, const std::shared_ptr<Delivery>& delivery) {
    // The deadline counts from the call.
    const Clock::time_point deadline = (t_calledAt != nullptr ? *t_calledAt : Clock::now()) + kRequestTimeout;
    auto transfer = std::make_shared<Transfer>();
    try {
        transfer->url = encodeUrlOf(std::move(url));
        transfer->base = BaseCache::instance().baseOf(transfer->url);
    } catch (const std::invalid_argument&) {
        // No caller is left to catch it there.
        if (t_calledAt == nullptr) throw;
        return refuseAtOnce(delivery, std::current_exception());
    }
    if (options.method != 0 && options.method != 1) return refuseAtOnce(delivery, failureOf("unknown http method"));
    transfer->texts = Restful::sharedRequestTexts();
    if (!headersAreSafe(options, *transfer->texts)) {
        LOG_ERROR << "    http request refused: a header holds CR, LF or NUL";
        return refuseAtOnce(delivery, failureOf("http header holds CR, LF or NUL"));
    }
    if (options.method == 0) options.body.clear();  // a GET never carries a body
    transfer->options = std::move(options);
    transfer->deadline = deadline;
    transfer->limit = kRequestTimeout;
    transfer->delivery = delivery;
    if (delivery->sync) delivery->transfer = transfer;
    if (!Engine::instance().submit(std::move(transfer))) return refuseAtOnce(delivery, releasedFailure());
    return true;
}

// After a synchronous request's caller gave up: its transfer is let go, on the transport's thread.
// Should that not be possible, it ends at its deadline as any other: the caller heard its outcome.
void dropTransferOf(const Delivery& delivery) noexcept {
    try {
        LOG_DEBUG << "    http request cancelled";
        Engine::instance().postOwn([transfer = delivery.transfer] { Engine::instance().drop(transfer); });
    } catch (...) {
    }
}

std::shared_ptr<Delivery> newDelivery(bool sync) {
    return std::make_shared<Delivery>(sync, sync && t_onHandlerThread);
}

}  // namespace

void Restful::Request(std::string url, RequestOptions options, ResponseHandler handler) {
    auto delivery = newDelivery(false);
    delivery->call = std::move(handler);
    send(std::move(url), std::move(options), delivery);
}

void Restful::RequestWithTag(std::string url, RequestOptions options, TaggedResponseHandler handler,
                             std::string tag) {
    auto delivery = newDelivery(false);
    delivery->call = [handler = std::move(handler), tag = std::move(tag)](const HttpResponse& response,
                                                                          std::exception_ptr failure) {
        handler(response, failure, failure ? std::string() : tag);
    };
    send(std::move(url), std::move(options), delivery);
}

void Restful::RequestSync(std::string url, RequestOptions options, ResponseHandler handler) {
    auto delivery = newDelivery(true);
    delivery->call = std::move(handler);
    const CancelEntry entry(*delivery);
    if (t_onTransportThread) {
        // A job of runInOrder or requestLater: the transport would wait for itself.
        LOG_ERROR << "    http request refused: " << kSyncOnTransportThread;
        delivery->deliver(HttpResponse{}, failureOf(kSyncOnTransportThread));
    } else if (entry.refused()) {
        LOG_DEBUG << "    http request not sent: cancelled";
        delivery->deliver(HttpResponse{}, cancelledFailure());
    } else if (send(std::move(url), std::move(options), delivery)) {
        Engine::instance().handOverHeld(false);
        // The deadline answers a request that hangs, so this wait is bounded too.
        delivery->waitDone();
        if (delivery->cancelledHere) dropTransferOf(*delivery);
    }
    if (delivery->handlerError) std::rethrow_exception(delivery->handlerError);
}

void Restful::Download(const std::string& url, const std::string& path, int /*reserved*/, ResponseHandler handler) {
    if (t_onTransportThread) throw std::logic_error(kSyncOnTransportThread);
    const Clock::time_point deadline = Clock::now() + kDownloadTimeout;
    // The outcome is collected here and judged on this thread.
    struct Outcome {
        HttpResponse response;
        std::exception_ptr failure;
    };
    auto outcome = std::make_shared<Outcome>();
    auto delivery = std::make_shared<Delivery>(true, true);
    delivery->call = [outcome](const HttpResponse& response, std::exception_ptr failure) {
        outcome->response = response;
        outcome->failure = std::move(failure);
    };
    const CancelEntry entry(*delivery);
    if (entry.refused()) {
        LOG_DEBUG << "    http download not sent: cancelled";
        if (handler) handler(HttpResponse{}, cancelledFailure());
        return;
    }
    auto transfer = std::make_shared<Transfer>();
    transfer->url = encodeUrlOf(url);
    transfer->base = BaseCache::instance().baseOf(transfer->url);
    transfer->download = true;
    transfer->deadline = deadline;
    transfer->limit = kDownloadTimeout;
    transfer->delivery = delivery;
    delivery->transfer = transfer;
    if (!Engine::instance().submit(std::move(transfer))) std::rethrow_exception(releasedFailure());
    Engine::instance().handOverHeld(false);
    delivery->waitDone();
    if (delivery->cancelledHere) {
        // Given up, not failed: the handler hears of it, as from a request cancelled before it went.
        dropTransferOf(*delivery);
        if (handler) handler(HttpResponse{}, outcome->failure);
        return;
    }
    if (outcome->failure) std::rethrow_exception(outcome->failure);
    HttpResponse answer = std::move(outcome->response);
    if (answer.status != 200) {
        // An error page is not the file: hand it to the handler and leave the file alone.
        if (handler) handler(answer, nullptr);
        return;
    }
    std::ofstream file(path, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!file) throw std::runtime_error("download: cannot open the file");
    file.write(answer.body.data(), static_cast<std::streamsize>(answer.body.size()));
    if (!file) throw std::runtime_error("download: cannot write the file");
    file.close();
    if (file.fail()) {
        if (handler) handler(HttpResponse{}, failureOf("download: cannot close the file"));
        return;
    }
    answer.body = "download success";
    if (handler) handler(answer, nullptr);
}

bool Restful::isUsableUrl(const std::string& url) noexcept {
    try {
        parseBase(encodeUrl(url));
        return true;
    } catch (...) {
        return false;
    }
}

bool Restful::isCancelled(const std::exception_ptr& failure) {
    if (!failure) return false;
    try {
        std::rethrow_exception(failure);
    } catch (const CancelledRequest&) {
        return true;
    } catch (...) {
    }
    return false;
}

bool Restful::isTimeout(const std::exception_ptr& failure) {
    if (!failure) return false;
    try {
        std::rethrow_exception(failure);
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

void Restful::requestLater(Job job) {
    Engine::instance().postOrRun(std::move(job), Clock::now());
}

void Restful::runInOrder(Job job) { Engine::instance().postOrRun(std::move(job)); }

Restful::HandOverBatch::HandOverBatch() noexcept { ++Engine::t_held.depth; }

bool Restful::HandOverBatch::holding() noexcept { return Engine::t_held.depth > 0; }

Restful::HandOverBatch::~HandOverBatch() {
    if (--Engine::t_held.depth == 0) Engine::instance().handOverHeld(true);
}

void Restful::releaseTransport() noexcept { Engine::instance().stop(); }

void Restful::setBeforeStart(void (*step)() noexcept) noexcept { g_beforeStart.store(step); }

}  // namespace sdk

// A transfer's life on the transport thread: its curl handle set up and started, its body read and
// written, a request sent once more in its place after a kept connection turned out closed, and its
// one end, whatever ends it, with its handler handed the outcome (and the next write of its order key
// let go).
#include "sdk/http/CurlEngine.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "sdk/http/CurlEngineInternal.h"
#include "sdk/http/CurlFeatures.h"
#include "sdk/http/WireText.h"
#include "sdk/log/Log.h"

namespace sdk::transport {
namespace {

// An answer larger than this is a failure; it is never read into memory whole. The answer budget's
// reserve is sized to hold one such answer, and its small room one start per request in flight.
constexpr std::size_t kMaxBodyBytes = AnswerBudget::Limits{}.largestAnswer;
static_assert(AnswerBudget::Limits{}.answersAtOnce == QueueLimits{}.total,
              "the answer budget's small room has a share for every request in flight");
// What a transfer reads in one turn of the transport's loop: an answer of megabytes streaming in
// holds the thread for a turn of every transfer's, not for the whole of its body, so what other
// threads hand over and every other transfer's bytes wait a few milliseconds at most.
constexpr std::size_t kTurnBytes = 64u * 1024u;
const char* const kLargeBody = "http answer body is larger than 16 MiB";

// Sets a curl option; a refusal fails the request that was being set up.
template <class Value>
void set(CURL* easy, CURLoption option, Value value) {
    if (curl_easy_setopt(easy, option, value) != CURLE_OK) {
        throw std::runtime_error("cannot set up the transfer (option " + std::to_string(option) + ")");
    }
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (transfer->received.size() + bytes > kMaxBodyBytes) {
        transfer->tooLarge = true;
        return 0;  // ends the transfer with a write error
    }
    if (transfer->readThisTurn >= kTurnBytes) {
        // curl keeps these bytes until the loop's next turn (Engine::nextTurn).
        transfer->paused = Transfer::Paused::forTurn;
        return CURL_WRITEFUNC_PAUSE;
    }
    if (transfer->received.empty()) {
        // An answer that announced its length asks for room for all of it at once.
        curl_off_t length = -1;
        if (curl_easy_getinfo(transfer->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
            length > 0 && static_cast<std::uint64_t>(length) <= kMaxBodyBytes) {
            transfer->received.expect(static_cast<std::size_t>(length));
        }
    }
    switch (transfer->received.append(data, bytes)) {
        case AnswerBody::Appended::yes:
            transfer->readThisTurn += bytes;
            return bytes;
        case AnswerBody::Appended::wait:
            // curl keeps these bytes and reads no more until the transport resumes it, once answer
            // bytes were given back (Engine::resumePaused); its deadline runs on meanwhile.
            transfer->paused = Transfer::Paused::forRoom;
            return CURL_WRITEFUNC_PAUSE;
        case AnswerBody::Appended::noMemory:
            transfer->noMemory = true;
            break;
    }
    return 0;  // ends the transfer with a write error
}

// Refuses an answer whose announced length is over the limit before any of its body is read.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (announcesLengthOver(std::string_view(data, bytes), kMaxBodyBytes)) {
        transfer->tooLarge = true;
        return 0;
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
    if (origin != SEEK_SET || offset < 0 ||
        static_cast<std::uint64_t>(offset) > transfer->options.body.size()) {
        return CURL_SEEKFUNC_CANTSEEK;
    }
    transfer->sent = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

// curl's call for a new connection's TLS context, before its handshake. The transfer carries the
// settings that hold the anchors while it connects.
CURLcode useAnchors(CURL*, void* context, void* anchors) {
    static_cast<const TrustAnchors*>(anchors)->install(static_cast<SSL_CTX*>(context));
    return CURLE_OK;
}

}  // namespace

bool lookupTarget(const Transfer& t, std::string& name, int& port) {
    return t.settings && t.settings->lookupTarget(*t.origin, name, port);
}

// Answers whether the transfer went into curl; one that did not has ended.
bool Engine::begin(const std::shared_ptr<Transfer>& transfer) noexcept {
    const auto now = Clock::now();
    if (now >= transfer->sendBy()) {
        end(transfer, Ending::failed(timeoutFailure()));
        return false;
    }
    // A write of an order key has its whole time from here, however long it waited behind the writes
    // before it or for room: a service that takes writes in the order they came sees each one only
    // after the one before it ended, so waiting is the price of its order, not a fault of its own.
    if (transfer->orderedWrite()) transfer->deadline = now + kRequestTimeout;
    // Should it fail, this request fails on its own; the transport goes on.
    bool started = false;
    orEnd(transfer, [&] {
        // First: once in curl, its deadline ends it if nothing else does.
        timers_.push(Timer{transfer->deadline, transfer, Transfer::State::Active});
        startInCurl(transfer, now);
        transfer->state = Transfer::State::Active;
        started = true;
    });
    return started;
}

void Engine::startInCurl(const std::shared_ptr<Transfer>& transfer, Clock::time_point now) {
    configure(*transfer, std::chrono::duration_cast<std::chrono::milliseconds>(transfer->deadline - now));
    if (curl_multi_add_handle(multi_, transfer->easy) != CURLM_OK) throw std::runtime_error("cannot start");
    active_.emplace(transfer->easy, transfer);
}

void Engine::configure(Transfer& t, std::chrono::milliseconds left) {
    if (!spare_.empty()) {
        t.easy = spare_.back();
        spare_.pop_back();
    } else {
        t.easy = curl_easy_init();
        if (!t.easy) throw std::bad_alloc();
    }
    const CurlFeatures& features = CurlFeatures::loaded();
    const NetworkSettings& settings = *t.settings;
    CURL* e = t.easy;
    set(e, CURLOPT_URL, t.url.c_str());
    set(e, CURLOPT_PRIVATE, &t);
    set(e, CURLOPT_NOSIGNAL, 1L);
    set(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    if (features.protocolsText) {
        set(e, CURLOPT_PROTOCOLS_STR, "http,https");
    } else {
        // The only way a libcurl older than 7.85 has.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        set(e, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#pragma GCC diagnostic pop
    }
    // The URL goes out as built: "../" in an id is sent as it stands, never resolved away.
    if (features.pathAsIs) set(e, CURLOPT_PATH_AS_IS, 1L);
    if (features.quickExit) set(e, CURLOPT_QUICK_EXIT, 1L);
    const TrustStore& store = *settings.store;
    if (const TrustAnchors* anchors = store.anchors()) {
        // curl reads the store's tag itself; the connection's TLS context verifies with the anchors.
        curl_blob tag{const_cast<char*>(store.tag().data()), store.tag().size(), CURL_BLOB_COPY};
        set(e, CURLOPT_CAINFO_BLOB, &tag);
        set(e, CURLOPT_SSL_CTX_FUNCTION, useAnchors);
        set(e, CURLOPT_SSL_CTX_DATA, const_cast<TrustAnchors*>(anchors));
    } else if (!store.path().empty()) {
        set(e, CURLOPT_CAINFO, store.path().c_str());  // copied by curl
    } else {
        curl_blob blob{const_cast<char*>(store.bytes().data()), store.bytes().size(), CURL_BLOB_COPY};
        set(e, CURLOPT_CAINFO_BLOB, &blob);
    }
    set(e, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    // Set even when empty: curl then reads no proxy variable of its own.
    set(e, CURLOPT_PROXY, settings.proxyFor(t.origin->https).c_str());
    set(e, CURLOPT_NOPROXY, settings.noProxy.c_str());
    set(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    set(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left.count()));
    set(e, CURLOPT_ERRORBUFFER, t.error);
    set(e, CURLOPT_WRITEFUNCTION, onBody);
    set(e, CURLOPT_WRITEDATA, &t);
    set(e, CURLOPT_HEADERFUNCTION, onHeader);
    set(e, CURLOPT_HEADERDATA, &t);
    set(e, CURLOPT_OPENSOCKETFUNCTION, openSocket);
    set(e, CURLOPT_OPENSOCKETDATA, this);
    set(e, CURLOPT_CLOSESOCKETFUNCTION, closeSocket);
    set(e, CURLOPT_CLOSESOCKETDATA, this);
    if (t.addresses) {
        std::string name;
        int port = 0;
        lookupTarget(t, name, port);
        std::string entry = name + ":" + std::to_string(port) + ":";
        for (std::size_t i = 0; i < t.addresses->size(); ++i) {
            const std::string& address = (*t.addresses)[i];
            if (i > 0) entry += ',';
            entry += address.find(':') != std::string::npos ? "[" + address + "]" : address;
        }
        t.resolveList = curl_slist_append(nullptr, entry.c_str());
        if (!t.resolveList) throw std::bad_alloc();
        set(e, CURLOPT_RESOLVE, t.resolveList);
    }
    if (t.texts) {
        const HeaderTexts texts{t.texts->transactionId, t.texts->callerId, t.texts->callerDetail};
        t.headerList = headerLines(t.options, &texts);
    } else {
        t.headerList = headerLines(t.options, nullptr);
    }
    set(e, CURLOPT_HTTPHEADER, t.headerList);
    if (t.options.method == 1) {
        set(e, CURLOPT_POST, 1L);
        if (t.options.headers.empty()) {
            set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.options.body.size()));
            set(e, CURLOPT_POSTFIELDS, t.options.body.data());
        } else {
            t.sent = 0;
            set(e, CURLOPT_READFUNCTION, onReadBody);
            set(e, CURLOPT_READDATA, &t);
            set(e, CURLOPT_SEEKFUNCTION, onSeekBody);
            set(e, CURLOPT_SEEKDATA, &t);
        }
    } else {
        set(e, CURLOPT_HTTPGET, 1L);
    }
    // A request that must reach its service at most once (a POST not marked resendable) goes out on a
    // connection of its own: curl sends a request again by itself when a kept connection closes before
    // any answer, and a service may have acted on the first. A request sent again goes on a new
    // connection too.
    if (t.atMostOnce() || t.sentAgain) set(e, CURLOPT_FRESH_CONNECT, 1L);
}

void Engine::release(Transfer& t) noexcept {
    if (t.headerList) {
        curl_slist_free_all(t.headerList);
        t.headerList = nullptr;
    }
    if (t.resolveList) {
        // curl takes the list over when the transfer starts, and until then keeps it past a reset:
        // a handle released before that (dropped or ended at once) would read the freed list when it
        // next starts a transfer.
        if (t.easy) (void)curl_easy_setopt(t.easy, CURLOPT_RESOLVE, static_cast<curl_slist*>(nullptr));
        curl_slist_free_all(t.resolveList);
        t.resolveList = nullptr;
    }
    if (t.easy) {
        // Kept for the next request, within the bound: a handle keeps its caches. Reset now, so it
        // points at no transfer that may be gone by then.
        bool kept = false;
        if (spare_.size() < QueueLimits{}.total) {
            curl_easy_reset(t.easy);
            try {
                spare_.push_back(t.easy);
                kept = true;
            } catch (...) {
                // No memory for the list: the handle goes.
            }
        }
        if (!kept) curl_easy_cleanup(t.easy);
        t.easy = nullptr;
    }
}

// Takes the transfer's handle out of curl, whether or not it was started, on this thread: nothing
// else closes its socket.
void Engine::detach(Transfer& t) noexcept {
    if (t.easy) {
        curl_multi_remove_handle(multi_, t.easy);
        active_.erase(t.easy);
    }
    release(t);
}

// Whether any byte of the request may have been written to a connection: curl counts the request's
// bytes it wrote (its header, and a body sent with it) and those it sent through its upload path (the
// rest, when the first write did not take all). A request sent once more after a kept connection
// turned out closed may have left the first time.
bool Engine::mayHaveLeft(const Transfer& t) noexcept {
    if (t.sentAgain) return true;
    if (!t.easy) return false;
    long requestBytes = 0;
    curl_off_t uploaded = 0;
    if (curl_easy_getinfo(t.easy, CURLINFO_REQUEST_SIZE, &requestBytes) != CURLE_OK ||
        curl_easy_getinfo(t.easy, CURLINFO_SIZE_UPLOAD_T, &uploaded) != CURLE_OK) {
        return true;  // not known: it may have
    }
    return requestBytes != 0 || uploaded != 0;
}

// Every transfer ends here, whatever ends it (answered, failed, timed out, dropped unsent, given up
// by its caller, stopped at exit), and once: its handle leaves curl, its place in its queue and in
// its key's order frees, and its handler hears of it where it runs.
void Engine::end(const std::shared_ptr<Transfer>& transfer, Ending how) noexcept {
    Transfer& t = *transfer;
    if (t.state == Transfer::State::Done) return;
    const bool takenIn = t.state != Transfer::State::Handed;
    const bool inFlight = t.state == Transfer::State::Active;
    if (t.state == Transfer::State::Waiting) {
        // It may stand in a list of the waiting: swept before the thread goes on (not here, where the
        // list may be the one being walked).
        if (t.parked) {
            endedParked_ = true;
        } else {
            endedQueued_ |= 1u << static_cast<unsigned>(t.options.queue);
        }
    }
    // Told before its handle leaves curl, which alone knows what it wrote: a failure of a request of
    // which nothing was written anywhere says so, for a caller whose request changes a service's state.
    if (how.kind == Ending::Kind::failed && !(inFlight && mayHaveLeft(t))) {
        how.failure = neverSentFailure(std::move(how.failure));
    }
    t.state = Transfer::State::Done;
    detach(t);
    if (inFlight) {
        const QueueOutcome outcome = how.kind == Ending::Kind::answered ? QueueOutcome::answered
                                     : isTimeoutFailure(how.failure)    ? QueueOutcome::timedOut
                                                                        : QueueOutcome::failed;
        queues_.ended(t.options.queue, outcome);
    }
    unpark(t);
    if (t.heldByOrder) {
        heldWrites_.erase(t.order.number());
        t.heldByOrder = false;
    }
    if (t.awaitedAtExit) uncountForExit(t);
    if (const std::uint64_t next = order_.ended(t.order)) letGo(next);
    if (takenIn) --live_transfers_;
    // An answer's bytes go to its handler and stay counted in the answer budget until it has
    // returned; any other ending gives them back now.
    if (how.kind != Ending::Kind::answered) t.received.clear();
    tellHandler(t, how);
}

void Engine::letGo(std::uint64_t number) noexcept {
    const auto found = heldWrites_.find(number);
    if (found == heldWrites_.end()) return;
    const std::shared_ptr<Transfer> transfer = found->second.lock();
    heldWrites_.erase(found);
    if (!transfer || transfer->state != Transfer::State::Waiting) return;
    transfer->heldByOrder = false;
    // From now on it waits as a request just made: for room in its queue, into its last second at most.
    transfer->deadline = Clock::now() + kRequestTimeout;
    try {
        timers_.push(Timer{transfer->sendBy(), transfer, Transfer::State::Waiting});
    } catch (...) {
        // Out of memory: it waits for room without its last-second check; once sent, its deadline
        // ends it.
    }
}

void Engine::tellHandler(Transfer& t, Ending& how) noexcept {
    switch (how.kind) {
        case Ending::Kind::stopped:
            // Its handler stays unreleased: letting it go now could run code of objects the exiting
            // process has already torn down.
            return;
        case Ending::Kind::dropped:
            t.delivery = nullptr;
            return;
        case Ending::Kind::failed:
            if (auto delivery = std::exchange(t.delivery, nullptr)) delivery->fail(std::move(how.failure));
            return;
        case Ending::Kind::answered:
            break;
    }
    auto delivery = std::exchange(t.delivery, nullptr);
    if (!delivery) return;
    // The body becomes text on the handler's thread, not on this one. Its bytes stay counted in the
    // answer budget until the handler has returned and the job is gone.
    auto job = [delivery, status = how.status, body = std::move(t.received), type = std::move(t.contentType),
                download = t.download]() mutable {
        HttpResponse answer;
        answer.status = status;
        std::exception_ptr unreadable;
        try {
            // A download's bytes as they came (the type is the caller's to judge); any other answer's
            // as text. Joining a body kept in pieces may find no memory.
            answer.body = download ? body.take() : answerText(body.take(), type);
        } catch (...) {
            unreadable = std::current_exception();
        }
        if (unreadable) {
            delivery->deliver(HttpResponse{}, std::move(unreadable));
            return;
        }
        delivery->deliver(answer, nullptr);
    };
    static_assert(HandlerJob::fitsInside<decltype(job)>(), "an answer's hand-over allocates");
    delivery->handOver(std::move(job));
}

void Engine::drop(const std::weak_ptr<Transfer>& weak) {
    if (auto transfer = weak.lock()) end(transfer, Ending::dropped());
}

void Engine::collectFinished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        auto found = active_.find(message->easy_handle);
        if (found == active_.end()) continue;
        std::shared_ptr<Transfer> transfer = found->second;
        const CURLcode result = message->data.result;
        if (sendAgain(transfer, result)) continue;
        long status = 0;
        curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
        const char* type = nullptr;
        curl_easy_getinfo(transfer->easy, CURLINFO_CONTENT_TYPE, &type);
        if (transfer->tooLarge) {
            end(transfer, Ending::failed(failureOf(kLargeBody)));
        } else if (transfer->noMemory) {
            end(transfer, Ending::failed(std::make_exception_ptr(std::bad_alloc())));
        } else if (result == CURLE_OPERATION_TIMEDOUT) {
            end(transfer, Ending::failed(timeoutFailure()));
        } else if (result != CURLE_OK) {
            std::string text = curl_easy_strerror(result);
            if (transfer->error[0]) {
                text += " (";
                text += shownUrl(transfer->error);  // curl names the host at most; never a query
                text += ")";
            }
            end(transfer, Ending::failed(failureOf(text)));
        } else {
            try {
                if (type) transfer->contentType = type;
            } catch (...) {
                end(transfer, Ending::failed(std::current_exception()));
                continue;
            }
            end(transfer, Ending::answered(static_cast<int>(status)));
        }
    }
}

// A request that may be sent twice (a GET, or a resendable POST: a remote event, a stat's set) whose
// kept connection turned out closed when it was sent: nothing of an answer came, so it goes once more,
// on a new connection, while there is time. It keeps its place in its queue and its deadline: a full
// queue never holds it back.
bool Engine::sendAgain(const std::shared_ptr<Transfer>& transfer, CURLcode result) noexcept {
    if (transfer->sentAgain || transfer->download || transfer->atMostOnce()) return false;
    const auto now = Clock::now();
    if (now >= transfer->sendBy()) return false;
    if (result != CURLE_SEND_ERROR && result != CURLE_RECV_ERROR && result != CURLE_GOT_NOTHING) return false;
    long headerBytes = 0;
    long newConnections = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_HEADER_SIZE, &headerBytes);
    curl_easy_getinfo(transfer->easy, CURLINFO_NUM_CONNECTS, &newConnections);
    if (headerBytes != 0 || newConnections != 0) return false;
    LOG_DEBUG << "    http request sent again: its kept connection was closed";
    detach(*transfer);
    transfer->sentAgain = true;
    transfer->received.clear();
    transfer->paused = Transfer::Paused::no;
    transfer->readThisTurn = 0;
    transfer->contentType.clear();
    transfer->error[0] = '\0';
    orEnd(transfer, [&] { startInCurl(transfer, now); });
    return true;
}

}  // namespace sdk::transport

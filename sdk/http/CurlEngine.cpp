#include "sdk/http/CurlEngine.h"

#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "sdk/http/CurlFeatures.h"
#include "sdk/http/WireText.h"
#include "sdk/log/Log.h"
#include "sdk/platform/Process.h"

namespace sdk::transport {
namespace {

// An answer larger than this is a failure; it is never read into memory whole.
constexpr std::size_t kMaxBodyBytes = 16u * 1024u * 1024u;
// The queue's halves keep room for this many items between rounds (a few hundred kilobytes); a half
// grown past it by a burst is let go once the burst is taken.
constexpr std::size_t kKeptQueueItems = 1024;
// After a burst of at least this many requests has ended, freed memory goes back to the system.
constexpr std::size_t kBurstWorthTrimming = 1024;
// A remote event noted off a game's export waits at most this long for the transport thread to wake
// for something else (the game's next export, an answer) before the thread wakes for it alone.
constexpr std::chrono::milliseconds kEventDelay{50};
// While the trust store cannot be read and no initialisation gave settings, a request fails at once
// with why; the store is read again after this long.
constexpr std::chrono::seconds kSettingsRetry{5};

const char* const kLargeBody = "http answer body is larger than 16 MiB";

thread_local bool t_onTransportThread = false;
thread_local const JobContext* t_job = nullptr;

// The calling thread's batch.
struct Held {
    int depth = 0;
    std::vector<Engine::Item> items;
    // Remote events the thread noted meanwhile, moved into their backlog as the batch ends.
    Restful::EventFeed eventFeed = nullptr;
    Restful::EventFlush flushEvents = nullptr;
};
thread_local Held t_held;

std::exception_ptr requestFailure(const std::string& text) {
    return failureOf("http request failed: " + text);
}

// Sets a curl option; a refusal fails the request that was being set up.
template <class Value>
void set(CURL* easy, CURLoption option, Value value) {
    if (curl_easy_setopt(easy, option, value) != CURLE_OK) {
        throw std::runtime_error("http request failed: cannot set up the transfer (option " +
                                 std::to_string(option) + ")");
    }
}

// The host and port a proxy URL names (curl's defaults: 443 for an https proxy, else 1080).
bool proxyHostOf(const std::string& proxy, std::string& host, int& port) {
    std::string_view rest(proxy);
    bool https = false;
    if (const std::size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
        https = equalsIgnoringCase(rest.substr(0, scheme), "https");
        rest.remove_prefix(scheme + 3);
    }
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    std::string_view portText;
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) return false;
        host = std::string(rest.substr(1, close - 1));
        if (close + 1 < rest.size() && rest[close + 1] == ':') portText = rest.substr(close + 2);
    } else {
        const std::size_t colon = rest.find(':');
        host = std::string(rest.substr(0, colon));
        if (colon != std::string_view::npos) portText = rest.substr(colon + 1);
    }
    port = https ? 443 : 1080;
    if (!portText.empty()) {
        int value = 0;
        for (const char c : portText) {
            if (c < '0' || c > '9' || value > 65535) return false;
            value = value * 10 + (c - '0');
        }
        if (value <= 0 || value > 65535) return false;
        port = value;
    }
    for (char& c : host) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return !host.empty();
}

bool isAddressLiteral(const std::string& host) {
    return host.find(':') != std::string::npos || host.find_first_not_of("0123456789.") == std::string::npos;
}

// The name a transfer's connection needs looked up, and its port: its proxy's when it goes through
// one, else its own host's. False when there is nothing to look up (an address, or a proxy we cannot
// read, which curl then looks up itself).
bool lookupTarget(const Transfer& t, std::string& name, int& port) {
    const std::string& proxy = t.settings ? t.settings->proxyFor(t.origin->https) : std::string();
    if (!proxy.empty()) {
        if (!proxyHostOf(proxy, name, port)) return false;
        return !isAddressLiteral(name);
    }
    if (t.origin->literal) return false;
    name = t.origin->host;
    port = t.origin->port;
    return true;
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

}  // namespace

const JobContext* currentJob() noexcept {
    return t_job;
}
bool onTransportThread() noexcept {
    return t_onTransportThread;
}

Engine& Engine::instance() {
    static auto* engine = new Engine;
    return *engine;
}

Engine::Engine() : lookups_([this] { wake(); }) {}

// ---------------------------------------------------------------------------------------------------
// Any thread.

bool Engine::submit(std::shared_ptr<Transfer> transfer) {
    if (t_onTransportThread) {
        accept(std::move(transfer));
        return true;
    }
    // Somebody waits for a synchronous request: it goes at once, ahead of what waits to be run.
    const bool urgent = transfer->delivery && transfer->delivery->sync;
    return enqueue(Item{std::move(transfer), nullptr, urgent});
}

bool Engine::postOwn(Restful::Job job) {
    return enqueue(Item{nullptr, std::move(job), false, true});
}

void Engine::postOrRun(Restful::Job job, Clock::time_point calledAt) {
    const JobContext* outer = t_job;
    Item item{nullptr, std::move(job), false, false, calledAt, outer ? outer->session : currentSession()};
    if (!enqueue(std::move(item))) runGuarded(item);
}

bool Engine::enqueue(Item&& item) {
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
        incoming_.push_back(std::move(item));
        wakeIt = needsWake();
    }
    if (wakeIt) wake();
    return true;
}

void Engine::beginBatch() noexcept {
    ++t_held.depth;
}

bool Engine::batching() noexcept {
    return t_held.depth > 0;
}

void Engine::endBatch() noexcept {
    if (--t_held.depth != 0) return;
    if (const Restful::EventFlush flush = std::exchange(t_held.flushEvents, nullptr); flush && flush() > 0) {
        eventFeed_.store(t_held.eventFeed, std::memory_order_release);
        // With a request of its own the batch wakes the thread anyway, which then feeds the events too.
        if (!eventsPending_.exchange(true, std::memory_order_acq_rel) && t_held.items.empty())
            noteEventsLazily();
    }
    handOverHeld();
}

bool Engine::flushAtBatchEnd(Restful::EventFeed feed, Restful::EventFlush flush) noexcept {
    if (t_held.depth == 0 || !instance().live_.load(std::memory_order_acquire)) return false;
    t_held.eventFeed = feed;
    t_held.flushEvents = flush;
    return true;
}

void Engine::handOverHeld() noexcept {
    if (t_held.items.empty()) return;
    std::vector<Item> items;
    items.swap(t_held.items);
    bool wakeIt = false;
    std::size_t queued = 0;
    std::exception_ptr shortOfMemory;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stopped_) {
            try {
                // A failed push_back leaves its item as it was.
                for (; queued < items.size(); ++queued) incoming_.push_back(std::move(items[queued]));
            } catch (...) {
                shortOfMemory = std::current_exception();
            }
            wakeIt = queued > 0 && needsWake();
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

// Under mutex_, for an item just queued: whether the caller must wake the thread. A busy thread
// finds the item before it sleeps again: waking it would cost the caller a system call for nothing.
bool Engine::needsWake() {
    const bool wakeIt = sleeping_ && !woken_;
    if (wakeIt) woken_ = true;
    return wakeIt;
}

void Engine::wake() noexcept {
    const std::uint64_t one = 1;
    if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
}

std::uint64_t Engine::beginSession() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t session = ++sessions_;
    session_.store(session, std::memory_order_release);
    return session;
}

void Engine::endSession(std::uint64_t session) noexcept {
    if (session == 0) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Requests made from now on (the final play-time report among them) belong to no session.
        std::uint64_t current = session;
        session_.compare_exchange_strong(current, 0, std::memory_order_acq_rel);
    }
    try {
        postOwn([session] { Engine::instance().dropSession(session); });
    } catch (...) {
        // Out of memory: the session's waiting requests end at their deadlines instead.
    }
}

void Engine::useSettings(std::shared_ptr<const NetworkSettings> settings) noexcept {
    try {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const std::shared_ptr<const NetworkSettings>& current =
                installedSettings_ ? installedSettings_ : loadedByItself_;
            // Unchanged since the last initialisation: the store curl parsed stays in use.
            if (current && current->sameAs(*settings)) settings = current;
            installedSettings_ = std::move(settings);
        }
        // Requests that waited for settings go on with these.
        postOwn([] { Engine::instance().takeSettings(); });
    } catch (...) {
    }
}

void Engine::eventsNoted(Restful::EventFeed feed) noexcept {
    eventFeed_.store(feed, std::memory_order_release);
    if (eventsPending_.exchange(true, std::memory_order_acq_rel)) return;
    noteEventsLazily();
}

// Remote events alone do not wake a sleeping thread: they go with whatever wakes it next (a game's
// next export, an answer), and at the latest kEventDelay later.
void Engine::noteEventsLazily() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    if (!thread_.joinable()) {
        try {
            start();
        } catch (...) {
            return;
        }
    }
    // A thread that is not asleep looks for events before it sleeps again.
    if (sleeping_ && !woken_ && !eventTimerArmed_) {
        itimerspec due{};
        due.it_value.tv_nsec = std::chrono::nanoseconds(kEventDelay).count();
        eventTimerArmed_ = ::timerfd_settime(eventTimerFd_, 0, &due, nullptr) == 0;
        // Without the timer, at once.
        if (!eventTimerArmed_ && needsWake()) wake();
    }
}

void Engine::stop() noexcept {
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

TransportWakeStats Engine::wakeStats() const noexcept {
    TransportWakeStats stats;
    stats.wakes = wakeCounts_.wakes.load(std::memory_order_relaxed);
    stats.handOver = wakeCounts_.handOver.load(std::memory_order_relaxed);
    stats.socket = wakeCounts_.socket.load(std::memory_order_relaxed);
    stats.timer = wakeCounts_.timer.load(std::memory_order_relaxed);
    stats.other = wakeCounts_.other.load(std::memory_order_relaxed);
    return stats;
}

void Engine::runJob(const Item& item) {
    if (!item.job) return;
    if (item.ownThread) {
        item.job();
        return;
    }
    const JobContext context{item.calledAt == Clock::time_point{} ? nullptr : &item.calledAt, item.session};
    struct AsCalled {
        explicit AsCalled(const JobContext* context) : outer(std::exchange(t_job, context)) {}
        ~AsCalled() { t_job = outer; }
        const JobContext* const outer;
    } asCalled(&context);
    item.job();
}

void Engine::runGuarded(const Item& item) noexcept {
    try {
        runJob(item);
    } catch (const std::exception& e) {
        LOG_ERROR << "    http transport: " << e.what();
    } catch (...) {
        LOG_ERROR << "    http transport: unknown exception";
    }
}

// An item that did not reach the queue, on the calling thread: a request fails with `failure`
// (released when there is none), a job of runInOrder runs, one of the transport's own is dropped.
void Engine::endHere(Item& item, const std::exception_ptr& failure) noexcept {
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

// Under mutex_.
void Engine::start() {
    // Sets up curl and the TLS library first, then registers the release at exit.
    if (auto step = Restful::beforeStart()) step();
    // The environment as it is on the thread that first hands work over: the transport's thread
    // never reads it (a game may set a variable at any time).
    startEnvironment_ = NetworkEnvironment::read();
    if (wakeFd_ < 0) {
        wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    if (eventTimerFd_ < 0) {
        eventTimerFd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        if (eventTimerFd_ < 0) throw std::system_error(errno, std::generic_category(), "timerfd_create");
    }
    if (hangUpFd_ < 0) {
        hangUpFd_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (hangUpFd_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
    }
    thread_ = std::thread([this] { run(); });
    live_.store(true, std::memory_order_release);
}

CURLM* Engine::newMulti() {
    CURLM* multi = curl_multi_init();
    if (!multi) throw std::bad_alloc();
    // curl's own caps never engage: a transfer queued inside curl would count its wait against its
    // time-out and go out late. The service queues bound what runs; the cache keeps as many kept
    // connections as may run, since below that curl closes connections as they come back.
    const QueueLimits limits;
    if (curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 0L) != CURLM_OK ||
        curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, 0L) != CURLM_OK ||
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(limits.total)) != CURLM_OK) {
        curl_multi_cleanup(multi);
        throw std::runtime_error("cannot set up the multi handle");
    }
    return multi;
}

curl_socket_t Engine::openSocket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* engine = static_cast<Engine*>(user);
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    if (!CurlFeatures::loaded().tlsOwnIo) return fd;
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

int Engine::closeSocket(void* user, curl_socket_t fd) {
    (void)::epoll_ctl(static_cast<Engine*>(user)->hangUpFd_, EPOLL_CTL_DEL, fd, nullptr);
    return ::close(fd);
}

// ---------------------------------------------------------------------------------------------------
// The transport's thread.

void Engine::run() noexcept {
    t_onTransportThread = true;
    pthread_setname_np(pthread_self(), "orlix-http");
    platform::becomeBackgroundThread();
    try {
        multi_ = newMulti();
    } catch (...) {
        LOG_ERROR << "    http transport: cannot start";
    }
    if (!multi_) {
        std::vector<Item> items;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
            live_.store(false, std::memory_order_release);
            items.swap(incoming_);
        }
        for (auto& item : items) endHere(item, nullptr);
        return;
    }
    HandlerPool::instance().start();
    // The thread's half of the queue: the two halves change places each round and keep their
    // buffers, so that handing an item over costs its caller no allocation once they are grown.
    std::vector<Item> items;
    for (;;) {
        bool stopping;
        std::shared_ptr<const NetworkSettings> installed;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            items.swap(incoming_);
            woken_ = false;
            stopping = stopped_;
            // Settings an initialisation installed apply to every request handed over after them.
            if (installedSettings_ != settings_) installed = installedSettings_;
        }
        if (stopping) break;
        if (installed) settings_ = std::move(installed);
        try {
            // A waiting caller's request goes ahead of the jobs handed over with it.
            for (auto& item : items) {
                if (item.urgent && item.transfer) accept(std::move(item.transfer));
            }
            for (auto& item : items) {
                if (item.job) {
                    runGuarded(item);
                } else if (item.transfer) {
                    accept(std::move(item.transfer));
                }
            }
        } catch (...) {
            LOG_ERROR << "    http transport: out of memory while taking requests";
        }
        items.clear();
        // After a burst, the buffer goes rather than stays grown.
        if (items.capacity() > kKeptQueueItems) items = std::vector<Item>();
        try {
            service();
            sleep();
        } catch (...) {
            LOG_ERROR << "    http transport: out of memory";
        }
    }
    shutDown();
}

void Engine::service() {
    takeLookups();
    expire(Clock::now());
    admit();
    feedEvents();
    int running = 0;
    curl_multi_perform(multi_, &running);
    collectFinished();
    admit();
    feedEvents();
    trimAfterBurst();
}

void Engine::accept(std::shared_ptr<Transfer> transfer) {
    if (transfer->state == Transfer::State::Done) return;  // given up before it came
    ++live_transfers_;
    burst_ = std::max(burst_, live_transfers_);
    if (transfer->session != 0 && transfer->session <= endedSession_) {
        // Made for a session that has ended: never sent.
        end(transfer, cancelledFailure());
        return;
    }
    const auto now = Clock::now();
    if (now >= transfer->sendBy()) {
        end(transfer, timeoutFailure());
        return;
    }
    timers_.push(Timer{transfer->sendBy(), transfer, Transfer::State::Waiting});
    if (!settings_) {
        if (!settingsFailure_.empty() && now - settingsFailedAt_ < kSettingsRetry) {
            end(transfer, requestFailure(settingsFailure_));
            return;
        }
        park(*transfer);
        waitingForSettings_.push_back(std::move(transfer));
        loadDefaultSettings();
        return;
    }
    route(transfer);
}

// Into its queue, once the host it connects to is looked up.
void Engine::route(const std::shared_ptr<Transfer>& transfer) {
    transfer->settings = settings_;
    std::string name;
    int port = 0;
    if (lookupTarget(*transfer, name, port)) {
        transfer->addresses = lookups_.find(name, Clock::now());
        if (!transfer->addresses) {
            auto& waiting = waitingForLookup_[name];
            // Requests that ended meanwhile go, so a long lookup holds no more than the live ones.
            if (waiting.size() >= kKeptQueueItems) {
                waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                                             [](const auto& t) { return t->state == Transfer::State::Done; }),
                              waiting.end());
            }
            waiting.push_back(transfer);
            park(*transfer);
            return;
        }
    }
    queues_.push(transfer->options.queue, transfer);
}

void Engine::park(Transfer& transfer) {
    if (transfer.parked) return;
    transfer.parked = true;
    if (transfer.options.queue == ServiceQueue::events) ++parkedEvents_;
}

void Engine::unpark(Transfer& transfer) noexcept {
    if (!transfer.parked) return;
    transfer.parked = false;
    if (transfer.options.queue == ServiceQueue::events && parkedEvents_ > 0) --parkedEvents_;
}

void Engine::takeLookups() {
    for (auto& ended : lookups_.takeEnded()) {
        auto found = waitingForLookup_.find(ended.name);
        if (found == waitingForLookup_.end()) continue;
        std::vector<std::shared_ptr<Transfer>> waiting = std::move(found->second);
        waitingForLookup_.erase(found);
        for (auto& transfer : waiting) {
            if (transfer->state == Transfer::State::Done) continue;
            if (ended.addresses) {
                unpark(*transfer);
                transfer->addresses = ended.addresses;
                queues_.push(transfer->options.queue, transfer);
            } else {
                end(transfer, requestFailure(ended.failure));
            }
        }
    }
}

void Engine::loadDefaultSettings() {
    if (loadingSettings_) return;
    loadingSettings_ = true;
    // No initialisation gave settings yet (a remote event before the first, or a program that uses
    // the transport alone): read them off this thread, as an initialisation does, from the environment
    // as it was when the transport started.
    NetworkEnvironment environment;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        environment = startEnvironment_;
    }
    const bool started =
        NetworkSettings::loadDetached(std::move(environment), [](NetworkSettings::Loaded loaded) {
            Engine& engine = Engine::instance();
            {
                std::lock_guard<std::mutex> lock(engine.mutex_);
                engine.loadedSettings_.push_back(std::move(loaded));
            }
            try {
                engine.postOwn([] { Engine::instance().takeSettings(); });
            } catch (...) {
            }
        });
    if (!started) {
        loadingSettings_ = false;
        settingsFailure_ = "cannot start reading the trust store";
        settingsFailedAt_ = Clock::now();
        auto waiting = std::move(waitingForSettings_);
        for (auto& transfer : waiting) end(transfer, requestFailure(settingsFailure_));
    }
}

void Engine::takeSettings() {
    std::shared_ptr<const NetworkSettings> installed;
    std::vector<NetworkSettings::Loaded> loaded;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        installed = installedSettings_;
        loaded.swap(loadedSettings_);
    }
    if (!loaded.empty()) loadingSettings_ = false;
    if (installed) {
        settings_ = std::move(installed);
    } else if (!settings_) {
        for (auto& load : loaded) {
            if (load.settings) {
                settings_ = std::move(load.settings);
                std::lock_guard<std::mutex> lock(mutex_);
                loadedByItself_ = settings_;
            } else {
                settingsFailure_ = load.failure;
                settingsFailedAt_ = Clock::now();
                LOG_ERROR << "    http transport: " << load.failure;
            }
        }
    }
    if (settings_) settingsFailure_.clear();
    if (waitingForSettings_.empty() || (!settings_ && loadingSettings_)) return;
    auto waiting = std::move(waitingForSettings_);
    waitingForSettings_.clear();
    for (auto& transfer : waiting) {
        if (transfer->state == Transfer::State::Done) continue;
        if (settings_) {
            unpark(*transfer);
            route(transfer);
        } else {
            end(transfer, requestFailure(settingsFailure_));
        }
    }
}

void Engine::dropSession(std::uint64_t session) {
    // What was handed over before the end and may start now starts: only what waits for room in its
    // queue (or for its host's lookup) is dropped.
    admit();
    endedSession_ = std::max(endedSession_, session);
    std::size_t dropped = 0;
    auto dropWaiting = [&](std::shared_ptr<Transfer>& transfer) {
        if (transfer->session == 0 || transfer->session > session ||
            transfer->state != Transfer::State::Waiting) {
            return false;
        }
        end(transfer, cancelledFailure());
        ++dropped;
        return true;
    };
    for (std::size_t i = 0; i < kServiceQueueCount; ++i) {
        auto& waiting = queues_.waiting(static_cast<ServiceQueue>(i));
        waiting.erase(std::remove_if(waiting.begin(), waiting.end(), dropWaiting), waiting.end());
    }
    for (auto& [name, waiting] : waitingForLookup_) {
        waiting.erase(std::remove_if(waiting.begin(), waiting.end(), dropWaiting), waiting.end());
    }
    waitingForSettings_.erase(
        std::remove_if(waitingForSettings_.begin(), waitingForSettings_.end(), dropWaiting),
        waitingForSettings_.end());
    if (dropped > 0) {
        LOG_DEBUG << "    http transport: " << dropped << " requests of the ended session dropped unsent";
    }
}

void Engine::expire(Clock::time_point now) {
    while (!timers_.empty() && timers_.top().at <= now) {
        Timer timer = timers_.top();
        timers_.pop();
        auto transfer = timer.transfer.lock();
        if (!transfer || transfer->state != timer.state) continue;
        if (transfer->state == Transfer::State::Active) detach(transfer);
        end(transfer, timeoutFailure());
    }
    // The oldest waiting requests end first: what expired leaves the front of its queue.
    for (std::size_t i = 0; i < kServiceQueueCount; ++i) {
        auto& waiting = queues_.waiting(static_cast<ServiceQueue>(i));
        while (!waiting.empty() && waiting.front()->state == Transfer::State::Done) waiting.pop_front();
    }
}

void Engine::admit() {
    queues_.admit([this](const std::shared_ptr<Transfer>& transfer) { return begin(transfer); });
}

// Answers whether the transfer went into curl.
bool Engine::begin(const std::shared_ptr<Transfer>& transfer) {
    if (transfer->state != Transfer::State::Waiting) return false;
    const auto now = Clock::now();
    if (now >= transfer->sendBy()) {
        end(transfer, timeoutFailure());
        return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(transfer->deadline - now);
    try {
        configure(*transfer, left);
        if (curl_multi_add_handle(multi_, transfer->easy) != CURLM_OK) {
            throw std::runtime_error("http request failed: cannot start");
        }
        active_.emplace(transfer->easy, transfer);
    } catch (...) {
        // This request fails on its own; the transport goes on.
        const std::exception_ptr failure = std::current_exception();
        if (transfer->easy) {
            curl_multi_remove_handle(multi_, transfer->easy);
            active_.erase(transfer->easy);
        }
        release(*transfer);
        end(transfer, failure);
        return false;
    }
    transfer->state = Transfer::State::Active;
    timers_.push(Timer{transfer->deadline, transfer, Transfer::State::Active});
    return true;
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
    if (!settings.caFile.empty()) {
        set(e, CURLOPT_CAINFO, settings.caFile.c_str());  // copied by curl
        settings.handedToCurl();
    } else {
        curl_blob blob{const_cast<char*>(settings.store.data()), settings.store.size(), CURL_BLOB_COPY};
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
    // A write goes out on a connection of its own: curl sends a request again by itself when a kept
    // connection closes before any answer, and a service may have acted on the first. A request sent
    // again goes on a new connection too.
    if ((t.options.method == 1 && !t.options.resendable) || t.sentAgain) set(e, CURLOPT_FRESH_CONNECT, 1L);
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
        if (spare_.size() < QueueLimits{}.total) {
            curl_easy_reset(t.easy);
            spare_.push_back(t.easy);
        } else {
            curl_easy_cleanup(t.easy);
        }
        t.easy = nullptr;
    }
}

// Ends an active transfer through curl itself, on this thread: nothing else closes its socket.
void Engine::detach(const std::shared_ptr<Transfer>& transfer) {
    curl_multi_remove_handle(multi_, transfer->easy);
    active_.erase(transfer->easy);
    release(*transfer);
}

// The transfer has ended (failed, timed out or given up): its place in its queue frees, and its
// handler gets the failure where it runs.
void Engine::end(const std::shared_ptr<Transfer>& transfer, std::exception_ptr failure) {
    const bool wasActive = transfer->state == Transfer::State::Active;
    unpark(*transfer);
    transfer->state = Transfer::State::Done;
    if (wasActive) {
        queues_.ended(transfer->options.queue,
                      isTimeoutFailure(failure) ? QueueOutcome::timedOut : QueueOutcome::failed);
    }
    if (live_transfers_ > 0) --live_transfers_;
    if (auto delivery = std::exchange(transfer->delivery, nullptr)) delivery->fail(std::move(failure));
}

void Engine::drop(const std::weak_ptr<Transfer>& weak) {
    auto transfer = weak.lock();
    if (!transfer || transfer->state == Transfer::State::Done) return;
    if (transfer->state == Transfer::State::Active) {
        detach(transfer);
        queues_.ended(transfer->options.queue, QueueOutcome::failed);
    }
    unpark(*transfer);
    transfer->state = Transfer::State::Done;
    if (live_transfers_ > 0) --live_transfers_;
    transfer->delivery = nullptr;
}

void Engine::collectFinished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        auto found = active_.find(message->easy_handle);
        if (found == active_.end()) continue;
        std::shared_ptr<Transfer> transfer = found->second;
        const CURLcode result = message->data.result;
        long status = 0;
        curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
        const char* type = nullptr;
        curl_easy_getinfo(transfer->easy, CURLINFO_CONTENT_TYPE, &type);
        if (type) transfer->contentType = type;
        const bool again = sendAgain(transfer, result);
        detach(transfer);
        if (again) {
            transfer->state = Transfer::State::Waiting;
            queues_.ended(transfer->options.queue, QueueOutcome::failed);
            queues_.push(transfer->options.queue, transfer);
            continue;
        }
        finish(transfer, result, static_cast<int>(status));
    }
}

// A request that may be sent twice (a GET, a remote event) whose kept connection turned out closed
// when it was sent: nothing of an answer came, so it goes once more, on a new connection, while
// there is time.
bool Engine::sendAgain(const std::shared_ptr<Transfer>& transfer, CURLcode result) {
    if (transfer->sentAgain || transfer->download || Clock::now() >= transfer->sendBy()) return false;
    if (transfer->options.method == 1 && !transfer->options.resendable) return false;
    if (result != CURLE_SEND_ERROR && result != CURLE_RECV_ERROR && result != CURLE_GOT_NOTHING) return false;
    long headerBytes = 0;
    long newConnections = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_HEADER_SIZE, &headerBytes);
    curl_easy_getinfo(transfer->easy, CURLINFO_NUM_CONNECTS, &newConnections);
    if (headerBytes != 0 || newConnections != 0) return false;
    LOG_DEBUG << "    http request sent again: its kept connection was closed";
    transfer->sentAgain = true;
    transfer->received.clear();
    transfer->contentType.clear();
    transfer->error[0] = '\0';
    return true;
}

void Engine::finish(const std::shared_ptr<Transfer>& transfer, CURLcode result, int status) {
    if (transfer->tooLarge) {
        end(transfer, failureOf(kLargeBody));
        return;
    }
    if (result == CURLE_OPERATION_TIMEDOUT) {
        end(transfer, timeoutFailure());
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
        end(transfer, failureOf(text));
        return;
    }
    transfer->state = Transfer::State::Done;
    queues_.ended(transfer->options.queue, QueueOutcome::answered);
    if (live_transfers_ > 0) --live_transfers_;
    auto delivery = std::exchange(transfer->delivery, nullptr);
    if (!delivery) return;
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

void Engine::feedEvents() {
    const Restful::EventFeed feed = eventFeed_.load(std::memory_order_acquire);
    if (!feed) return;
    for (;;) {
        const std::size_t queued = queues_.eventRoom();
        const std::size_t room = queued > parkedEvents_ ? queued - parkedEvents_ : 0;
        if (room == 0 || !eventsPending_.load(std::memory_order_acquire)) return;
        disarmEventTimer();
        // Cleared first: an event noted while the feed runs sets it again.
        eventsPending_.store(false, std::memory_order_release);
        const std::size_t made = feed(room);
        admit();
        if (made < room) return;
        eventsPending_.store(true, std::memory_order_release);
    }
}

// The events the timer was armed for are being fed: it would wake the thread for nothing.
void Engine::disarmEventTimer() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!eventTimerArmed_) return;
    const itimerspec off{};
    (void)::timerfd_settime(eventTimerFd_, 0, &off, nullptr);
    std::uint64_t count = 0;
    (void)!::read(eventTimerFd_, &count, sizeof count);
    eventTimerArmed_ = false;
}

// Once a burst has ended, the memory it took goes back to the system rather than staying with the
// game's process.
void Engine::trimAfterBurst() {
    if (burst_ < kBurstWorthTrimming || live_transfers_ > burst_ / 16) return;
    burst_ = live_transfers_;
    ::malloc_trim(0);
}

// When the thread must wake by itself: curl's own timer, or the earliest deadline.
Clock::time_point Engine::nextTimer() {
    // Entries of transfers that moved on would wake the thread for nothing.
    while (!timers_.empty()) {
        auto transfer = timers_.top().transfer.lock();
        if (transfer && transfer->state == timers_.top().state) break;
        timers_.pop();
    }
    auto next = Clock::time_point::max();
    if (!timers_.empty()) next = timers_.top().at;
    long curlWait = -1;
    curl_multi_timeout(multi_, &curlWait);
    if (curlWait >= 0) next = std::min(next, Clock::now() + std::chrono::milliseconds(curlWait));
    return next;
}

// Sleeps until a hand-over, a socket or the next timer.
void Engine::sleep() {
    const auto next = nextTimer();
    int waitMs = -1;
    if (next != Clock::time_point::max()) {
        // Rounded up: waking a little early would only mean sleeping again.
        const auto until = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
        waitMs = static_cast<int>(
            std::clamp<std::chrono::milliseconds::rep>(until.count(), 0, std::numeric_limits<int>::max()));
    }
    const bool watch = CurlFeatures::loaded().tlsOwnIo;
    curl_waitfd fds[3] = {curl_waitfd{wakeFd_, CURL_WAIT_POLLIN, 0},
                          curl_waitfd{eventTimerFd_, CURL_WAIT_POLLIN, 0},
                          curl_waitfd{hangUpFd_, CURL_WAIT_POLLIN, 0}};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!incoming_.empty() || stopped_) return;
        // An event noted since the last feed, with room for it: fed before any sleep.
        if (eventsPending_.load(std::memory_order_acquire) && queues_.eventRoom() > parkedEvents_) return;
        sleeping_ = true;
    }
    if (waitMs != 0) {
        int ready = 0;
        // Without a timer due, until something happens: curl takes no negative time.
        curl_multi_poll(multi_, fds, watch ? 3u : 2u, waitMs < 0 ? std::numeric_limits<int>::max() : waitMs,
                        &ready);
        const bool handOver = fds[0].revents != 0;
        const bool eventsDue = fds[1].revents != 0;
        const bool hungUp = watch && fds[2].revents != 0;
        wakeCounts_.wakes.fetch_add(1, std::memory_order_relaxed);
        if (handOver) {
            wakeCounts_.handOver.fetch_add(1, std::memory_order_relaxed);
        } else if (eventsDue) {
            wakeCounts_.timer.fetch_add(1, std::memory_order_relaxed);
        } else if (ready > 0) {
            wakeCounts_.socket.fetch_add(1, std::memory_order_relaxed);
        } else if (Clock::now() >= next) {
            wakeCounts_.timer.fetch_add(1, std::memory_order_relaxed);
        } else {
            wakeCounts_.other.fetch_add(1, std::memory_order_relaxed);
        }
        if (handOver) {
            std::uint64_t count = 0;
            (void)!::read(wakeFd_, &count, sizeof count);
        }
        if (eventsDue) {
            std::uint64_t count = 0;
            (void)!::read(eventTimerFd_, &count, sizeof count);
            std::lock_guard<std::mutex> lock(mutex_);
            eventTimerArmed_ = false;
        }
        if (hungUp) shutDownHungUp();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    sleeping_ = false;
}

// A kept connection its server hung up on is shut down here: the socket leaves CLOSE_WAIT at once,
// and curl, which owns and closes it, finds it dead when it next looks for a connection to that
// host. The sockets of transfers in flight are curl's to judge; each is reported once.
void Engine::shutDownHungUp() {
    epoll_event events[16];
    const int count = ::epoll_wait(hangUpFd_, events, 16, 0);
    if (count <= 0) return;
    std::set<int> inFlight;
    for (const auto& [easy, transfer] : active_) {
        curl_socket_t fd = CURL_SOCKET_BAD;
        if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &fd) == CURLE_OK && fd != CURL_SOCKET_BAD)
            inFlight.insert(fd);
    }
    for (int i = 0; i < count; ++i) {
        const int fd = events[i].data.fd;
        if (inFlight.count(fd) == 0) ::shutdown(fd, SHUT_RDWR);
        (void)::epoll_ctl(hangUpFd_, EPOLL_CTL_DEL, fd, nullptr);
    }
}

// At exit: what was not answered is dropped (nothing waits for it any more); the connections close.
void Engine::shutDown() noexcept {
    for (auto& [easy, transfer] : active_) {
        curl_multi_remove_handle(multi_, easy);
        release(*transfer);
        transfer->state = Transfer::State::Done;
    }
    // Handlers of requests that never ran stay unreleased: destroying them now could run code of
    // objects the exiting process has already torn down.
    static auto* dropped = new std::vector<std::shared_ptr<Transfer>>;
    try {
        for (auto& [easy, transfer] : active_) dropped->push_back(transfer);
        for (std::size_t i = 0; i < kServiceQueueCount; ++i) {
            for (auto& transfer : queues_.waiting(static_cast<ServiceQueue>(i))) dropped->push_back(transfer);
        }
        for (auto& [name, waiting] : waitingForLookup_) {
            for (auto& transfer : waiting) dropped->push_back(transfer);
        }
        for (auto& transfer : waitingForSettings_) dropped->push_back(transfer);
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& item : incoming_) {
            if (item.transfer) dropped->push_back(item.transfer);
        }
        incoming_.clear();
    } catch (...) {
    }
    active_.clear();
    for (CURL* easy : spare_) curl_easy_cleanup(easy);
    spare_.clear();
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
}

}  // namespace sdk::transport

namespace sdk {

TransportWakeStats transportWakeStats() noexcept {
    return transport::Engine::instance().wakeStats();
}

}  // namespace sdk

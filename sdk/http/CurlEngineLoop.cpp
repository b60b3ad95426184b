// The transport thread's loop: it starts the thread, sleeps until a hand-over, a socket or a timer,
// takes what was handed over into the service queues (after settings and a name lookup where needed),
// admits what may start, feeds remote events, and at exit drops what is left.
#include "sdk/http/CurlEngine.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "sdk/http/CurlEngineInternal.h"
#include "sdk/http/CurlFeatures.h"
#include "sdk/http/SettingsReader.h"
#include "sdk/log/Log.h"
#include "sdk/platform/Process.h"

namespace sdk::transport {
namespace {

// The queue's halves keep room for this many items between rounds (a few hundred kilobytes); a half
// grown past it by a burst is let go once the burst is taken.
constexpr std::size_t kKeptQueueItems = 1024;
// After a burst of at least this many requests has ended, freed memory goes back to the system.
constexpr std::size_t kBurstWorthTrimming = 1024;
// While the trust store cannot be read and no initialisation gave settings, a request fails at once
// with why; the store is read again after this long.
constexpr std::chrono::seconds kSettingsRetry{5};
// The remote events fed in one turn of the loop at most. Events that end as soon as they start (their
// host's lookup failed a moment ago) give their room back while they are fed; a game raising events
// as fast would otherwise keep the thread feeding, and every other request would wait on it.
constexpr std::size_t kEventsFedPerTurn = 64;

}  // namespace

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

void Engine::run() noexcept {
    markTransportThread();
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
    // Answer bytes given back, on any thread: the transfers paused for room try again here.
    AnswerBudget::instance().onRoomMade([]() noexcept {
        try {
            Engine::instance().postOwn([] { Engine::instance().resumePaused(); });
        } catch (...) {
            // Out of memory: they end at their deadlines, and the next bytes given back try again.
            AnswerBudget::instance().roomSeen();
        }
    });
    // The thread's half of the queue: the two halves change places each round and keep their
    // buffers, so that handing an item over costs its caller no allocation once they are grown.
    std::vector<Item> items;
    for (;;) {
        bool stopping;
        bool newSettings;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            items.swap(incoming_);
            woken_ = false;
            stopping = stopped_;
            newSettings = installedSettings_ && installedSettings_ != settings_;
        }
        if (stopping) break;
        // Settings an initialisation installed apply to every request handed over after them, and the
        // requests that waited for settings go on first, in their order (as the job useSettings posted
        // will find them taken).
        if (newSettings) {
            try {
                takeSettings();
            } catch (...) {
                // Out of memory: that job takes them.
            }
        }
        // Each item on its own and in the order handed over (a synchronous caller's request too: it
        // takes its place in its queue behind what was made before it); one that fails (memory) ends
        // by itself, and those after it are taken.
        for (auto& item : items) {
            if (item.job) {
                runGuarded(item);
                // What the job ended (a synchronous caller's request it let go, a session's requests)
                // has left its lists before the next item runs.
                sweepEnded();
            } else if (item.transfer) {
                accept(std::move(item.transfer));
            }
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
    std::size_t eventsFed = 0;
    feedEvents(eventsFed);
    int running = 0;
    curl_multi_perform(multi_, &running);
    collectFinished();
    nextTurn();
    admit();
    feedEvents(eventsFed);
    sweepEnded();
    trimAfterBurst();
}

// A request that ended while it waited (its deadline, its caller giving it up, its session's end, a
// failed lookup or store read of others) is let go at once, whatever it waited for: a list of the
// waiting holds only the living, however long what they wait for takes (a trust store on a stalled
// drive, a name server that never answers, a hung service ahead in the queue). The order of its key
// and its room in the answer budget it left as it ended.
void Engine::sweepEnded() noexcept {
    if (!endedParked_ && endedQueued_ == 0) return;
    const auto ended = [](const std::shared_ptr<Transfer>& t) { return t->state == Transfer::State::Done; };
    if (endedParked_) {
        waitingForSettings_.erase(std::remove_if(waitingForSettings_.begin(), waitingForSettings_.end(), ended),
                                  waitingForSettings_.end());
        for (auto it = waitingForLookup_.begin(); it != waitingForLookup_.end();) {
            auto& waiting = it->second;
            waiting.erase(std::remove_if(waiting.begin(), waiting.end(), ended), waiting.end());
            // A lookup that ends with nobody waiting for it finds no entry: nothing to take.
            it = waiting.empty() ? waitingForLookup_.erase(it) : std::next(it);
        }
    }
    for (std::size_t i = 0; i < kServiceQueueCount; ++i) {
        if ((endedQueued_ & (1u << i)) == 0) continue;
        auto& waiting = queues_.waiting(static_cast<ServiceQueue>(i));
        waiting.erase(std::remove_if(waiting.begin(), waiting.end(), ended), waiting.end());
    }
    endedParked_ = false;
    endedQueued_ = 0;
}

// Answer bytes were given back since transfers paused for room: each paused one tries again, those
// holding most first (the nearest to done). curl hands each the bytes it kept back at once; one that
// still finds no room pauses again.
void Engine::resumePaused() {
    AnswerBudget::instance().roomSeen();
    std::vector<Transfer*> paused;
    for (auto& [easy, transfer] : active_) {
        if (transfer->paused == Transfer::Paused::forRoom) paused.push_back(transfer.get());
    }
    std::sort(paused.begin(), paused.end(),
              [](const Transfer* a, const Transfer* b) { return a->received.counted() > b->received.counted(); });
    for (Transfer* transfer : paused) {
        transfer->paused = Transfer::Paused::no;
        (void)curl_easy_pause(transfer->easy, CURLPAUSE_CONT);
    }
}

// A new turn: the transfers that read their share in the last one go on (curl hands each the bytes
// it kept back at once, and runs it again without a wait).
void Engine::nextTurn() {
    for (auto& [easy, transfer] : active_) {
        transfer->readThisTurn = 0;
        if (transfer->paused != Transfer::Paused::forTurn) continue;
        transfer->paused = Transfer::Paused::no;
        (void)curl_easy_pause(easy, CURLPAUSE_CONT);
    }
}

// In the order the requests were made: its place in its key's order is taken here.
void Engine::accept(std::shared_ptr<Transfer> transfer) noexcept {
    if (transfer->state != Transfer::State::Handed) return;  // given up before it came
    transfer->state = Transfer::State::Waiting;
    ++live_transfers_;
    burst_ = std::max(burst_, live_transfers_);
    if (transfer->options.awaitedAtExit) countForExit(*transfer);
    orEnd(transfer, [&] {
        if (transfer->session != 0 && transfer->session <= endedSession_) {
            // Made for a session that has ended: never sent.
            end(transfer, Ending::failed(cancelledFailure()));
            return;
        }
        const auto now = Clock::now();
        if (now >= transfer->sendBy()) {
            end(transfer, Ending::failed(timeoutFailure()));
            return;
        }
        transfer->order = order_.enter(transfer->options.orderKey, transfer->options.orderRole);
        if (transfer->orderedWrite() && !order_.mayStart(transfer->order)) {
            if (joinWaitingWrite(transfer)) return;
            // Behind a write of its key that has not ended: no deadline runs while it waits for that
            // one (RequestOrder::ended lets it go).
            heldWrites_.emplace(transfer->order.number(), transfer);
            transfer->heldByOrder = true;
        } else {
            timers_.push(Timer{transfer->sendBy(), transfer, Transfer::State::Waiting});
        }
        if (!settings_) {
            if (!settingsFailure_.empty() && now - settingsFailedAt_ < kSettingsRetry) {
                end(transfer, Ending::failed(failureOf(settingsFailure_)));
                return;
            }
            waitingForSettings_.push_back(transfer);
            park(*transfer);
            loadDefaultSettings();
            return;
        }
        route(transfer);
    });
}

// The newest value wins, here rather than in a service's client: the transport orders a key's reads
// behind the writes made before them, and a read made before this write waits for the waiting one
// anyway, so it reads this value or a later one; and the waiting write outlives the session that made
// it (dropSession), which a client let go at UnInit could not see to. The waiting one keeps its place
// (its number in the order, its queue, its lookup) and takes this one's URL, options and texts; its
// handler's caller and this one's each hear the one outcome. So a key has one write on its way and
// one waiting whatever the rate, and a burst costs one request past the one on its way.
bool Engine::joinWaitingWrite(const std::shared_ptr<Transfer>& transfer) {
    const std::uint64_t number = order_.waitingBefore(transfer->order);
    if (number == 0) return false;
    const auto found = heldWrites_.find(number);
    if (found == heldWrites_.end()) return false;
    const std::shared_ptr<Transfer> waiting = found->second.lock();
    // A synchronous caller waits on its own request's outcome: it is neither joined nor joins. One made
    // under other settings (an initialisation since installed a proxy or trust store) goes with its
    // own: the waiting one was routed, and its host looked up, under those it had. One of another
    // queue goes in its own: the waiting one holds its place, and is counted, in the queue it entered.
    if (!waiting || waiting->state != Transfer::State::Waiting || !waiting->delivery || !transfer->delivery ||
        waiting->delivery->sync || transfer->delivery->sync || waiting->settings != settings_ ||
        waiting->options.queue != transfer->options.queue) {
        return false;
    }
    // First, the one step that may throw (memory): the new request then fails by itself.
    waiting->delivery->joined.push_back(std::move(transfer->delivery->call));
    waiting->url = std::move(transfer->url);
    waiting->origin = std::move(transfer->origin);
    waiting->options = std::move(transfer->options);
    waiting->texts = std::move(transfer->texts);
    waiting->session = transfer->session;
    if (waiting->options.awaitedAtExit && !waiting->awaitedAtExit) countForExit(*waiting);
    // Its place in the order goes, and it ends unheard: its handler is the waiting one's now.
    (void)order_.ended(transfer->order);
    end(transfer, Ending::dropped());
    return true;
}

// Into its queue, once the host it connects to is looked up.
void Engine::route(const std::shared_ptr<Transfer>& transfer) {
    transfer->settings = settings_;
    std::string name;
    int port = 0;
    if (lookupTarget(*transfer, name, port)) {
        HostLookups::Known known = lookups_.find(name, Clock::now());
        if (known.failure) {
            // Its last lookup failed a moment ago: the name server is not asked again so soon.
            end(transfer, Ending::failed(failureOf(*known.failure)));
            return;
        }
        transfer->addresses = std::move(known.addresses);
        if (!transfer->addresses) {
            auto& waiting = waitingForLookup_[name];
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
            if (transfer->state != Transfer::State::Waiting) continue;
            if (ended.addresses) {
                unpark(*transfer);
                transfer->addresses = ended.addresses;
                orEnd(transfer, [&] { queues_.push(transfer->options.queue, transfer); });
            } else {
                end(transfer, Ending::failed(failureOf(ended.failure)));
            }
        }
    }
}

void Engine::loadDefaultSettings() {
    if (loadingSettings_) return;
    // No initialisation gave settings yet (a remote event before the first, or a program that uses
    // the transport alone): read them off this thread, as an initialisation does, from the environment
    // as it was when the transport started. A copy that fails (memory) leaves the next request to try.
    NetworkEnvironment environment;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        environment = startEnvironment_;
    }
    loadingSettings_ = true;
    // Read as an initialisation reads them, and by the same reader: one that runs for the same
    // environment answers both.
    const bool started = SettingsReader::instance().read(
        std::move(environment), Clock::now() + kRequestTimeout, [](NetworkSettings::Loaded loaded) {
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
        for (auto& transfer : waiting) end(transfer, Ending::failed(failureOf(settingsFailure_)));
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
        if (transfer->state != Transfer::State::Waiting) continue;
        if (settings_) {
            unpark(*transfer);
            orEnd(transfer, [&] { route(transfer); });
        } else {
            end(transfer, Ending::failed(failureOf(settingsFailure_)));
        }
    }
}

void Engine::dropSession(std::uint64_t session) {
    // What was handed over before the end and may start now starts: only what waits for room in its
    // queue (or for its host's lookup) is dropped. What the game set or sent is kept (awaitedAtExit),
    // and so is any write of an order key: it holds the last value the game set, and goes once the one
    // before it ended, as one in flight runs to its deadline; the outcome reaches a session that has
    // gone, which drops it.
    admit();
    endedSession_ = std::max(endedSession_, session);
    std::size_t dropped = 0;
    auto dropWaiting = [&](std::shared_ptr<Transfer>& transfer) {
        if (transfer->session == 0 || transfer->session > session ||
            transfer->state != Transfer::State::Waiting || transfer->orderedWrite() ||
            transfer->options.awaitedAtExit) {
            return false;
        }
        end(transfer, Ending::failed(cancelledFailure()));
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
        end(transfer, Ending::failed(timeoutFailure()));
    }
    // The oldest waiting requests end first: what expired leaves the front of its queue (admission
    // passes over the rest).
    for (std::size_t i = 0; i < kServiceQueueCount; ++i) {
        auto& waiting = queues_.waiting(static_cast<ServiceQueue>(i));
        while (!waiting.empty() && waiting.front()->state == Transfer::State::Done) waiting.pop_front();
    }
}

void Engine::admit() {
    queues_.admit([this](const std::shared_ptr<Transfer>& transfer) {
        if (transfer->state != Transfer::State::Waiting) return Admission::gone;
        if (!order_.mayStart(transfer->order)) return Admission::held;
        return begin(transfer) ? Admission::started : Admission::gone;
    });
}

void Engine::feedEvents(std::size_t& fed) {
    const Restful::EventFeed feed = eventFeed_.load(std::memory_order_acquire);
    if (!feed) return;
    // Events left over for the next turn keep eventsPending_ set: the loop goes on without a sleep.
    while (fed < kEventsFedPerTurn) {
        const std::size_t queued = queues_.eventRoom();
        const std::size_t room =
            std::min(queued > parkedEvents_ ? queued - parkedEvents_ : 0, kEventsFedPerTurn - fed);
        if (room == 0 || !eventsPending_.load(std::memory_order_acquire)) return;
        disarmEventTimer();
        // Cleared first: an event noted while the feed runs sets it again.
        eventsPending_.store(false, std::memory_order_release);
        const std::size_t made = feed(room);
        fed += made;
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
    // Kept, with their handlers, for as long as the process lasts (Ending::stopped).
    static auto* kept = new std::vector<std::shared_ptr<Transfer>>;
    auto stop = [this](const std::shared_ptr<Transfer>& transfer) {
        try {
            kept->push_back(transfer);
        } catch (...) {
        }
        end(transfer, Ending::stopped());
    };
    while (!active_.empty()) {
        const std::shared_ptr<Transfer> transfer = active_.begin()->second;
        active_.erase(active_.begin());
        stop(transfer);
    }
    for (std::size_t i = 0; i < kServiceQueueCount; ++i) {
        for (auto& transfer : queues_.waiting(static_cast<ServiceQueue>(i))) stop(transfer);
    }
    for (auto& [name, waiting] : waitingForLookup_) {
        for (auto& transfer : waiting) stop(transfer);
    }
    for (auto& transfer : waitingForSettings_) stop(transfer);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& item : incoming_) {
            if (item.transfer) stop(item.transfer);
        }
        incoming_.clear();
    }
    for (CURL* easy : spare_) curl_easy_cleanup(easy);
    spare_.clear();
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
}

Engine::Census Engine::census() const {
    Census census;
    census.live = live_transfers_;
    census.active = active_.size();
    census.inFlight = queues_.inFlight();
    for (std::size_t i = 0; i < kServiceQueueCount; ++i) {
        for (const auto& transfer : queues_.waiting(static_cast<ServiceQueue>(i)))
            census.waiting += transfer->state == Transfer::State::Waiting ? 1 : 0;
    }
    census.parkedEvents = parkedEvents_;
    census.orderKeys = order_.pendingKeys();
    census.heldWrites = heldWrites_.size();
    const auto ended = [](const std::shared_ptr<Transfer>& t) { return t->state == Transfer::State::Done ? 1 : 0; };
    census.forSettings = waitingForSettings_.size();
    for (const auto& transfer : waitingForSettings_) census.listedEnded += ended(transfer);
    for (const auto& [name, waiting] : waitingForLookup_) {
        census.forLookups += waiting.size();
        for (const auto& transfer : waiting) census.listedEnded += ended(transfer);
    }
    for (std::size_t i = 0; i < kServiceQueueCount; ++i) {
        for (const auto& transfer : queues_.waiting(static_cast<ServiceQueue>(i))) census.listedEnded += ended(transfer);
    }
    return census;
}

}  // namespace sdk::transport

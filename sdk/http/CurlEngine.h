#pragma once
// The transport's thread: one curl multi handle that drives every transfer, the service queues and
// the order of keys that decide which waiting request starts, the name lookups and the settings each
// transfer carries.
//
// Every wake-up of the thread has a cause: a hand-over from another thread, a socket that is ready,
// or a timer that is due (curl's, a request's deadline, remote events noted while it slept). Between
// them it sleeps.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "sdk/http/AnswerBody.h"
#include "sdk/http/CurlApi.h"
#include "sdk/http/Delivery.h"
#include "sdk/http/HostLookup.h"
#include "sdk/http/NetworkSettings.h"
#include "sdk/http/RequestOrder.h"
#include "sdk/http/Restful.h"
#include "sdk/http/ServiceQueues.h"
#include "sdk/http/TransportStats.h"
#include "sdk/http/UrlCheck.h"

namespace sdk::transport {

using Clock = std::chrono::steady_clock;

// Whole-request deadlines, counted from the call; a write of an order key counts its own from when it
// is sent (Engine::begin), and its wait behind the writes before it of its key not at all.
inline constexpr std::chrono::seconds kRequestTimeout{5};
inline constexpr std::chrono::seconds kDownloadTimeout{7};
// A request that waited until less than this is left of its deadline is not sent: it could rarely
// finish, and its socket would be cut at the deadline.
inline constexpr std::chrono::seconds kLatestSend{1};
// How long past its deadline a synchronous caller waits for the transport before it gives up by
// itself: a second line of defence, should the transport's thread stall.
inline constexpr std::chrono::seconds kSyncGrace{2};

// One request as the transport thread carries it.
struct Transfer {
    std::shared_ptr<Delivery> delivery;
    std::string url;  // encoded
    std::shared_ptr<const Origin> origin;
    RequestOptions options;
    std::shared_ptr<const Restful::RequestTexts> texts;  // null for downloads
    Clock::time_point deadline;
    std::uint64_t session = 0;  // 0: none (remote events, requests made outside a session)
    bool download = false;

    // The transport thread's own. Handed: not taken in yet; Waiting: for room in its queue, the order
    // of its key, a lookup or settings; Active: in curl; Done: ended (Engine::end), once, and out of
    // every list of the waiting before the thread goes on (Engine::sweepEnded).
    enum class State { Handed, Waiting, Active, Done } state = State::Handed;
    RequestOrder::Ticket order;
    // A write of an order key that waits for the write before it to end: it has no deadline meanwhile
    // (Engine::heldWrites_ lists it), and is given one when that write ends.
    bool heldByOrder = false;
    // Counted among the requests the exit waits for (RequestOptions::awaitedAtExit), until its end.
    bool awaitedAtExit = false;
    std::shared_ptr<const NetworkSettings> settings;
    HostLookups::Addresses addresses;  // of the host curl connects to, when looked up here
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    curl_slist* resolveList = nullptr;
    std::size_t sent = 0;  // of a chunked body
    AnswerBody received;
    // Its body waits: for room in the answer budget, or for its next turn of the transport's loop.
    enum class Paused : std::uint8_t { no, forRoom, forTurn } paused = Paused::no;
    std::size_t readThisTurn = 0;  // body bytes taken in this turn of the loop
    std::string contentType;
    bool tooLarge = false;
    bool noMemory = false;  // its body could not grow
    bool sentAgain = false;  // once more on a new connection, after a kept one turned out closed
    bool parked = false;     // waits for a lookup or for settings
    char error[CURL_ERROR_SIZE] = {};

    Clock::time_point sendBy() const { return deadline - kLatestSend; }
    bool orderedWrite() const { return !options.orderKey.empty() && options.orderRole == OrderRole::write; }
    // Reaches its service at most once: it goes out on a connection of its own and is never sent
    // again. Every POST but a resendable one.
    bool atMostOnce() const { return options.method == 1 && !options.resendable; }
};

// Inside a job of runInOrder or requestLater: when its caller called, and the session it belonged to.
// The requests the job makes count their deadlines from then and belong to that session.
struct JobContext {
    const Clock::time_point* calledAt = nullptr;
    std::uint64_t session = 0;
};
const JobContext* currentJob() noexcept;
bool onTransportThread() noexcept;

class Engine {
  public:
    static Engine& instance();

    // From any thread. False once the transport was released. On the transport's thread the transfer
    // is taken at once, so a job's requests count in the queues before the job returns.
    bool submit(std::shared_ptr<Transfer> transfer);
    // One of the transport's own jobs: it runs on its thread or not at all.
    bool postOwn(Restful::Job job);
    // A job of runInOrder, or of requestLater called at calledAt. Once the transport was released it
    // runs here, on the calling thread, and its requests fail as released.
    void postOrRun(Restful::Job job, Clock::time_point calledAt = {});

    // What the calling thread holds in its batch, handed over in its order.
    void handOverHeld() noexcept;

    // The session requests made now belong to (0: none).
    std::uint64_t currentSession() const noexcept { return session_.load(std::memory_order_acquire); }
    std::uint64_t beginSession() noexcept;
    // The session's requests still waiting are dropped, unsent, on the transport's thread, in order
    // after what was handed over before; the writes of an order key and the requests marked
    // awaitedAtExit are kept (dropSession).
    void endSession(std::uint64_t session) noexcept;

    // Transfers started from now on carry settings.
    void useSettings(std::shared_ptr<const NetworkSettings> settings) noexcept;

    // Remote events were noted: the transport calls feed(room) on its thread whenever their queue can
    // take requests, until feed makes fewer than asked or a few dozen were fed in one turn.
    void eventsNoted(Restful::EventFeed feed) noexcept;
    // Inside a batch: flush is called as the outermost batch ends, before its hand-over. False outside.
    static bool flushAtBatchEnd(Restful::EventFeed feed, Restful::EventFlush flush) noexcept;

    // On this thread: a transfer whose caller gave up. One still waiting is never started; an active
    // one is ended through curl, which closes its connection or keeps it.
    void drop(const std::weak_ptr<Transfer>& weak);

    // At exit, from any thread but the transport's: waits until no request marked awaitedAtExit that
    // was handed over before the call is in flight or waiting (the writes those hold back included),
    // or until deadline. Answers whether none is. At once when the transport does not run.
    bool awaitExitRequests(Clock::time_point deadline) noexcept;

    void stop() noexcept;

    TransportWakeStats wakeStats() const noexcept;

    // What the transport holds now. On its thread only (a job of runInOrder): for tests.
    struct Census {
        std::size_t live = 0;          // taken in and not ended
        std::size_t active = 0;        // in curl
        std::size_t inFlight = 0;      // places taken in the service queues
        std::size_t waiting = 0;       // in the service queues, not ended
        std::size_t parkedEvents = 0;  // remote events waiting for a lookup or for settings
        std::size_t orderKeys = 0;     // order keys with a write not yet ended
        std::size_t heldWrites = 0;    // writes waiting for the write before them of their key to end
        std::size_t forSettings = 0;   // in the list of those waiting for settings
        std::size_t forLookups = 0;    // in the lists of those waiting for their host's lookup
        std::size_t listedEnded = 0;   // ended, and still in a list of the waiting (any of the above)
    };
    Census census() const;

    // The calling thread's batch (Restful::HandOverBatch): what the thread hands over is held until the
    // outermost batch ends.
    static void beginBatch() noexcept;
    static bool batching() noexcept;
    void endBatch() noexcept;

    struct Item {
        std::shared_ptr<Transfer> transfer;
        Restful::Job job;
        bool ownThread = false;        // a job that touches the transport thread's own state
        Clock::time_point calledAt{};  // a job of requestLater: when its caller called
        std::uint64_t session = 0;     // a job: the session of its caller
    };

  private:
    Engine();

    static void runJob(const Item& item);
    static void runGuarded(const Item& item) noexcept;
    static void endHere(Item& item, const std::exception_ptr& failure) noexcept;

    bool enqueue(Item&& item);
    bool needsWake();
    void wake() noexcept;
    void start();
    CURLM* newMulti();

    // How a transfer ended, for its one end.
    struct Ending {
        enum class Kind {
            answered,  // the handler gets the answer
            failed,    // the handler gets the failure
            dropped,   // the caller gave up: the handler is let go unheard
            stopped,   // the process is ending: the handler is kept, neither called nor let go
        } kind;
        std::exception_ptr failure;
        int status = 0;
        static Ending answered(int status) { return {Kind::answered, nullptr, status}; }
        static Ending failed(std::exception_ptr failure) { return {Kind::failed, std::move(failure), 0}; }
        static Ending dropped() { return {Kind::dropped, nullptr, 0}; }
        static Ending stopped() { return {Kind::stopped, nullptr, 0}; }
    };

    // The transport thread's own.
    void run() noexcept;
    void service();
    void accept(std::shared_ptr<Transfer> transfer) noexcept;
    // A write of an order key made while another of its key waits to be sent: that one sends this
    // one's request in its place. Answers false when there is none to join.
    bool joinWaitingWrite(const std::shared_ptr<Transfer>& transfer);
    void route(const std::shared_ptr<Transfer>& transfer);
    // Runs step for the transfer; should it throw (memory), the transfer ends with that failure.
    template <class Step>
    void orEnd(const std::shared_ptr<Transfer>& transfer, Step&& step) noexcept {
        try {
            step();
        } catch (...) {
            end(transfer, Ending::failed(std::current_exception()));
        }
    }
    void park(Transfer& transfer);
    void unpark(Transfer& transfer) noexcept;
    void takeLookups();
    void takeSettings();
    void loadDefaultSettings();
    void expire(Clock::time_point now);
    void admit();
    bool begin(const std::shared_ptr<Transfer>& transfer) noexcept;
    void startInCurl(const std::shared_ptr<Transfer>& transfer, Clock::time_point now);
    void configure(Transfer& t, std::chrono::milliseconds left);
    void release(Transfer& t) noexcept;
    void detach(Transfer& t) noexcept;
    void resumePaused();
    void nextTurn();
    void collectFinished();
    bool sendAgain(const std::shared_ptr<Transfer>& transfer, CURLcode result) noexcept;
    void end(const std::shared_ptr<Transfer>& transfer, Ending how) noexcept;
    // The write of an order key that entered as number and waited for the one before it: its time
    // counts from now.
    void letGo(std::uint64_t number) noexcept;
    // Whether any byte of its request may have been written to a connection (before it leaves curl).
    static bool mayHaveLeft(const Transfer& t) noexcept;
    // The transfers that ended while they waited leave the lists they waited in.
    void sweepEnded() noexcept;
    void tellHandler(Transfer& t, Ending& how) noexcept;
    // Feeds waiting remote events while there is room; fed counts those of this turn, which has a cap.
    void feedEvents(std::size_t& fed);
    void noteEventsLazily() noexcept;
    void disarmEventTimer() noexcept;
    void dropSession(std::uint64_t session);
    // A request the exit waits for was taken in, or ended.
    void countForExit(Transfer& t) noexcept;
    void uncountForExit(Transfer& t) noexcept;
    void trimAfterBurst();
    Clock::time_point nextTimer();
    void sleep();
    void shutDownHungUp();
    void shutDown() noexcept;
    static curl_socket_t openSocket(void* user, curlsocktype, curl_sockaddr* address);
    static int closeSocket(void* user, curl_socket_t fd);

    mutable std::mutex mutex_;
    std::vector<Item> incoming_;
    std::thread thread_;
    bool stopped_ = false;
    // The thread runs and was not stopped: a batch may hold items for it (read without the lock).
    std::atomic<bool> live_{false};
    bool sleeping_ = false;  // the thread waits in poll (or is about to)
    bool woken_ = false;     // and was woken already
    int wakeFd_ = -1;        // never closed: a late caller may still write to it
    int hangUpFd_ = -1;      // the sockets curl opened, watched for their peer's hang-up
    int eventTimerFd_ = -1;  // wakes the thread for remote events noted while it slept
    bool eventTimerArmed_ = false;
    std::atomic<std::uint64_t> session_{0};
    std::uint64_t sessions_ = 0;                                // under mutex_: the last session begun
    std::shared_ptr<const NetworkSettings> installedSettings_;  // under mutex_: from useSettings
    std::vector<NetworkSettings::Loaded> loadedSettings_;       // under mutex_: default loads that ended
    // The requests the exit waits for: how many were taken in and have not ended, and the last of the
    // exit's marks the thread reached (what was handed over before it has been taken in).
    mutable std::mutex exitMutex_;
    std::condition_variable exitChanged_;
    std::size_t awaitedAtExit_ = 0;
    std::uint64_t exitMarksPosted_ = 0;
    std::uint64_t exitMarkReached_ = 0;
    std::atomic<Restful::EventFeed> eventFeed_{nullptr};
    std::atomic<bool> eventsPending_{false};

    struct WakeCounts {
        std::atomic<std::uint64_t> wakes{0}, handOver{0}, socket{0}, timer{0}, other{0};
    } wakeCounts_;

    // The transport thread's own.
    CURLM* multi_ = nullptr;
    ServiceQueues<std::shared_ptr<Transfer>> queues_;
    RequestOrder order_;
    // The writes held by the order of their keys, by the number they entered it with.
    std::unordered_map<std::uint64_t, std::weak_ptr<Transfer>> heldWrites_;
    HostLookups lookups_;
    std::map<std::string, std::vector<std::shared_ptr<Transfer>>> waitingForLookup_;
    std::vector<std::shared_ptr<Transfer>> waitingForSettings_;
    std::shared_ptr<const NetworkSettings> settings_;
    bool loadingSettings_ = false;
    NetworkEnvironment startEnvironment_;  // under mutex_: read by start(), on the thread that called it
    std::string settingsFailure_;  // the last default load's, while no settings are in use
    Clock::time_point settingsFailedAt_{};
    std::uint64_t endedSession_ = 0;
    std::map<CURL*, std::shared_ptr<Transfer>> active_;
    // When waiting transfers must be sent by, and active ones end: the earliest first. Entries of
    // transfers that moved on are skipped when they come up.
    struct Timer {
        Clock::time_point at;
        std::weak_ptr<Transfer> transfer;
        Transfer::State state;  // the state the entry is for
        bool operator>(const Timer& other) const { return at > other.at; }
    };
    std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_;
    std::vector<CURL*> spare_;
    // Lists a transfer ended in while it waited, to be swept (sweepEnded): those waiting for settings
    // or a lookup, and the service queues (one bit each).
    bool endedParked_ = false;
    unsigned endedQueued_ = 0;
    static_assert(kServiceQueueCount <= sizeof(unsigned) * 8, "a bit for every service queue");
    std::size_t parkedEvents_ = 0;    // remote events waiting for a lookup or for settings
    std::size_t live_transfers_ = 0;  // accepted and not ended
    std::size_t burst_ = 0;           // the most live since memory was last given back
};

}  // namespace sdk::transport

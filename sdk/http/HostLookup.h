#pragma once
// Name lookups of the transport's own. curl's resolver joins its lookup thread when a transfer still
// resolving ends, so a name server that never answers would hold the transport's thread for the
// whole lookup, and every timed-out transfer would leave a lookup of its own behind. Here at most one
// lookup per host name runs at a time, on a thread that nothing waits for; the addresses it answers
// are handed to curl (CURLOPT_RESOLVE), every one of them, so curl still tries each address in turn.
// A failed lookup answers for its name a few seconds: a name that does not exist costs a query now
// and then, not one per batch of requests.
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sdk::transport {

class HostLookups {
  public:
    using Clock = std::chrono::steady_clock;
    // The addresses of a name, as text ("127.0.0.1", "::1"), in the order the system answered them.
    using Addresses = std::shared_ptr<const std::vector<std::string>>;

    struct Ended {
        std::string name;
        Addresses addresses;  // null when the lookup failed
        std::string failure;  // why, for the requests that waited
        bool thrown = false;  // the lookup itself failed (out of memory): failure is made when taken
    };

    // What is known of a name.
    struct Known {
        Addresses addresses;                         // a lookup answered them
        std::shared_ptr<const std::string> failure;  // else: the last lookup failed, kFailureHeld ago at most
    };

    // Looks name up, on a lookup's thread: fills in the addresses, or why there are none. May block
    // and throw.
    using Resolve = void (*)(const std::string& name, Ended& ended);
    // The system's resolver (getaddrinfo).
    static void systemResolve(const std::string& name, Ended& ended);

    // wake is called on a lookup's thread once its answer is ready (the transport's thread then calls
    // takeEnded); it must not block.
    explicit HostLookups(std::function<void()> wake, Resolve resolve = &systemResolve);

    // The transport thread's. What is known of name: its addresses (a lookup older than kFresh is made
    // again meanwhile), or why its last lookup failed, while that is recent. Neither when a lookup of
    // name runs (started here when none ran): the request then waits for takeEnded.
    Known find(const std::string& name, Clock::time_point now);
    // The lookups that ended since the last call, in the order they ended.
    std::list<Ended> takeEnded();

    // How long an answer is used before it is looked up again (curl's own cache keeps one as long).
    static constexpr std::chrono::seconds kFresh{60};
    // How long a failed lookup answers for its name, the name server not asked again meanwhile: a
    // name that does not exist is asked at most once in this time, however many requests name it.
    static constexpr std::chrono::seconds kFailureHeld{5};

  private:
    struct Entry {
        Addresses addresses;
        Clock::time_point answeredAt{};
        std::shared_ptr<const std::string> failure;
        Clock::time_point failedAt{};
        bool running = false;
    };
    struct Shared {
        std::mutex mutex;
        std::list<Ended> ended;
        std::function<void()> wake;
    };

    void start(const std::string& name, Entry& entry);
    void noteEnded(Ended& result, Clock::time_point now);

    std::shared_ptr<Shared> shared_;
    const Resolve resolve_;
    std::map<std::string, Entry> names_;
};

}  // namespace sdk::transport

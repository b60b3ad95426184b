#pragma once
// Name lookups of the transport's own. curl's resolver joins its lookup thread when a transfer still
// resolving ends, so a name server that never answers would hold the transport's thread for the
// whole lookup, and every timed-out transfer would leave a lookup of its own behind. Here at most one
// lookup per host name runs at a time, on a thread that nothing waits for; the addresses it answers
// are handed to curl (CURLOPT_RESOLVE), every one of them, so curl still tries each address in turn.
#include <chrono>
#include <cstddef>
#include <functional>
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
    };

    // wake is called on a lookup's thread once its answer is ready (the transport's thread then calls
    // takeEnded); it must not block.
    explicit HostLookups(std::function<void()> wake);

    // The transport thread's. The addresses of name, when a lookup answered them; a lookup older than
    // kFresh is made again meanwhile. Null when none are known: a lookup of name then runs (started
    // here when none ran).
    Addresses find(const std::string& name, Clock::time_point now);
    // The lookups that ended since the last call, in the order they ended.
    std::vector<Ended> takeEnded();

    // How long an answer is used before it is looked up again (curl's own cache keeps one as long).
    static constexpr std::chrono::seconds kFresh{60};

  private:
    struct Entry {
        Addresses addresses;
        Clock::time_point answeredAt{};
        bool running = false;
    };
    struct Shared {
        std::mutex mutex;
        std::vector<Ended> ended;
        std::function<void()> wake;
    };

    void start(const std::string& name, Entry& entry);

    std::shared_ptr<Shared> shared_;
    std::map<std::string, Entry> names_;
};

}  // namespace sdk::transport

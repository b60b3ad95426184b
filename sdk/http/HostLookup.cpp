#include "sdk/http/HostLookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "sdk/log/Log.h"

namespace sdk::transport {
namespace {

// Names a process keeps answers for. The transport's origins are a handful; past this, names no
// lookup runs for are forgotten.
constexpr std::size_t kMaxNames = 64;

// getaddrinfo's own texts follow the game's locale.
std::string lookupFailure(int status) {
    switch (status) {
        case EAI_NONAME:
            return "the name is not known";
        case EAI_AGAIN:
            return "the name server did not answer";
        case EAI_FAIL:
            return "the name server failed";
        case EAI_MEMORY:
            return "out of memory";
        case EAI_SYSTEM:
            return "system error " + std::to_string(errno);
        default:
            return "lookup error " + std::to_string(status);
    }
}

}  // namespace

void HostLookups::systemResolve(const std::string& name, Ended& ended) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (status != 0) {
        ended.failure = "Could not resolve host: " + name + " (" + lookupFailure(status) + ")";
        return;
    }
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(found, ::freeaddrinfo);
    auto addresses = std::make_shared<std::vector<std::string>>();
    for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw = nullptr;
        if (at->ai_family == AF_INET) {
            raw = &reinterpret_cast<const sockaddr_in*>(at->ai_addr)->sin_addr;
        } else if (at->ai_family == AF_INET6) {
            raw = &reinterpret_cast<const sockaddr_in6*>(at->ai_addr)->sin6_addr;
        } else {
            continue;
        }
        if (::inet_ntop(at->ai_family, raw, text, sizeof text) == nullptr) continue;
        if (std::find(addresses->begin(), addresses->end(), text) == addresses->end())
            addresses->emplace_back(text);
    }
    if (addresses->empty()) {
        ended.failure = "Could not resolve host: " + name + " (no address)";
    } else {
        ended.addresses = std::move(addresses);
    }
}

HostLookups::HostLookups(std::function<void()> wake, Resolve resolve)
    : shared_(std::make_shared<Shared>()), resolve_(resolve) {
    shared_->wake = std::move(wake);
}

HostLookups::Known HostLookups::find(const std::string& name, Clock::time_point now) {
    auto found = names_.find(name);
    if (found == names_.end()) {
        if (names_.size() >= kMaxNames) {
            for (auto it = names_.begin(); it != names_.end();)
                it = it->second.running ? std::next(it) : names_.erase(it);
        }
        found = names_.emplace(name, Entry{}).first;
    }
    Entry& entry = found->second;
    if (!entry.running) {
        if (entry.addresses) {
            if (now - entry.answeredAt >= kFresh) start(name, entry);
        } else if (entry.failure && now - entry.failedAt < kFailureHeld) {
            return Known{nullptr, entry.failure};
        } else {
            start(name, entry);
        }
    }
    return Known{entry.addresses, nullptr};
}

void HostLookups::start(const std::string& name, Entry& entry) {
    // The lookup's answer, made here: its thread hands it over without allocating, whatever befalls it.
    auto answer = std::make_shared<std::list<Ended>>(1);
    answer->front().name = name;
    const auto handOver = [shared = shared_, answer] {
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->ended.splice(shared->ended.end(), *answer);
        }
        shared->wake();
    };
    entry.running = true;
    try {
        // Detached: a lookup of a name server that never answers ends by itself, and nothing waits
        // for it, neither a request's deadline, nor a new session, nor the process's exit.
        std::thread([answer, handOver, resolve = resolve_] {
            pthread_setname_np(pthread_self(), "orlix-lookup");
            Ended& ended = answer->front();
            try {
                resolve(ended.name, ended);
            } catch (...) {
                ended.addresses = nullptr;
                ended.thrown = true;
            }
            handOver();
        }).detach();
    } catch (...) {
        LOG_ERROR << "    http transport: cannot start a name lookup";
        answer->front().thrown = true;
        // Taken at the thread's next round, which must come even when this one already took its lookups.
        handOver();
    }
}

std::list<HostLookups::Ended> HostLookups::takeEnded() {
    std::list<Ended> ended;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        ended.swap(shared_->ended);
    }
    // First, and without allocating: every name whose lookup ended may be looked up again.
    for (const auto& result : ended) {
        auto found = names_.find(result.name);
        if (found != names_.end()) found->second.running = false;
    }
    const auto now = Clock::now();
    for (auto& result : ended) noteEnded(result, now);
    return ended;
}

void HostLookups::noteEnded(Ended& result, Clock::time_point now) {
    if (result.thrown) {
        result.addresses = nullptr;
        result.failure = "Could not resolve host: " + result.name + " (the lookup failed)";
    }
    auto found = names_.find(result.name);
    if (found == names_.end()) return;
    Entry& entry = found->second;
    if (result.addresses) {
        entry.addresses = result.addresses;
        entry.answeredAt = now;
        entry.failure = nullptr;
    } else if (entry.addresses) {
        // A failed refresh: the addresses known serve on rather than failing every request while
        // the name server is away; the name is asked again a period later.
        entry.answeredAt = now;
        result.addresses = entry.addresses;
    } else {
        entry.failure = std::make_shared<const std::string>(result.failure);
        entry.failedAt = now;
    }
}

}  // namespace sdk::transport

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

HostLookups::Ended lookUp(const std::string& name) {
    HostLookups::Ended ended;
    ended.name = name;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (status != 0) {
        ended.failure = "Could not resolve host: " + name + " (" + lookupFailure(status) + ")";
        return ended;
    }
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
    ::freeaddrinfo(found);
    if (addresses->empty()) {
        ended.failure = "Could not resolve host: " + name + " (no address)";
    } else {
        ended.addresses = std::move(addresses);
    }
    return ended;
}

}  // namespace

HostLookups::HostLookups(std::function<void()> wake) : shared_(std::make_shared<Shared>()) {
    shared_->wake = std::move(wake);
}

HostLookups::Addresses HostLookups::find(const std::string& name, Clock::time_point now) {
    auto found = names_.find(name);
    if (found == names_.end()) {
        if (names_.size() >= kMaxNames) {
            for (auto it = names_.begin(); it != names_.end();)
                it = it->second.running ? std::next(it) : names_.erase(it);
        }
        found = names_.emplace(name, Entry{}).first;
    }
    Entry& entry = found->second;
    if (!entry.running && (!entry.addresses || now - entry.answeredAt >= kFresh)) start(name, entry);
    return entry.addresses;
}

void HostLookups::start(const std::string& name, Entry& entry) {
    entry.running = true;
    try {
        // Detached: a lookup of a name server that never answers ends by itself, and nothing waits
        // for it, neither a request's deadline, nor a new session, nor the process's exit.
        std::thread([shared = shared_, name] {
            pthread_setname_np(pthread_self(), "orlix-lookup");
            try {
                Ended ended = lookUp(name);
                {
                    std::lock_guard<std::mutex> lock(shared->mutex);
                    shared->ended.push_back(std::move(ended));
                }
                shared->wake();
            } catch (...) {
                // Out of memory: the name's requests end at their deadlines.
            }
        }).detach();
    } catch (...) {
        LOG_ERROR << "    http transport: cannot start a name lookup";
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            shared_->ended.push_back(
                Ended{name, nullptr, "Could not resolve host: " + name + " (no lookup thread)"});
        }
        // Taken at the thread's next round, which must come even when this one already took its lookups.
        shared_->wake();
    }
}

std::vector<HostLookups::Ended> HostLookups::takeEnded() {
    std::vector<Ended> ended;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        ended.swap(shared_->ended);
    }
    const auto now = Clock::now();
    for (auto& result : ended) {
        auto found = names_.find(result.name);
        if (found == names_.end()) continue;
        Entry& entry = found->second;
        if (entry.running) {
            entry.running = false;
        }
        if (result.addresses) {
            entry.addresses = result.addresses;
            entry.answeredAt = now;
        } else if (entry.addresses) {
            // A failed refresh: the addresses known serve on rather than failing every request while
            // the name server is away; the name is asked again a period later.
            entry.answeredAt = now;
            result.addresses = entry.addresses;
        }
    }
    return ended;
}

}  // namespace sdk::transport

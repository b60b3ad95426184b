/*
 * Builds the process a scenario runs in and reads back what its simulated platform received. The
 * constructor makes a scratch folder, points the environment at it, starts the service and then
 * installs the routes on it. config() hands the library that service's host and the scratch
 * folder. The event readers keep no list of their own: each call parses the service's recorded
 * requests afresh, so results grow as requests arrive.
 */
#include "support/ScenarioPlatform.h"

#include <stdlib.h>

#include <cpprest/json.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/SimPlatform.h"
#include "support/TestPki.h"

namespace orlix::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

ScenarioPlatform::ScenarioPlatform(const std::string& scratchPrefix,
                                   const std::vector<EnvSetting>& environment, std::size_t mostThreads) {
    // mkdtemp replaces the six X characters in place, so the template must be a writable string.
    std::string tmpl = (fs::temp_directory_path() / (scratchPrefix + "-XXXXXX")).string();
    scratch_ = mkdtemp(tmpl.data());
    scratchWide_ = fs::path(scratch_).wstring();
    // The user's folders (value store, unsent play time) and the test CA, before any thread starts.
    setenv("HOME", scratch_.c_str(), 1);
    setenv("XDG_DATA_HOME", (scratch_ + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (scratch_ + "/config").c_str(), 1);
    setenv("SSL_CERT_FILE", testPki().trustedCaFile.c_str(), 1);
    for (const auto& variable : environment) {
        // With overwrite false, a given HOME or SSL_CERT_FILE has no effect, because the lines
        // above have already set it.
        setenv(variable.name.c_str(), variable.value.c_str(), variable.overwrite ? 1 : 0);
    }

    service_ = startPlatform(mostThreads);
    serverConfig = sim::ServerConfigRoutes::install(*service_);
    // Needs both service_ and serverConfig, so it comes after those two assignments.
    setLogAddress(service_->httpUrl() + kLogPath);
    policy = sim::PolicyRoutes::install(*service_);
    member = sim::MemberRoutes::install(*service_);
    member->setMember(kMemberNo, "player");
    shutdown = sim::ShutdownRoutes::install(*service_);
    auth = sim::AuthRoutes::install(*service_);
    log = sim::CustomLogRoutes::install(*service_, kLogPath);
    env_ = sim::ServerConfigRoutes::apiHost(*service_);
}

ScenarioPlatform::~ScenarioPlatform() {
    // The library may still post while the process ends; the service stops first.
    service_->stop();
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(scratch_, ec);
}

void ScenarioPlatform::setLogAddress(const std::string& url) {
    // Starts from the full default set each time, so a second call replaces the earlier log
    // address.
    auto addresses = sim::ServerConfigRoutes::allAddresses(service_->httpUrl());
    addresses["logs_tallyhub"] = url;
    serverConfig->setAddresses(addresses);
}

// env and logPath point into this object's strings, so the result must not outlive the platform.
OrlixPCConfig ScenarioPlatform::config() {
    OrlixPCConfig c{};
    c.env = env_.c_str();
    c.appKey = "app-key-0123456789abcdefghijklmnop";
    c.secretKey = "secret-key-0123456789abcdefghijklm";
    c.gameId = L"mygame";
    c.logLevel = 4;
    c.logPath = scratchWide_.c_str();
    return c;
}

std::string ScenarioPlatform::logFileText() const { return fileText(fs::path(scratch_) / "OrlixPCSDK.log"); }

std::string ScenarioPlatform::allLogText() const {
    std::string all;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(scratch_, ec)) {
        // Subfolders are not entered, and the match is case-sensitive. The iteration order is
        // unspecified, so the joined text need not be chronological.
        if (!entry.is_regular_file() || entry.path().filename().string().find("log") == std::string::npos) continue;
        all += fileText(entry.path());
    }
    return all;
}

std::vector<RemoteEvent> remoteEventsIn(const std::vector<sim::RecordedRequest>& requests,
                                        const std::string& path) {
    std::vector<RemoteEvent> out;
    for (const auto& request : requests) {
        if (request.path != path) continue;
        // A body that is not JSON, or whose action_type is missing or not a string, throws and is
        // dropped whole, since the event is appended last.
        try {
            const auto record = web::json::value::parse(request.body);
            if (!record.has_field("action_info") || !record.at("action_info").is_object()) continue;
            const auto& info = record.at("action_info");
            RemoteEvent event;
            event.type = info.at("action_type").as_string();
            if (info.has_field("action_param") && info.at("action_param").is_object()) {
                for (const auto& [key, value] : info.at("action_param").as_object()) {
                    // Strings are stored without quotes and other values as JSON text, so "7" and
                    // 7 both read as 7.
                    event.params[key] = value.is_string() ? value.as_string() : value.serialize();
                }
            }
            event.body = request.body;
            out.push_back(std::move(event));
        } catch (...) {
        }
    }
    return out;
}

std::vector<RemoteEvent> ScenarioPlatform::events() const {
    return remoteEventsIn(service_->requests(), kLogPath);
}

std::vector<RemoteEvent> ScenarioPlatform::eventsOf(const std::string& type) const {
    std::vector<RemoteEvent> out;
    for (auto& e : events()) {
        if (e.type == type) out.push_back(e);
    }
    return out;
}

std::size_t ScenarioPlatform::eventCount(const std::string& type) const { return eventsOf(type).size(); }

bool ScenarioPlatform::waitForEvent(const std::string& type, std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (eventCount(type) >= count) return true;
        service_->waitForRequests(service_->requestCount() + 1, 50ms);
    }
    // A last look counts an event that arrived during the final wait.
    return eventCount(type) >= count;
}

std::vector<sim::RecordedRequest> ScenarioPlatform::requestsTo(const std::string& path) const {
    std::vector<sim::RecordedRequest> out;
    for (const auto& r : service_->requests()) {
        if (r.path == path) out.push_back(r);
    }
    return out;
}

// The index counts requests to every path, so two results can be compared for order: after /a, /b,
// /a, the index of /b is 1. A path never requested compares as later than any that was.
std::size_t ScenarioPlatform::requestIndex(const std::string& path) const {
    const auto all = service_->requests();
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].path == path) return i;
    }
    return SIZE_MAX;
}

}  // namespace orlix::test

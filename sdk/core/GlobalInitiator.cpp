/*
 * Sets up remote event logging and the SDK logger in nine numbered steps, publishing each object
 * in its Provider slot as it is made. The endpoint is built before the first step and reaches the
 * remote logger only once that has its feed and is enabled. A throw at any step lands in one
 * handler, which refills or empties the three slots.
 */
#include "sdk/core/GlobalInitiator.h"

#include <memory>

#include "sdk/log/Log.h"
#include "sdk/events/LogHostSetting.h"
#include "sdk/events/OrlixLogFeed.h"
#include "sdk/events/OrlixLogRest.h"
#include "sdk/state/Provider.h"
#include "sdk/log/SDKLogger.h"
#include "sdk/env/UtilEnvironment.h"

#ifndef ORLIX_LOG_HOST
#define ORLIX_LOG_HOST "http://log.orlix.invalid"
#endif

namespace sdk {

std::string GlobalInitiator::defaultLogEndpoint() {
    std::string host = ORLIX_LOG_HOST;
    if (host.rfind("http://", 0) != 0 && host.rfind("https://", 0) != 0) host = "http://" + host;
    while (!host.empty() && host.back() == '/') host.pop_back();
    return host + LogHostSetting::kLogPath;
}

// The environment's ORLIX_LOG_HOST, when it names a host, stands in for the build's.
void GlobalInitiator::init() noexcept { run(LogHostSetting::atLoad(defaultLogEndpoint()), nullptr); }

void GlobalInitiator::run(const std::string& logEndpoint, const std::function<void(int)>& beforeStep) noexcept {
    auto step = [&](int n) {
        if (beforeStep) beforeStep(n);
    };
    // Declared outside the try so that the handler can tell a failure before the logger's start
    // from a later one, such as in step 9.
    bool loggerStarted = false;
    try {
        step(1);
        auto feed = std::make_shared<OrlixLogFeed>();
        Provider<OrlixLogFeed>::set(feed);

        step(2);
        using F = OrlixLogFeed;
        for (std::int32_t index : {F::game_id, F::environment}) feed->setField(index, "");
        feed->setField(F::log_source_type, "pc_sdk");
        for (std::int32_t index : {F::member_no, F::guid, F::country_ip, F::protocol_type, F::locale, F::event_tag}) {
            feed->setField(index, "");
        }
        feed->setField(F::device_os, Util::Environment::getOSVersion());
        for (std::int32_t index : {F::session_id, F::ref_session_id, F::uuid, F::service_protocol, F::ref_source_type}) {
            feed->setField(index, "");
        }
        feed->setField(F::sdk_version, Util::Environment::getSDKVersion());

        step(3);
        auto remote = std::make_shared<OrlixLogRest>();
        Provider<RemoteLogService>::set(remote);
        step(4);
        remote->setFeed(feed);
        step(5);
        remote->SetEnable(true);
        step(6);
        remote->SetHost(logEndpoint);

        step(7);
        Provider<SDKLogger>::set(std::make_shared<SDKLogger>());
        step(8);
        SDKLogger::startAtLoad();
        loggerStarted = true;
        step(9);
        LOG_NONE << "<<<<< ---------------- OrlixSDK Module Load ---------------- >>>>>";
    } catch (...) {
        // The library still loads: without a remote logger every remote event is skipped.
        try {
            // Making the replacements can throw as well; the inner try keeps that from leaving a
            // noexcept function, which would end the process.
            Provider<RemoteLogService>::set(nullptr);
            Provider<OrlixLogFeed>::set(std::make_shared<OrlixLogFeed>());
            Provider<SDKLogger>::set(std::make_shared<SDKLogger>());
            // A logger never started stays silent until the first file log starts it.
            if (!loggerStarted) SDKLogger::resetAfterLoadFailure();
        } catch (...) {
        }
    }
}

}  // namespace sdk

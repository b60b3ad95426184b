// What the library sets up while it loads (this test program links the library's load-time globals,
// so the set-up ran before main), and the failure path of that set-up.
#include <gtest/gtest.h>

#include <algorithm>

#include "sdk/core/CoreHolder.h"
#include "sdk/core/GlobalInitiator.h"
#include "sdk/events/LogHostSetting.h"
#include "sdk/log/LogSinks.h"
#include "sdk/events/OrlixLogFeed.h"
#include "sdk/events/OrlixLogRest.h"
#include "sdk/state/Provider.h"
#include "sdk/http/Restful.h"
#include "sdk/log/SDKLogger.h"
#include "sdk/env/UtilEnvironment.h"

namespace {

using F = sdk::OrlixLogFeed;

TEST(GlobalInitiator, LoadSetsUpTheRemoteLogAndTheLogger) {
    auto remote = std::dynamic_pointer_cast<sdk::OrlixLogRest>(sdk::Provider<sdk::RemoteLogService>::get());
    ASSERT_TRUE(remote);
    EXPECT_TRUE(remote->isEnabled());
    // The build's endpoint, or the environment's ORLIX_LOG_HOST when it names a host.
    EXPECT_EQ(remote->url(), sdk::LogHostSetting::atLoad(sdk::GlobalInitiator::defaultLogEndpoint()));
    EXPECT_EQ(remote->url().rfind("http", 0), 0u);
    EXPECT_EQ(remote->url().substr(remote->url().size() - 10), "/std_orlix");

    auto feed = sdk::Provider<sdk::OrlixLogFeed>::get();
    ASSERT_TRUE(feed);
    EXPECT_EQ(remote->getFeed(), feed);  // one feed, shared
    EXPECT_TRUE(sdk::Provider<sdk::SDKLogger>::get());

    // The feed of a freshly loaded library.
    for (int i = 0; i < F::LOG_FILED_MAX; ++i) {
        SCOPED_TRACE(F::fieldName(i));
        web::json::value v = feed->field(i);
        switch (i) {
            case F::client_time:
            case F::action_info:
            case F::custom_action_info:
            case F::character_info: EXPECT_TRUE(v.is_null()); break;
            case F::log_source_type: EXPECT_EQ(v.as_string(), "pc_sdk"); break;
            case F::sdk_version: EXPECT_EQ(v.as_string(), "2.6.0"); break;
            case F::device_os: EXPECT_EQ(v.as_string(), Util::Environment::getOSVersion()); break;
            default: ASSERT_TRUE(v.is_string()); EXPECT_EQ(v.as_string(), "");
        }
    }

    // The load banner waits in the early-record hold; nothing else happened at load.
    auto held = sdk::log::saveAppender()->copyMessages();
    EXPECT_NE(std::find(held.begin(), held.end(), "<<<<< ---------------- OrlixSDK Module Load ---------------- >>>>>"),
              held.end());
    EXPECT_TRUE(sdk::coreHolder().get()->IsNull());
    auto texts = sdk::Restful::requestTexts();
    EXPECT_EQ(texts.transactionId + texts.callerId + texts.callerDetail, "");
}

TEST(GlobalInitiator, AFailureAtAnyStepLeavesNoRemoteLoggerAndFreshObjects) {
    for (int failing = 1; failing <= 9; ++failing) {
        SCOPED_TRACE(failing);
        auto oldLogger = sdk::Provider<sdk::SDKLogger>::get();
        sdk::GlobalInitiator::run("http://127.0.0.1:9/std_orlix", [failing](int step) {
            if (step == failing) throw std::runtime_error("load step failed");
        });
        EXPECT_FALSE(sdk::Provider<sdk::RemoteLogService>::get());
        auto feed = sdk::Provider<sdk::OrlixLogFeed>::get();
        ASSERT_TRUE(feed);
        for (int i = 0; i < F::LOG_FILED_MAX; ++i) EXPECT_TRUE(feed->field(i).is_null()) << i;
        auto logger = sdk::Provider<sdk::SDKLogger>::get();
        EXPECT_TRUE(logger);
        EXPECT_NE(logger, oldLogger);
    }
    // Back to the state of a good load for the other tests.
    sdk::GlobalInitiator::init();
    EXPECT_TRUE(sdk::Provider<sdk::RemoteLogService>::get());
}

TEST(GlobalInitiator, DefaultEndpointIsPlainHttpToTheLogHost) {
    const std::string endpoint = sdk::GlobalInitiator::defaultLogEndpoint();
    EXPECT_EQ(endpoint, std::string(ORLIX_LOG_HOST).find("://") == std::string::npos
                            ? "http://" + std::string(ORLIX_LOG_HOST) + "/std_orlix"
                            : std::string(ORLIX_LOG_HOST) + "/std_orlix");
}

}  // namespace

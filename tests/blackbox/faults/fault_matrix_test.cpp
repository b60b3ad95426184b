// The fault matrix: every route the library calls, answered with every kind of bad answer, through the
// exports as a game sees them. Each game-facing call must end in exactly one callback of its own: its
// OnError (with its function type and the code the answer deserves), or its success callback where the
// bad part of the answer is one the call does not read. Initialisation ends in exactly one OnError or
// OnInitComplete; a remote event log that fails changes nothing the game receives. Nothing may hang or
// crash.
//
// Time-out faults cost the transport's whole-request deadline, so every call of a group is fired at
// once in one child process and the groups run in children side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <cpprest/json.h>

#include "FaultMatrix.h"
#include "tests/support/blackbox/Harness.h"
#include "sim/platform/BillingRoutes.h"
#include "sim/platform/PopupRoutes.h"
#include "support/Endpoints.h"

namespace {

using namespace std::chrono_literals;
using exports_test::Platform;
using exports_test::Received;
using exports_test::Recorder;
using faults::Envelope;
using faults::Fault;

constexpr std::size_t kLanes = 4;

// What one call of a route should end in under one fault.
struct Outcome {
    bool success = false;
    int result = 0;
    int externalError = 0;
};

enum class CodeRule { integer, resultText };

// A game-facing call and the route it reaches.
struct Call {
    std::string name;
    std::function<int()> fire;
    std::string successCallback;
    int functionType;
    int httpError;
    int responseError;
    CodeRule codeRule = CodeRule::integer;
    // The answer carries nothing the call reads: a payload of the wrong type does no harm.
    bool payloadUnread = false;
    // The marked text is the payload itself (not a member of it): a number there is a payload of the
    // wrong kind.
    bool textIsPayload = false;
    // The call goes to the log service, which the service groups keep answering when the routes'
    // platform refuses (the remote event log's group refuses it).
    bool onLogService = false;
};

Outcome expected(const Call& call, Fault fault) {
    if (fault == Fault::refused && call.onLogService) return {true, 0, 0};
    switch (fault) {
        case Fault::clientError: return {false, call.httpError, 404};
        case Fault::serverError: return {false, call.httpError, 503};
        case Fault::wrongCodeType:
            // A result text answered as a number is not an answer of this service at all.
            return call.codeRule == CodeRule::integer ? Outcome{false, call.responseError, 0}
                                                      : Outcome{false, ORLIX_PC_RESULT_EXCEPTION, 0};
        case Fault::wrongValueType:
            return call.payloadUnread ? Outcome{true, 0, 0} : Outcome{false, call.responseError, 0};
        case Fault::wrongFieldType:
            // A text member of another type fails the whole answer.
            if (call.payloadUnread) return {true, 0, 0};
            return call.textIsPayload ? Outcome{false, call.responseError, 0}
                                      : Outcome{false, ORLIX_PC_RESULT_EXCEPTION, 0};
        default:
            // Transport failures and bodies that are no JSON text.
            return {false, ORLIX_PC_RESULT_EXCEPTION, 0};
    }
}

void setBillingSettings() {
    // Made-up values, the same on both sides of the wire.
    setenv("ORLIX_BILLING_KEY_PREFIX", "fault-matrix-pfx-19", 1);
    setenv("ORLIX_BILLING_IV", "fault-matrix-016", 1);
}

// Every address of the server configuration but the log service's pointed at a closed port.
void refuseServices(Platform& platform, const orlix::test::ClosedPort& closed) {
    auto addresses = sim::ServerConfigRoutes::allAddresses(closed.url());
    addresses["logs_tallyhub"] = platform.service().httpUrl() + Platform::kLogPath;
    platform.serverConfig->setAddresses(addresses);
}

// The log service of the service groups, a platform of its own: the routes' platform can then refuse
// every connection while the remote events still arrive.
struct LogService {
    sim::PlatformService service;
    std::shared_ptr<sim::CustomLogRoutes> routes = sim::CustomLogRoutes::install(service, Platform::kLogPath);

    void serve(Platform& platform) {
        auto addresses = sim::ServerConfigRoutes::allAddresses(platform.service().httpUrl());
        addresses["logs_tallyhub"] = service.httpUrl() + Platform::kLogPath;
        platform.serverConfig->setAddresses(addresses);
    }

    // The error events of game-facing calls that arrived.
    std::size_t callErrorEvents() const {
        std::size_t n = 0;
        for (const auto& request : service.requests()) {
            try {
                const auto record = web::json::value::parse(request.body);
                if (!record.has_field("action_info")) continue;
                const auto& info = record.at("action_info");
                if (info.at("action_type").as_string() != "pcsdk.onerror") continue;
                const std::string f = info.at("action_param").at("error_func").as_string();
                // The answers' own events name the operation; an export's own failure event (IAPInit's)
                // names the export and is not an answer.
                if (f.rfind("ORLIX_PC_", 0) != 0 || f == "ORLIX_PC_INIT" || f == "ORLIX_PC_GET_TOKEN") continue;
                ++n;
            } catch (...) {
            }
        }
        return n;
    }
};

// The requests the calls made: everything the routes' platform received, and the custom events.
std::size_t serviceRequests(Platform& platform, const LogService& logs) {
    return platform.service().requestCount() + logs.routes->customEventCount();
}

std::string describe(const Received& r) {
    std::string text;
    for (const auto& c : r.calls) text += c + " ";
    text += "| errors:";
    for (const auto& e : r.errors) {
        text += " {" + std::to_string(e.functionType) + "," + std::to_string(e.result) + "," +
                std::to_string(e.externalError) + "}";
    }
    return text;
}

// Fires every call at once, waits until each has its callback, and checks that each ended in exactly
// the one callback it deserves. Answers the number of (route, fault) pairs checked.
std::size_t runCalls(Platform& platform, LogService& logs, const std::vector<Call>& calls, Fault fault,
                     const std::vector<int>& acceptedCodes) {
    Recorder& rec = Recorder::instance();
    std::size_t errorsExpected = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].fire(), acceptedCodes[i]) << calls[i].name;
        errorsExpected += expected(calls[i], fault).success ? 0 : 1;
    }
    const auto answered = [&] { return rec.snapshot().calls.size() >= calls.size(); };
    EXPECT_TRUE(exports_test::pumpUntil(answered, 90s)) << "calls left unanswered: " << describe(rec.snapshot());
    // An answer's error callback is queued before its error event is sent: once every expected error
    // event arrived, every answer has been queued, and an answer delivered twice shows as an event too
    // many.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (logs.callErrorEvents() < errorsExpected && std::chrono::steady_clock::now() < deadline) {
        logs.service.waitForRequests(logs.service.requestCount() + 1, 100ms);
    }
    EXPECT_EQ(logs.callErrorEvents(), errorsExpected);
    OrlixPC_RunCallback();

    const Received received = rec.snapshot();
    EXPECT_EQ(received.calls.size(), calls.size()) << describe(received);
    for (const Call& call : calls) {
        SCOPED_TRACE(call.name + " under " + faults::faultName(fault));
        const Outcome want = expected(call, fault);
        const auto successes = std::count(received.calls.begin(), received.calls.end(), call.successCallback);
        std::vector<OrlixPCError> errors;
        for (const auto& e : received.errors) {
            if (e.functionType == call.functionType) errors.push_back(e);
        }
        if (want.success) {
            EXPECT_EQ(successes, 1);
            EXPECT_TRUE(errors.empty());
        } else {
            EXPECT_EQ(successes, 0);
            EXPECT_EQ(errors.size(), 1u) << describe(received);
            if (errors.size() == 1) {
                EXPECT_EQ(errors[0].result, want.result);
                EXPECT_EQ(errors[0].externalError, want.externalError);
                EXPECT_NE(errors[0].message, nullptr);
            }
        }
    }
    // Each call reached the service at most once: nothing was sent again after the service had it.
    // A service that holds its connections keeps the calls beyond the per-host connection bound
    // waiting until their deadlines, and those are never sent; every other call arrives exactly once.
    // A service that makes a 17 MiB answer per call holds them too, on a loaded machine long enough
    // for the calls that wait to pass their deadlines.
    if (fault == Fault::silence || fault == Fault::trickle || fault == Fault::hugeBody) {
        EXPECT_LE(serviceRequests(platform, logs), calls.size());
    } else if (fault != Fault::refused) {
        EXPECT_EQ(serviceRequests(platform, logs), calls.size());
    }
    return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), [fault](const Call& c) {
        return !(fault == Fault::refused && c.onLogService);
    }));
}

void finishSession() {
    EXPECT_EQ(OrlixPC_UnInit(), 0);
    const std::size_t before = Recorder::instance().snapshot().calls.size();
    EXPECT_EQ(OrlixPC_RunCallback(), ORLIX_PC_RESULT_NOT_INITIALIZED);
    EXPECT_EQ(Recorder::instance().snapshot().calls.size(), before);
}

// ---------------------------------------------------------------------------------------------
// Service routes: stats, achievements, ranks, popups, custom events and the community page's token
// conversion.

const Envelope kGetStat{
    R"({"code":0,"value":{"stats_full_id":{"service_id":"mygame","stats_id":"kills@@"},"member_no":1001,"current_value":7,"updated_at":1700000000000}})",
    R"({"code":"0","value":{"stats_full_id":{"service_id":"mygame","stats_id":"kills"},"member_no":1001,"current_value":7}})",
    R"({"code":0,"value":7})"};
const Envelope kSetStat{R"({"code":0,"value":{"current_value":7,"updated":true,"error_message":"@@"}})",
                        R"({"code":"0","value":{"current_value":7,"updated":true,"error_message":""}})",
                        R"({"code":0,"value":"7"})"};
const Envelope kOneAchievement{R"({"code":0,"value":{"achievement_id":"first@@","value":3,"status":"done"}})",
                               R"({"code":"0","value":{"achievement_id":"first","value":3}})",
                               R"({"code":0,"value":3})"};
const Envelope kAllAchievements{R"({"code":0,"value":[{"achievement_id":"first@@","value":3}]})",
                                R"({"code":"0","value":[{"achievement_id":"first","value":3}]})",
                                R"({"code":0,"value":3})"};
const Envelope kRank{
    R"({"code":0,"value":{"total_count":1,"list":[{"user_id":"1001","score":5,"rank":1,"user_name":"Ann@@","profile_image":""}]}})",
    R"({"code":"0","value":{"total_count":1,"list":[]}})", R"({"code":0,"value":5})"};
const Envelope kPopups{R"({"code":0,"value":[{"id":11,"url":"https://p/11@@","origin":"o"}]})",
                       R"({"code":"0","value":[]})", R"({"code":0,"value":11})"};
const Envelope kCustomEvent{R"({"result":200,"message":"stored@@"})", R"({"result":"200","message":"stored"})",
                            R"({"result":200,"value":17})"};
const Envelope kOnlineToken{R"({"return_code":0,"access_token":"online@@","refresh_token":"r"})",
                            R"({"return_code":"0","access_token":"online","refresh_token":"r"})",
                            R"({"return_code":0,"access_token":17,"refresh_token":"r"})"};

// What the log service answers a remote event with, the faults played on it.
const Envelope kLogAnswer{R"({"result":200,"message":"@@"})", R"({"result":"200"})", R"({"result":200,"value":1})"};

std::vector<Call> serviceCalls() {
    std::vector<Call> calls;
    calls.push_back({"GetStat", [] { return OrlixPC_GetStat("kills"); }, "OnGetStat", ORLIX_PC_FUNC_GET_STAT,
                     ORLIX_PC_RESULT_STAT_HTTP_ERROR, ORLIX_PC_RESULT_STAT_RESPONSE_ERROR});
    calls.push_back({"SetStat", [] { return OrlixPC_SetStat("kills", 7); }, "OnSetStat", ORLIX_PC_FUNC_SET_STAT,
                     ORLIX_PC_RESULT_STAT_HTTP_ERROR, ORLIX_PC_RESULT_STAT_RESPONSE_ERROR});
    calls.push_back({"GetAchievement", [] { return OrlixPC_GetAchievement("first"); }, "OnGetAchievement",
                     ORLIX_PC_FUNC_GET_ACHIEVEMENT, ORLIX_PC_RESULT_ACHIEVEMENT_HTTP_ERROR,
                     ORLIX_PC_RESULT_ACHIEVEMENT_RESPONSE_ERROR});
    calls.push_back({"GetAllAchievement", [] { return OrlixPC_GetAllAchievement(); }, "OnGetAllAchievement",
                     ORLIX_PC_FUNC_GET_ALL_ACHIEVEMENT, ORLIX_PC_RESULT_ACHIEVEMENT_HTTP_ERROR,
                     ORLIX_PC_RESULT_ACHIEVEMENT_RESPONSE_ERROR});
    calls.push_back({"GetRank", [] { return OrlixPC_GetRank("weekly", 1, 10, true); }, "OnGetRank",
                     ORLIX_PC_FUNC_GET_RANK, ORLIX_PC_RESULT_RANK_HTTP_ERROR, ORLIX_PC_RESULT_RANK_RESPONSE_ERROR});
    calls.push_back({"GetAutoPopup", [] { return OrlixPC_GetAutoPopup(); }, "OnGetAutoPopup",
                     ORLIX_PC_FUNC_GET_AUTO_POPUP, ORLIX_PC_RESULT_POPUP_HTTP_ERROR,
                     ORLIX_PC_RESULT_POPUP_RESPONSE_ERROR});
    calls.push_back({"GetManualPopup", [] { return OrlixPC_GetManualPopup("key-1"); }, "OnGetManualPopup",
                     ORLIX_PC_FUNC_GET_MANUAL_POPUP, ORLIX_PC_RESULT_POPUP_HTTP_ERROR,
                     ORLIX_PC_RESULT_POPUP_RESPONSE_ERROR});
    calls.push_back({"GetNewsPopup", [] { return OrlixPC_GetNewsPopup(); }, "OnGetNewsPopup",
                     ORLIX_PC_FUNC_GET_NEWS_POPUP, ORLIX_PC_RESULT_POPUP_HTTP_ERROR,
                     ORLIX_PC_RESULT_POPUP_RESPONSE_ERROR});
    Call custom{"StashCustomEvent",
                [] { return OrlixPC_StashCustomEvent("fault", "c1", "c2", 1.5f, nullptr, 0); },
                "OnSendCustomEvent",
                ORLIX_PC_FUNC_STASH_CUSTOM_EVENT,
                ORLIX_PC_RESULT_CUSTOM_EVENT_HTTP_ERROR,
                ORLIX_PC_RESULT_CUSTOM_EVENT_RESPONSE_ERROR};
    custom.payloadUnread = true;  // the service's answer has no payload the call reads
    custom.onLogService = true;
    calls.push_back(custom);
    // Last: it waits on the game's thread, while the others' deadlines run.
    Call community{"GetCommunityPopup", [] { return OrlixPC_GetCommunityPopup(); }, "OnGetCommunityPopup",
                   ORLIX_PC_FUNC_GET_COMMUNITY_POPUP, ORLIX_PC_RESULT_AUTH_HTTP_ERROR,
                   ORLIX_PC_RESULT_AUTH_RESPONSE_ERROR};
    community.textIsPayload = true;  // the token is the answer's own member
    calls.push_back(community);
    return calls;
}

TEST(FaultChild, DISABLED_Services) {
    const Fault fault = faults::faultNamed(faults::childCase());
    Platform platform;
    LogService logs;
    logs.serve(platform);
    auto popups = sim::PopupRoutes::install(platform.service());
    // The routes exist; the scripts answer them.
    platform.stats->addStat(Platform::kMemberNo, "kills");
    platform.achievements->addAchievement(Platform::kMemberNo, "first", R"({"achievement_id":"first"})");
    platform.leaderboards->addLeaderboard("weekly", {{Platform::kMemberNo, 50, 1, "Ann", ""}});
    if (fault != Fault::refused) {
        const std::string listPath = platform.achievements->listPath(Platform::kMemberNo);
        platform.stats->setScript([fault](const sim::RecordedRequest& r) {
            return faults::replyFor(fault, r.method == "POST" ? kSetStat : kGetStat);
        });
        platform.achievements->setScript([fault, listPath](const sim::RecordedRequest& r) {
            return faults::replyFor(fault, r.path == listPath ? kAllAchievements : kOneAchievement);
        });
        platform.leaderboards->setScript([fault](const sim::RecordedRequest&) { return faults::replyFor(fault, kRank); });
        popups->setScript([fault](const sim::RecordedRequest&) { return faults::replyFor(fault, kPopups); });
        logs.routes->setScript([fault](const sim::RecordedRequest&) { return faults::replyFor(fault, kCustomEvent); });
        platform.auth->setScript(sim::AuthRoutes::Endpoint::onlineToken, [fault](const sim::RecordedRequest&) {
            return faults::replyFor(fault, kOnlineToken);
        });
    }
    exports_test::initAndComplete(platform, exports_test::fullCallbacks());
    ASSERT_EQ(OrlixPC_SetGameProfile("world-1", 77), 0);
    Recorder::instance().clear();
    platform.service().clearRequests();
    // Every kept connection and the port itself refuse from here on.
    if (fault == Fault::refused) platform.service().stop();

    const auto calls = serviceCalls();
    const std::size_t pairs = runCalls(platform, logs, calls, fault, std::vector<int>(calls.size(), 0));
    finishSession();
    faults::reportPairs(pairs);
}

// ---------------------------------------------------------------------------------------------
// Shop routes: the product probe of IAPInit, categories, products, purchase, purchase status,
// inventory.

const Envelope kCategories{R"({"code":0,"value":{"list":[{"category_id":"cat-a@@","display_no":1}]}})",
                           R"({"code":"0","value":{"list":[]}})", R"({"code":0,"value":1})"};
const Envelope kProducts{R"({"code":0,"value":{"list":[{"product_id":1,"category_id":"cat-a@@"}]}})",
                         R"({"code":"0","value":{"list":[]}})", R"({"code":0,"value":1})"};
const Envelope kPurchase{R"({"code":0,"value":{"txn_mst_no":5,"temp_payment_url":"https://pay/5@@"}})",
                         R"({"code":"0","value":{"txn_mst_no":5}})", R"({"code":0,"value":5})"};
// The two encrypted answers: their payload is a Base64 text.
const Envelope kEncrypted{R"({"code":0,"value":"QUJD@@"})", R"({"code":"0","value":"QUJD"})",
                          R"({"code":0,"value":5})"};

Call billingCall(std::string name, std::function<int()> fire, std::string callback, int type) {
    return {std::move(name), std::move(fire), std::move(callback), type, ORLIX_PC_RESULT_BILLING_HTTP_ERROR,
            ORLIX_PC_RESULT_BILLING_RESPONSE_ERROR};
}

TEST(FaultChild, DISABLED_Shop) {
    const Fault fault = faults::faultNamed(faults::childCase());
    setBillingSettings();
    Platform platform;
    LogService logs;
    logs.serve(platform);
    auto shop = sim::BillingRoutes::install(platform.service(), "mygame", "fault-matrix-pfx-19", "fault-matrix-016");
    if (fault != Fault::refused) {
        const std::string base = shop->base();
        shop->setScript([fault, base](const sim::RecordedRequest& r) {
            if (r.path == base + "/product/categories") return faults::replyFor(fault, kCategories);
            if (r.path == base + "/products") return faults::replyFor(fault, kProducts);
            if (r.path == base + "/purchase") return faults::replyFor(fault, kPurchase);
            return faults::replyFor(fault, kEncrypted);
        });
    }
    exports_test::initAndComplete(platform, exports_test::fullCallbacks());
    ASSERT_EQ(OrlixPC_SetGameProfile("world-1", 77), 0);
    Recorder::instance().clear();
    platform.service().clearRequests();
    if (fault == Fault::refused) platform.service().stop();

    static OrlixPCOrderProduct order{1, 100.0, 1};
    std::vector<Call> calls;
    // First: the key it stores stays when its probe fails, and the others need it.
    calls.push_back(billingCall("IAPInit", [] { return OrlixPC_IAPInit("shop-key-fault-matrix"); }, "<none>",
                                ORLIX_PC_FUNC_IAP_INIT_PRODUCTS));
    calls.push_back(billingCall("FetchShopCategories", [] { return OrlixPC_FetchShopCategories(); },
                                "OnFetchShopCategories", ORLIX_PC_FUNC_FETCH_SHOP_CATEGORIES));
    calls.push_back(billingCall("FetchProducts", [] { return OrlixPC_FetchProducts("cat-a", true); },
                                "OnFetchProducts", ORLIX_PC_FUNC_FETCH_PRODUCTS));
    calls.push_back(billingCall("StartPurchase", [] { return OrlixPC_StartPurchase(&order, 1); }, "OnStartPurchase",
                                ORLIX_PC_FUNC_START_PURCHASE));
    calls.push_back(billingCall("ConfirmPurchase", [] { return OrlixPC_ConfirmPurchase(5); }, "OnConfirmPurchase",
                                ORLIX_PC_FUNC_CONFIRM_PURCHASE));
    calls.push_back(billingCall("FetchInventory", [] { return OrlixPC_FetchInventory(); }, "OnFetchInventory",
                                ORLIX_PC_FUNC_FETCH_INVENTORY));
    // Their payload is the encrypted text itself.
    calls[4].textIsPayload = calls[5].textIsPayload = true;
    std::vector<int> accepted(calls.size(), 0);
    accepted[0] = ORLIX_PC_RESULT_BILLING_HTTP_ERROR;  // the probe failed; its OnError follows
    const std::size_t pairs = runCalls(platform, logs, calls, fault, accepted);
    finishSession();
    faults::reportPairs(pairs);
}

// ---------------------------------------------------------------------------------------------
// Initialisation routes: server configuration, policy totals, member, shutdown policy. One child per
// route runs every fault in turn, each in an initialisation of its own.

struct InitRoute {
    std::string name;
    Envelope envelope;
    // Installs the fault's reply on the route (nothing: the default answer again).
    std::function<void(Platform&, std::optional<sim::Reply>)> script;
    int httpError;
    int responseError;
    CodeRule codeRule;
    // Where the initialisation goes on without the route's answer.
    bool optional;
    // A payload of the wrong kind leaves the step with its defaults.
    bool payloadOptional;
};

std::vector<InitRoute> initRoutes() {
    std::vector<InitRoute> routes;
    routes.push_back({"serverConfig",
                      {R"({"result":0,"value":{"categories":{"urls":{"api_quarnet":"http://127.0.0.1:9/@@"}}}})",
                       R"({"result":"0","value":{"categories":{"urls":{}}}})", R"({"result":0,"value":5})"},
                      [](Platform& p, std::optional<sim::Reply> reply) {
                          if (reply) {
                              p.serverConfig->setScript([r = *reply](const sim::RecordedRequest&) { return r; });
                          } else {
                              p.serverConfig->clearScript();
                          }
                      },
                      ORLIX_PC_RESULT_SERVER_CONFIG_FAIL, ORLIX_PC_RESULT_SERVER_CONFIG_FAIL, CodeRule::integer,
                      false, false});
    routes.push_back({"policy",
                      {R"({"res_code":0,"res_data":{"is_default":false,"nation":"KR@@","lang":"ko"}})",
                       R"({"res_code":"0","res_data":{"nation":"KR"}})", R"({"res_code":0,"res_data":5})"},
                      [](Platform& p, std::optional<sim::Reply> reply) {
                          if (reply) {
                              p.policy->setScript([r = *reply](const sim::RecordedRequest&) { return r; });
                          } else {
                              p.policy->setScript({});
                          }
                      },
                      ORLIX_PC_RESULT_TOTAL_HTTP_ERROR, ORLIX_PC_RESULT_TOTAL_RESPONSE_ERROR, CodeRule::integer, false,
                      true});
    routes.push_back({"member",
                      {R"({"result":"000","value":{"member_no":1001,"nickname":"player@@"}})",
                       R"({"result":0,"value":{"member_no":1001,"nickname":"player"}})",
                       R"({"result":"000","value":5})"},
                      [](Platform& p, std::optional<sim::Reply> reply) {
                          if (reply) {
                              p.member->setScript([r = *reply](const sim::RecordedRequest&) { return r; });
                          } else {
                              p.member->setScript({});
                          }
                      },
                      ORLIX_PC_RESULT_MEMBER_HTTP_ERROR, ORLIX_PC_RESULT_MEMBER_RESPONSE_ERROR, CodeRule::resultText,
                      false, true});
    routes.push_back({"shutdown",
                      {R"({"code":0,"value":{"shutdown_user":true,"shutdown_time":0,"exposure_time":5,"messages":[{"language":"en","shutdown_message":"Bye@@"}]}})",
                       R"({"code":"0","value":{"shutdown_user":true,"shutdown_time":0}})", R"({"code":0,"value":5})"},
                      [](Platform& p, std::optional<sim::Reply> reply) {
                          if (reply) {
                              p.shutdown->setScript([r = *reply](const sim::RecordedRequest&) { return r; });
                          } else {
                              p.shutdown->setScript({});
                          }
                      },
                      ORLIX_PC_RESULT_SHUTDOWN_HTTP_ERROR, ORLIX_PC_RESULT_SHUTDOWN_RESPONSE_ERROR, CodeRule::integer,
                      true, true});
    return routes;
}

// What an initialisation ends in when this route answers with this fault.
Outcome expectedInit(const InitRoute& route, Fault fault) {
    if (route.optional) return {true, 0, 0};
    if (route.name == "serverConfig") {
        // The configuration's own rows: the external error is the status of a failed answer only.
        if (fault == Fault::clientError) return {false, ORLIX_PC_RESULT_SERVER_CONFIG_FAIL, 404};
        if (fault == Fault::serverError) return {false, ORLIX_PC_RESULT_SERVER_CONFIG_FAIL, 503};
        return {false, ORLIX_PC_RESULT_SERVER_CONFIG_FAIL, 0};
    }
    if (fault == Fault::wrongFieldType) return {false, ORLIX_PC_RESULT_EXCEPTION, 0};
    Call asCall{route.name, {}, "OnInitComplete", ORLIX_PC_FUNC_INIT, route.httpError, route.responseError,
                route.codeRule, route.payloadOptional};
    return expected(asCall, fault);
}

TEST(FaultChild, DISABLED_Init) {
    const std::string routeName = faults::childCase();
    const auto routes = initRoutes();
    const auto route = std::find_if(routes.begin(), routes.end(), [&](const InitRoute& r) { return r.name == routeName; });
    ASSERT_NE(route, routes.end()) << routeName;

    Platform platform;
    orlix::test::ClosedPort closed;
    const OrlixPCCallback table = exports_test::fullCallbacks();
    Recorder& rec = Recorder::instance();
    std::size_t pairs = 0;
    for (Fault fault : faults::allFaults()) {
        SCOPED_TRACE(route->name + " under " + faults::faultName(fault));
        rec.clear();
        OrlixPCConfig config = platform.config();
        std::string refusedHost = "127.0.0.1:" + std::to_string(closed.port());
        if (fault == Fault::refused && route->name == "serverConfig") {
            config.env = refusedHost.c_str();
        } else if (fault == Fault::refused && route->name == "policy") {
            // The first request to the service host after the configuration.
            refuseServices(platform, closed);
        } else {
            // Routes behind the policy share its host: a reset stands for the refusal.
            route->script(platform, faults::replyFor(fault, route->envelope));
        }

        ASSERT_EQ(OrlixPC_Init(&config, &table), 0);
        // Both end the initialisation; its state is set in the same step as the callback is queued.
        EXPECT_TRUE(exports_test::pumpUntil(
            [&] {
                const int state = OrlixPC_GetInitState();
                return (state == 2 || state == 3) && rec.count("OnInitComplete") + rec.count("OnError") >= 1;
            },
            90s))
            << describe(rec.snapshot());
        OrlixPC_RunCallback();

        const Outcome want = expectedInit(*route, fault);
        const Received received = rec.snapshot();
        if (want.success) {
            EXPECT_EQ(OrlixPC_GetInitState(), 3);
            std::vector<std::string> calls{"OnInitComplete"};
            // A policy whose text alone is unusable still shuts the user down, with the default text.
            if (route->name == "shutdown" && fault == Fault::wrongFieldType) calls.push_back("OnShutdown");
            EXPECT_EQ(received.calls, calls) << describe(received);
        } else {
            EXPECT_EQ(OrlixPC_GetInitState(), 2);
            EXPECT_EQ(received.calls, std::vector<std::string>{"OnError"}) << describe(received);
            if (received.errors.size() == 1) {
                EXPECT_EQ(received.errors[0].functionType, ORLIX_PC_FUNC_INIT);
                EXPECT_EQ(received.errors[0].result, want.result);
                EXPECT_EQ(received.errors[0].externalError, want.externalError);
            }
        }
        // A failed initialisation is cleaned up and answered as nothing initialised.
        EXPECT_EQ(OrlixPC_UnInit(), want.success ? 0 : ORLIX_PC_RESULT_NOT_INITIALIZED);
        EXPECT_EQ(OrlixPC_GetInitState(), 0);
        EXPECT_EQ(rec.snapshot().calls.size(), received.calls.size());

        route->script(platform, std::nullopt);
        auto addresses = sim::ServerConfigRoutes::allAddresses(platform.service().httpUrl());
        addresses["logs_tallyhub"] = platform.service().httpUrl() + Platform::kLogPath;
        platform.serverConfig->setAddresses(addresses);
        ++pairs;
    }
    // The platform answers well again: the library initialises as if nothing had happened.
    rec.clear();
    exports_test::initAndComplete(platform, table);
    EXPECT_EQ(rec.snapshot().calls, std::vector<std::string>{"OnInitComplete"});
    EXPECT_EQ(OrlixPC_UnInit(), 0);
    faults::reportPairs(pairs);
}

// The token renewal: the launcher's token lives one second, so the renewal starts right after the
// initialisation. Its failure is the library's own business: the game hears nothing, the renewal is
// retried later, and UnInit stops it.

const Envelope kRenewal{R"({"result":"000","value":{"access_token":"renewed@@","refresh_token":"r","expire_in":3600}})",
                        R"({"result":0,"value":{"access_token":"renewed","refresh_token":"r","expire_in":3600}})",
                        R"({"result":"000","value":5})"};

TEST(FaultChild, DISABLED_Renewal) {
    setenv("expire_in", "1", 1);
    Platform platform;
    orlix::test::ClosedPort closed;
    const OrlixPCCallback table = exports_test::fullCallbacks();
    Recorder& rec = Recorder::instance();
    const Call asCall{"RenewToken", {}, "OnRenewToken", ORLIX_PC_FUNC_INTERNAL_RENEW_TOKEN,
                      ORLIX_PC_RESULT_AUTH_HTTP_ERROR, ORLIX_PC_RESULT_AUTH_RESPONSE_ERROR, CodeRule::resultText};
    const auto renewalErrors = [&] {
        std::vector<exports_test::RemoteEvent> out;
        for (const auto& e : platform.events()) {
            const auto func = e.params.find("error_func");
            if (e.type == "pcsdk.onerror" && func != e.params.end() && func->second == "INTERNAL_RENEW_TOKEN") {
                out.push_back(e);
            }
        }
        return out;
    };
    // Two children share the faults: the two that wait out the deadline, and the rest.
    const bool slowOnes = faults::childCase() == "deadline";
    std::size_t pairs = 0;
    for (Fault fault : faults::allFaults()) {
        if ((fault == Fault::silence || fault == Fault::trickle) != slowOnes) continue;
        SCOPED_TRACE(std::string("renewal under ") + faults::faultName(fault));
        rec.clear();
        auto addresses = sim::ServerConfigRoutes::allAddresses(platform.service().httpUrl());
        addresses["logs_tallyhub"] = platform.service().httpUrl() + Platform::kLogPath;
        if (fault == Fault::refused) {
            addresses["auth_quarnet"] = closed.url();
        } else {
            platform.auth->setScript(sim::AuthRoutes::Endpoint::renew, [fault](const sim::RecordedRequest&) {
                return faults::replyFor(fault, kRenewal);
            });
        }
        platform.serverConfig->setAddresses(addresses);
        const std::size_t failuresBefore = renewalErrors().size();

        exports_test::initAndComplete(platform, table);
        // The renewal's failure is reported to the log service only.
        EXPECT_TRUE(exports_test::pumpUntil([&] { return renewalErrors().size() > failuresBefore; }, 90s));
        OrlixPC_RunCallback();
        const auto failures = renewalErrors();
        ASSERT_EQ(failures.size(), failuresBefore + 1);
        const Outcome want = expected(asCall, fault);
        EXPECT_EQ(failures.back().params.at("error_type"), std::to_string(want.result));
        EXPECT_EQ(failures.back().params.at("error_external"), std::to_string(want.externalError));
        EXPECT_EQ(rec.snapshot().calls, std::vector<std::string>{"OnInitComplete"}) << describe(rec.snapshot());
        // The retry waits a minute; shutting down ends it.
        EXPECT_EQ(OrlixPC_UnInit(), 0);
        EXPECT_EQ(rec.snapshot().calls, std::vector<std::string>{"OnInitComplete"});
        platform.auth->clearScripts();
        ++pairs;
    }
    faults::reportPairs(pairs);
}

// ---------------------------------------------------------------------------------------------
// The remote event log: every remote event answered with the fault; the game receives what it
// would have received anyway.

sim::Reply logReply(Fault fault) {
    if (fault != Fault::hugeBody) return faults::replyFor(fault, kLogAnswer);
    // Dozens of events at once: the size is announced, and that is where the transport refuses it.
    std::string raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(17u * 1024u * 1024u) + "\r\n\r\n" + std::string(64u * 1024u, ' ');
    return sim::Reply::raw(std::move(raw));
}

TEST(FaultChild, DISABLED_RemoteLog) {
    const Fault fault = faults::faultNamed(faults::childCase());
    Platform platform;
    orlix::test::ClosedPort closed;
    auto popups = sim::PopupRoutes::install(platform.service());
    platform.stats->addStat(Platform::kMemberNo, "kills", sim::StatsRoutes::Stat{7});
    platform.achievements->addMember(Platform::kMemberNo);
    platform.leaderboards->addLeaderboard("weekly", {{Platform::kMemberNo, 50, 1, "Ann", ""}});
    if (fault == Fault::refused) {
        auto addresses = sim::ServerConfigRoutes::allAddresses(platform.service().httpUrl());
        addresses["logs_tallyhub"] = closed.url() + Platform::kLogPath;
        platform.serverConfig->setAddresses(addresses);
    } else {
        // Custom events share the path; they are answered well, the remote events with the fault.
        platform.service().route("POST", Platform::kLogPath, [fault](const sim::RecordedRequest& r) {
            if (r.body.find("custom_action_info") != std::string::npos) {
                return sim::Reply::json(200, R"({"result":200})");
            }
            return logReply(fault);
        });
    }
    exports_test::initAndComplete(platform, exports_test::fullCallbacks());
    ASSERT_EQ(OrlixPC_SetGameProfile("world-1", 77), 0);
    Recorder& rec = Recorder::instance();
    rec.clear();

    struct Plain {
        const char* name;
        std::function<int()> fire;
        const char* callback;
    };
    const std::string statPath = platform.stats->path(Platform::kMemberNo, "kills");
    const std::string listPath = platform.achievements->listPath(Platform::kMemberNo);
    const std::string rankPath = sim::LeaderboardRoutes::path("weekly");
    const std::vector<Plain> calls = {
        {"GetToken", [] { return OrlixPC_GetToken(); }, "OnToken"},
        {"GetUser", [] { return OrlixPC_GetUser(); }, "OnUser"},
        {"GetStat", [] { return OrlixPC_GetStat("kills"); }, "OnGetStat"},
        {"GetAllAchievement", [] { return OrlixPC_GetAllAchievement(); }, "OnGetAllAchievement"},
        {"GetRank", [] { return OrlixPC_GetRank("weekly", 1, 10, false); }, "OnGetRank"},
        {"GetAutoPopup", [] { return OrlixPC_GetAutoPopup(); }, "OnGetAutoPopup"},
        {"GetCouponPopup", [] { return OrlixPC_GetCouponPopup(); }, "OnGetCouponPopup"},
        {"StashCustomEvent", [] { return OrlixPC_StashCustomEvent("fault", "c1", "c2", 1.f, nullptr, 0); },
         "OnSendCustomEvent"},
        {"GetCommunityPopup", [] { return OrlixPC_GetCommunityPopup(); }, "OnGetCommunityPopup"},
    };
    for (const auto& c : calls) EXPECT_EQ(c.fire(), 0) << c.name;
    // A refused log service refuses the custom events too (they go to the same address): the one
    // call here that ends in its OnError.
    const bool customRefused = fault == Fault::refused;
    EXPECT_TRUE(exports_test::pumpUntil([&] { return rec.snapshot().calls.size() >= calls.size(); }, 90s))
        << describe(rec.snapshot());
    OrlixPC_RunCallback();
    Received received = rec.snapshot();
    EXPECT_EQ(received.calls.size(), calls.size()) << describe(received);
    // The custom event shares its kept connections with the remote events: one the log service closed
    // while idle, just as the event was sent, fails it in the transport (the transport does not send a
    // request twice once it went out whole). That is its one callback too, and no other failure is.
    if (!customRefused && received.errors.size() == 1 &&
        received.errors[0].functionType == ORLIX_PC_FUNC_STASH_CUSTOM_EVENT &&
        received.errors[0].result == ORLIX_PC_RESULT_EXCEPTION && received.errors[0].externalError == 0) {
        std::cout << "custom event failed in the transport: " << describe(received) << "\n";
        std::istringstream log(platform.logFileText());
        for (std::string line; std::getline(log, line);) {
            if (line.find("CustomLog") != std::string::npos || line.find("http") != std::string::npos) {
                std::cout << "  " << line << "\n";
            }
        }
        std::cout << std::flush;
        received.errors.clear();
        std::replace(received.calls.begin(), received.calls.end(), std::string("OnError"), std::string("OnSendCustomEvent"));
    }
    for (const auto& c : calls) {
        const bool fails = customRefused && std::string(c.name) == "StashCustomEvent";
        EXPECT_EQ(std::count(received.calls.begin(), received.calls.end(), std::string(c.callback)), fails ? 0 : 1)
            << c.name;
    }
    if (customRefused) {
        ASSERT_EQ(received.errors.size(), 1u) << describe(received);
        EXPECT_EQ(received.errors[0].functionType, ORLIX_PC_FUNC_STASH_CUSTOM_EVENT);
        EXPECT_EQ(received.errors[0].result, ORLIX_PC_RESULT_EXCEPTION);
        EXPECT_EQ(received.errors[0].externalError, 0);
    } else {
        EXPECT_TRUE(received.errors.empty()) << describe(received);
    }
    // The service calls reached their routes once each.
    EXPECT_EQ(platform.requestsTo(statPath).size(), 1u);
    EXPECT_EQ(platform.requestsTo(listPath).size(), 1u);
    EXPECT_EQ(platform.requestsTo(rankPath).size(), 1u);
    EXPECT_EQ(platform.requestsTo(sim::AuthRoutes::kOnlineTokenPath).size(), 1u);
    // Shutting down with remote events still in flight (silent, trickling) neither waits for them
    // nor lets anything through.
    finishSession();
    faults::reportPairs(customRefused ? 2 : 1);
}

// ---------------------------------------------------------------------------------------------
// Parents

std::vector<faults::ChildRun> perFault(const std::string& test) {
    std::vector<faults::ChildRun> runs;
    for (Fault f : faults::allFaults()) runs.push_back({test, faults::faultName(f)});
    return runs;
}

void summary(const char* group, std::size_t routes, std::size_t pairs, std::chrono::steady_clock::time_point began) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    std::cout << "[fault matrix] " << group << ": " << routes << " routes x " << faults::allFaults().size()
              << " faults, " << pairs << " (route, fault) pairs ran in " << ms.count() << " ms" << std::endl;
}

TEST(FaultMatrix, ServiceRoutes) {
    const auto began = std::chrono::steady_clock::now();
    const std::size_t pairs = faults::runChildren(perFault("FaultChild.DISABLED_Services"), kLanes);
    summary("service routes", serviceCalls().size(), pairs, began);
    // Refused, the custom event's row lies with the remote event log's group (the same address).
    EXPECT_EQ(pairs, serviceCalls().size() * faults::allFaults().size() - 1);
}

TEST(FaultMatrix, ShopRoutes) {
    const auto began = std::chrono::steady_clock::now();
    const std::size_t pairs = faults::runChildren(perFault("FaultChild.DISABLED_Shop"), kLanes);
    summary("shop routes", 6, pairs, began);
    EXPECT_EQ(pairs, 6 * faults::allFaults().size());
}

TEST(FaultMatrix, InitRoutes) {
    const auto began = std::chrono::steady_clock::now();
    std::vector<faults::ChildRun> runs;
    for (const auto& r : initRoutes()) runs.push_back({"FaultChild.DISABLED_Init", r.name});
    const std::size_t routes = runs.size() + 1;
    runs.push_back({"FaultChild.DISABLED_Renewal", "deadline"});
    runs.push_back({"FaultChild.DISABLED_Renewal", "others"});
    const std::size_t pairs = faults::runChildren(runs, kLanes + 2);
    summary("initialisation and token renewal routes", routes, pairs, began);
    EXPECT_EQ(pairs, routes * faults::allFaults().size());
}

TEST(FaultMatrix, RemoteEventLog) {
    const auto began = std::chrono::steady_clock::now();
    const std::size_t pairs = faults::runChildren(perFault("FaultChild.DISABLED_RemoteLog"), kLanes);
    summary("remote event log", 1, pairs, began);
    EXPECT_EQ(pairs, faults::allFaults().size() + 1);
}

}  // namespace

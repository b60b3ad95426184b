// A child process for the launcher-data tests: the process's own command line and environment are
// what the parent test gave it. It makes the token task the way OrlixPC_Init does, runs it against a
// real core and prints what it saw as "key=value" lines. Exit code 0 when it ran, 2 on a usage error.
//
//   launcher_child choose [args...]   which task the token-source choice makes
//   launcher_child run [args...]      the chosen task through Init, InitCallAccessToken and GetToken;
//                                     ORLIX_CHILD_ERROR_CODE (if set) is put into the token record's
//                                     errorCode before GetToken
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "sdk/core/Core.h"
#include "sdk/state/InternalDisallowedPopup.h"
#include "sdk/events/RemoteLogService.h"
#include "sdk/signin/CommandTask.h"
#include "sdk/signin/EnvTask.h"
#include "sdk/signin/TokenSource.h"
#include "sdk/signin/VRINAPITask.h"

namespace {

std::string g_delivered;

void onToken(const char* accessToken) { g_delivered = std::string("OnToken:") + (accessToken ? accessToken : "(null)"); }
void onError(OrlixPCError error) {
    g_delivered = "OnError:" + std::to_string(error.functionType) + "," + std::to_string(error.result) + "," +
                  (error.message ? error.message : "(null)") + "," + std::to_string(error.externalError);
}
void onInitComplete() {}

const char* kindOf(const std::shared_ptr<sdk::TokenTask>& task) {
    if (std::dynamic_pointer_cast<sdk::EnvTask>(task)) return "env";
    if (std::dynamic_pointer_cast<sdk::CommandTask>(task)) return "command";
    if (std::dynamic_pointer_cast<sdk::VRINAPITask>(task)) return "vrinapi";
    return "none";
}

void print(const char* key, const std::string& value) { std::printf("%s=%s\n", key, value.c_str()); }
void print(const char* key, long long value) { std::printf("%s=%lld\n", key, value); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    // No remote events: this process ends right after its run, and an event still in flight at exit
    // is not what these cases are about.
    sdk::Provider<sdk::RemoteLogService>::set(nullptr);
    const auto task = sdk::createTokenTask();
    print("task", kindOf(task));
    if (mode == "choose") return 0;
    if (mode != "run") return 2;

    char pattern[] = "/tmp/orlix-launcher-child-XXXXXX";
    if (!mkdtemp(pattern)) return 3;
    const std::filesystem::path dir(pattern);
    {
        OrlixPCCallback table{};
        table.OnToken = onToken;
        table.OnError = onError;
        table.OnInitComplete = onInitComplete;
        auto store = std::make_shared<sdk::InternalDisallowedPopup>(dir.wstring(), [] { return std::int64_t{0}; });
        auto core = std::make_shared<sdk::Core>(std::make_shared<sdk::Guarded<sdk::InternalConfig>>(), table, nullptr, store);
        core->AddTask(task);
        print("init", core->InitTask());
        print("initCall", task->InitCallAccessToken());

        const auto token = core->getToken()->get();
        const auto user = core->getUserInfo()->get();
        const auto profile = core->getGameProfile()->get();
        const auto trace = core->getTrace()->get();
        print("accessToken", token.accessToken);
        print("refreshToken", token.refreshToken);
        print("expire", token.expire);
        print("errorCode", token.errorCode);
        print("guid", user.guid);
        print("accountType", user.accountType);
        print("gameNo", profile.gameNo);
        print("gameId", profile.gameId);
        print("cafeKey", profile.cafeKey);
        print("marketGameId", profile.marketGameId);
        print("heartbeatInterval", profile.heartbeatInterval);
        print("playtimeInterval", profile.playtimeInterval);
        print("playtimeRetryInterval", profile.playtimeRetryInterval);
        print("refSessionId", trace.refSessionId);
        print("uuid", trace.uuid);
        print("serviceProtocol", trace.serviceProtocol);
        print("refSourceType", trace.refSourceType);
        print("renewalRunning", task->renewalRunning() ? 1 : 0);

        if (const char* code = std::getenv("ORLIX_CHILD_ERROR_CODE")) {
            core->getToken()->update([&](sdk::InternalToken& t) { t.errorCode = std::atoi(code); });
        }
        print("getToken", task->GetToken());
        print("pump", core->RunCallback());
        print("delivered", g_delivered);
        print("uninit", core->UnInit());
        print("getTokenAfterUnInit", task->GetToken());
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    std::fflush(stdout);
    return 0;
}

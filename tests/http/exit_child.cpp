// Installs a core, puts requests in flight and ends the process while they are still in flight:
// answers arrive, and handlers run, while the static destructors run. Usage:
//   http_exit_child <url of a slow route> <url that never answers>
// Prints "core released" when the installed core is destroyed during exit.
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "sdk/core/CoreHolder.h"
#include "sdk/core/ICore.h"
#include "sdk/events/OrlixLogRest.h"
#include "sdk/events/RemoteLogService.h"
#include "sdk/http/Restful.h"
#include "sdk/log/Log.h"
#include "sdk/state/Provider.h"
#include "sdk/state/ServerConfig.h"

namespace {

// A core that, like the real one, owns REST clients and uses the shared globals when it goes.
class ExitTestCore : public sdk::ICore {
  public:
    bool IsNull() override { return false; }
    ~ExitTestCore() override {
        if (auto remote = sdk::Provider<sdk::RemoteLogService>::get())
            remote->SendLog("pcsdk.uninit.success", {});
        (void)sdk::getGlobalServerConfig();
        (void)sdk::Restful::requestTexts();
        LOG_INFO << "    exit test core released";
        std::printf("core released\n");
        std::fflush(stdout);
    }
    sdk::Restful restful;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string slow = argv[1];
    const std::string silent = argv[2];

    auto core = std::make_shared<ExitTestCore>();
    sdk::coreHolder().install(core);
    sdk::Restful::setHeaderTexts("exit-test", "PCSDK2.6.0", "");
    if (auto remote = sdk::Provider<sdk::RemoteLogService>::get()) remote->SetHost(slow);

    sdk::RequestOptions options;
    for (int i = 0; i < 20; ++i) {
        // Handlers that, like the REST clients', reach the core and the shared globals.
        core->restful.Request(slow, options, [](const sdk::HttpResponse& response, std::exception_ptr) {
            try {
                auto current = sdk::getCore();
                (void)current;
            } catch (...) {
            }
            if (auto remote = sdk::Provider<sdk::RemoteLogService>::get())
                remote->SendLog("pcsdk.onstat", {});
            LOG_INFO << "    late answer " << response.status;
        });
        if (auto remote = sdk::Provider<sdk::RemoteLogService>::get())
            remote->SendLog("pcsdk.getstat.try", {});
    }
    // A synchronous request blocked on a silent server, on a thread of its own, like the
    // initialisation thread during a game's exit.
    std::thread([silent] {
        sdk::Restful restful;
        restful.RequestSync(silent, sdk::RequestOptions{}, [](const sdk::HttpResponse&, std::exception_ptr) {
            (void)sdk::coreHolder().get();
        });
    }).detach();

    core.reset();
    // Let some answers start arriving, then end the process with the rest in flight.
    std::this_thread::sleep_for(std::chrono::milliseconds(argc > 3 ? std::stoi(argv[3]) : 20));
    return 0;
}

// In a sanitizer build: requests still in flight when the process ends are, by design, never completed
// (nothing waits for them), so their task state is still allocated at exit; the leak checker would
// report exactly that. Everything else of the sanitizers stays on.
extern "C" {
__attribute__((used)) const char* __asan_default_options() {
    return "detect_leaks=0";
}
__attribute__((used)) const char* __ubsan_default_options() {
    return "print_stacktrace=1:halt_on_error=1:suppressions=" ORLIX_TEST_SOURCE_DIR "/sanitizers/ubsan.supp";
}
}

// orlix_sim_platform_server [--cert <pem> --key <pem>]
//
// Serves the simulated platform on 127.0.0.1 until SIGINT or SIGTERM. Prints one line per port,
// "http_port=<n>" and (with a certificate) "https_port=<n>", then "ready", so a script can read them.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "sim/platform/PlatformService.h"
#include "sim/platform/StatsRoutes.h"

int main(int argc, char** argv) {
    std::string cert, key;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--cert") == 0 && i + 1 < argc) {
            cert = argv[++i];
        } else if (std::strcmp(argv[i], "--key") == 0 && i + 1 < argc) {
            key = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--cert <pem> --key <pem>]\n", argv[0]);
            return 2;
        }
    }
    if (cert.empty() != key.empty()) {
        std::fprintf(stderr, "--cert and --key go together\n");
        return 2;
    }

    // Block the stop signals before any server thread starts, then wait for them here.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        std::optional<sim::PlatformService::TlsFiles> tls;
        if (!cert.empty()) tls = sim::PlatformService::TlsFiles{cert, key};
        sim::PlatformService platform(tls);
        platform.route("GET", "/health", [](const sim::RecordedRequest&) {
            return sim::Reply::json(200, R"({"status":"ok"})");
        });
        // The sample game's stats: member 1001 of the game "orlix-sample".
        auto stats = sim::StatsRoutes::install(platform, "orlix-sample");
        stats->addStat(1001, "kills", sim::StatsRoutes::Stat{7});
        stats->addStat(1001, "wins", sim::StatsRoutes::Stat{2});
        std::printf("http_port=%d\n", platform.httpPort());
        if (tls) std::printf("https_port=%d\n", platform.httpsPort());
        std::printf("ready\n");
        std::fflush(stdout);

        int signal = 0;
        sigwait(&stopSignals, &signal);
        platform.stop();
        std::printf("stopped after %zu requests\n", platform.requestCount());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orlix_sim_platform_server: %s\n", e.what());
        return 1;
    }
    return 0;
}

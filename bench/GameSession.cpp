#include "GameSession.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/TestPki.h"

namespace bench_game {
namespace {

using Clock = std::chrono::steady_clock;
using exports_test::Platform;
using exports_test::Recorder;

// The system's bundle and the test CA in one file, named by SSL_CERT_FILE before any thread starts.
void trustSystemBundle() {
    const std::string path = orlix::test::testPki().directory + "/system-and-test-ca.pem";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::ifstream system("/etc/ssl/certs/ca-certificates.crt", std::ios::binary);
    std::ifstream test(orlix::test::testPki().trustedCaFile, std::ios::binary);
    if (system) out << system.rdbuf() << '\n';
    out << test.rdbuf();
    out.close();
    ::setenv("SSL_CERT_FILE", path.c_str(), 1);
}

// A server of the simulated platform reports running before it starts its pool of connection
// threads: waits until it served a connection on that port, so that those threads are not counted
// as the library's. The probe is plain text, which the HTTP server answers and the HTTPS server hangs
// up on; either way a thread of the pool read it.
void waitUntilServing(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval deadline{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        static const char probe[] = "GET / HTTP/1.0\r\n\r\n";
        if (::send(fd, probe, sizeof probe - 1, MSG_NOSIGNAL) > 0) {
            char buffer[512];
            while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
            }
        }
    }
    ::close(fd);
}

}  // namespace

Session::Session() {
    // The user's value store the Init benchmarks write stays in the scratch folder, never the
    // developer's own ~/.config/orlix.
    ::setenv("XDG_CONFIG_HOME", (orlix::test::testPki().directory + "/config").c_str(), 1);
    // Up to 256 server threads, as the outage scenarios have: answers of megabytes held by a few dozen
    // would keep a rank's request waiting in the simulated service rather than in the library.
    platform = std::make_unique<Platform>(std::vector<orlix::test::EnvSetting>{}, 256);
    platform->stats->addStat(Platform::kMemberNo, "kills");
    // Platform() named the test CA alone; ORLIX_BENCH_TEST_CA_ONLY keeps it so, for comparison.
    if (!std::getenv("ORLIX_BENCH_TEST_CA_ONLY")) trustSystemBundle();
    waitUntilServing(platform->service().httpPort());
    waitUntilServing(platform->service().httpsPort());
    platform->service().clearRequests();
    threadsBeforeInit = threadCount();
}

Session& session() {
    static auto* s = new Session;
    return *s;
}

int threadCount() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') ++count;
        }
        closedir(dir);
    }
    return count;
}

long residentKib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

bool pumpUntil(const std::function<bool()>& done, std::chrono::microseconds pause) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (Clock::now() > deadline) return false;
        OrlixPC_RunCallback();
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    return true;
}

bool initialise(const OrlixPCCallback& table, int logLevel) {
    Recorder::instance().clear();
    OrlixPCConfig config = session().platform->config();
    config.logLevel = logLevel;
    ++session().inits;
    if (OrlixPC_Init(&config, &table) != 0) return false;
    return pumpUntil([] {
               return Recorder::instance().count("OnInitComplete") > 0 ||
                      Recorder::instance().count("OnError") > 0;
           }) &&
           Recorder::instance().count("OnInitComplete") == 1;
}

}  // namespace bench_game

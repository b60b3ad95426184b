// What a request costs: the time Request takes on the calling thread (the game's thread, for most
// service calls), and whole round trips over HTTP and HTTPS on loopback, each on a new connection as
// the transport makes them. HTTPS trusts the test CA only (SSL_CERT_FILE); with the system's whole CA
// store every new TLS connection costs more.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "sdk/events/OrlixLogFeed.h"
#include "sdk/events/OrlixLogRest.h"
#include "sdk/http/Restful.h"
#include "support/SimPlatform.h"

namespace {

sim::PlatformService& platform() {
    static auto* service = [] {
        auto p = orlix::test::startPlatform().release();
        p->setFallback([](const sim::RecordedRequest&) { return sim::Reply::json(200, R"({"code":0,"stat":42})"); });
        return p;
    }();
    return *service;
}

sdk::RequestOptions statRequest() {
    sdk::RequestOptions options;
    options.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer benchmark-token"}};
    return options;
}

// Counts handler calls so the benchmark can wait for answers outside the timed region.
struct Pending {
    std::mutex mutex;
    std::condition_variable done;
    long answered = 0;
    void waitFor(long count) {
        std::unique_lock<std::mutex> lock(mutex);
        done.wait(lock, [&] { return answered >= count; });
    }
};

void BM_RequestOnCallingThread(benchmark::State& state) {
    sdk::Restful restful;
    const std::string url = platform().httpUrl() + "/stats/v1/stat?game_id=g&user_no=1&stat_id=kills";
    const auto options = statRequest();
    Pending pending;
    long sent = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        restful.Request(url, options, [&pending](const sdk::HttpResponse&, std::exception_ptr) {
            std::lock_guard<std::mutex> lock(pending.mutex);
            ++pending.answered;
            pending.done.notify_all();
        });
        auto took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        pending.waitFor(++sent);  // one request at a time, so each call sees an idle transport
    }
}
BENCHMARK(BM_RequestOnCallingThread)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_SendLogOnCallingThread(benchmark::State& state) {
    auto remote = std::make_shared<sdk::OrlixLogRest>();
    auto feed = std::make_shared<sdk::OrlixLogFeed>();
    for (int i = 1; i < 20; ++i) feed->setField(i, "field-value");
    remote->setFeed(feed);
    remote->SetEnable(true);
    remote->SetHost(platform().httpUrl() + "/std_orlix");
    Pending pending;
    remote->setCompletionHandler([&pending](bool, std::int32_t, const std::string&) {
        std::lock_guard<std::mutex> lock(pending.mutex);
        ++pending.answered;
        pending.done.notify_all();
    });
    long sent = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        remote->SendLog("pcsdk.getstat.try", {{"stat_id", "kills"}});
        auto took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        pending.waitFor(++sent);
    }
    // The handler refers to this frame's locals.
    remote->setCompletionHandler({});
}
BENCHMARK(BM_SendLogOnCallingThread)->UseManualTime()->Unit(benchmark::kMicrosecond);

void roundTrip(benchmark::State& state, const std::string& base) {
    sdk::Restful restful;
    const std::string url = base + "/stats/v1/stat?game_id=g&user_no=1&stat_id=kills";
    const auto options = statRequest();
    for (auto _ : state) {
        int status = 0;
        restful.RequestSync(url, options, [&](const sdk::HttpResponse& r, std::exception_ptr) { status = r.status; });
        if (status != 200) state.SkipWithError("request failed");
    }
}

void BM_RoundTripHttp(benchmark::State& state) { roundTrip(state, platform().httpUrl()); }
BENCHMARK(BM_RoundTripHttp)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RoundTripHttps(benchmark::State& state) { roundTrip(state, platform().httpsUrl("localhost")); }
BENCHMARK(BM_RoundTripHttps)->Unit(benchmark::kMicrosecond)->UseRealTime();

// As on a player's machine: the system's whole CA bundle trusted besides the test CA. A connection
// loads the bundle once when it is made; kept connections make that a one-off cost. The host is
// spelt differently so that this benchmark gets its own client and connections.
// The system's whole CA bundle and the test CA in one file.
const std::string& systemBundle() {
    static const std::string bundle = [] {
        const std::string path = orlix::test::testPki().directory + "/system-and-test-ca.pem";
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        std::ifstream system("/etc/ssl/certs/ca-certificates.crt", std::ios::binary);
        std::ifstream test(orlix::test::testPki().trustedCaFile, std::ios::binary);
        out << system.rdbuf() << '\n' << test.rdbuf();
        return path;
    }();
    return bundle;
}

void BM_RoundTripHttpsSystemBundle(benchmark::State& state) {
    if (!std::ifstream("/etc/ssl/certs/ca-certificates.crt")) {
        state.SkipWithError("no system CA bundle");
        return;
    }
    const std::string previous = std::getenv("SSL_CERT_FILE") ? std::getenv("SSL_CERT_FILE") : "";
    ::setenv("SSL_CERT_FILE", systemBundle().c_str(), 1);
    roundTrip(state, platform().httpsUrl("127.0.0.1"));
    ::setenv("SSL_CERT_FILE", previous.c_str(), 1);
}
BENCHMARK(BM_RoundTripHttpsSystemBundle)->Unit(benchmark::kMicrosecond)->UseRealTime();

double processCpuMicros() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 + usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
}

// A POST that changes state at its service (SetStat, StartPurchase, a custom event, the play-time
// report): it may reach the service at most once, so it goes out on a connection of its own and pays
// a new TCP (and TLS) handshake. process_cpu_us is the process's processor time per request, both
// ends of the connection included (the simulated platform runs in this process); HTTPS less HTTP is
// the CPU cost of a new TLS connection with the system's whole CA bundle trusted.
void writeRoundTrip(benchmark::State& state, const std::string& base) {
    sdk::Restful restful;
    const std::string url = base + "/stats/v1/stat";
    sdk::RequestOptions options = statRequest();
    options.method = 1;
    options.body = R"({"game_id":"g","user_no":1,"stat_id":"kills","value":8})";
    const double cpuBefore = processCpuMicros();
    for (auto _ : state) {
        int status = 0;
        restful.RequestSync(url, options, [&](const sdk::HttpResponse& r, std::exception_ptr) { status = r.status; });
        if (status != 200) state.SkipWithError("request failed");
    }
    state.counters["process_cpu_us"] = (processCpuMicros() - cpuBefore) / static_cast<double>(state.iterations());
}

void BM_WriteRoundTripHttp(benchmark::State& state) { writeRoundTrip(state, platform().httpUrl()); }
BENCHMARK(BM_WriteRoundTripHttp)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_WriteRoundTripHttpsSystemBundle(benchmark::State& state) {
    const std::string previous = std::getenv("SSL_CERT_FILE") ? std::getenv("SSL_CERT_FILE") : "";
    ::setenv("SSL_CERT_FILE", systemBundle().c_str(), 1);
    writeRoundTrip(state, platform().httpsUrl("127.0.0.1"));
    ::setenv("SSL_CERT_FILE", previous.c_str(), 1);
}
BENCHMARK(BM_WriteRoundTripHttpsSystemBundle)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ----- One large answer -------------------------------------------------------------------------------

// The body of the large answers: 15 MB, as a service's largest answers come.
constexpr std::size_t kLargeAnswerBytes = 15'000'000;
constexpr const char* kServeLargeAnswers = "--serve-large-answers";

// The whole answer on the wire: status line, headers and the body, with its length or chunked in
// chunks of 16 KiB.
std::string largeAnswerBytes(bool chunked) {
    const std::string body(kLargeAnswerBytes, 'x');
    std::string bytes = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
    if (!chunked) return bytes + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    bytes += "Transfer-Encoding: chunked\r\n\r\n";
    constexpr std::size_t kChunk = 16 * 1024;
    char size[16];
    for (std::size_t at = 0; at < body.size(); at += kChunk) {
        const std::size_t n = std::min(kChunk, body.size() - at);
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        bytes.append(size).append(body, at, n).append("\r\n");
    }
    return bytes + "0\r\n\r\n";
}

// This program run again as the service of the large answers, in a process of its own, so that the
// benchmark's process is the game's alone: GET /large/length answers with the body's length, GET
// /large/chunked without it (chunked). Each answer is written as it stands, as fast as the connection
// takes it, so that both come at the same pace and differ only in their framing (each on a connection
// of its own: the service closes it after the answer). Prints the port, then serves until its input
// closes.
int serveLargeAnswers() {
    signal(SIGPIPE, SIG_IGN);
    sim::PlatformService service;
    for (const bool chunked : {false, true}) {
        service.route("GET", chunked ? "/large/chunked" : "/large/length",
                      [bytes = largeAnswerBytes(chunked)](const sim::RecordedRequest&) { return sim::Reply::raw(bytes); });
    }
    std::printf("%d\n", service.httpPort());
    std::fflush(stdout);
    char ignored[64];
    while (std::fread(ignored, 1, sizeof ignored, stdin) > 0) {
    }
    return 0;
}

// The large answers' service, started once; its base URL, or empty when it could not start.
const std::string& largeAnswerService() {
    static const std::string url = []() -> std::string {
        int toChild[2];
        int fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return {};
        const pid_t child = ::fork();
        if (child < 0) return {};
        if (child == 0) {
            ::dup2(toChild[0], 0);
            ::dup2(fromChild[1], 1);
            ::execl("/proc/self/exe", "http_bench", kServeLargeAnswers, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        // toChild[1] stays open for as long as this process lives: the service ends with it.
        char port[16] = {};
        std::size_t got = 0;
        while (got + 1 < sizeof port) {
            const ssize_t n = ::read(fromChild[0], port + got, 1);
            if (n <= 0 || port[got] == '\n') break;
            ++got;
        }
        ::close(fromChild[0]);
        port[got] = '\0';
        return got > 0 ? "http://127.0.0.1:" + std::string(port) : std::string();
    }();
    return url;
}

struct CpuTimes {
    double user = 0;
    double system = 0;
    double faults = 0;  // pages faulted in
};

CpuTimes processCpu() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return {usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3,
            usage.ru_stime.tv_sec * 1e3 + usage.ru_stime.tv_usec / 1e3, static_cast<double>(usage.ru_minflt)};
}

// One answer of 15 MB to a GET, received whole and handed to its handler, which looks at its size
// only: the processor time of the game's process (every thread: the transport's, the handler's, the
// caller's), user and system, per answer. The service runs in another process. Chunked (1), the
// answer announces no length and the transport gathers it as it comes; with a length (0) it takes
// room for the whole answer at its first byte. The two figures side by side are what an answer
// without a length costs beyond one with it. Each answer finds the memory the one before freed, as
// in a game that receives such answers now and then (page_faults: the pages it faulted in per answer).
void BM_LargeAnswerProcessCpu(benchmark::State& state) {
    const bool chunked = state.range(0) != 0;
    const std::string& base = largeAnswerService();
    if (base.empty()) {
        state.SkipWithError("the large answers' service did not start");
        return;
    }
    sdk::Restful restful;
    const std::string url = base + (chunked ? "/large/chunked" : "/large/length");
    auto fetch = [&] {
        std::size_t size = 0;
        restful.RequestSync(url, {}, [&](const sdk::HttpResponse& r, std::exception_ptr) { size = r.body.size(); });
        return size;
    };
    // The first answer, whose memory is new to the process, outside the figures.
    if (fetch() != kLargeAnswerBytes) {
        state.SkipWithError("the large answer did not arrive whole");
        return;
    }
    CpuTimes spent;
    for (auto _ : state) {
        const CpuTimes before = processCpu();
        if (fetch() != kLargeAnswerBytes) state.SkipWithError("the large answer did not arrive whole");
        const CpuTimes after = processCpu();
        spent.user += after.user - before.user;
        spent.system += after.system - before.system;
        spent.faults += after.faults - before.faults;
    }
    const double answers = static_cast<double>(state.iterations());
    state.counters["user_ms"] = spent.user / answers;
    state.counters["system_ms"] = spent.system / answers;
    state.counters["process_cpu_ms"] = (spent.user + spent.system) / answers;
    state.counters["page_faults"] = spent.faults / answers;
}
BENCHMARK(BM_LargeAnswerProcessCpu)->ArgName("chunked")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();


}  // namespace

// The floor under every hand-over: waking a thread that sleeps on a condition variable, as the
// transport thread sleeps between exports. Only the notifying thread's time is measured; between
// iterations the sleeper is left to fall asleep again.
void BM_WakeSleepingThread(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable wake;
    bool asleep = false;
    bool woken = false;
    bool stop = false;
    std::thread sleeper([&] {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stop) {
            asleep = true;
            wake.notify_all();
            wake.wait(lock, [&] { return woken || stop; });
            woken = false;
        }
    });
    for (auto _ : state) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [&] { return asleep; });
        }
        // Give the sleeper's processor time to go idle, as between a game's frames.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        std::unique_lock<std::mutex> lock(mutex);
        asleep = false;
        woken = true;
        lock.unlock();
        const auto start = std::chrono::steady_clock::now();
        wake.notify_all();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    wake.notify_all();
    sleeper.join();
}
BENCHMARK(BM_WakeSleepingThread)->UseManualTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], kServeLargeAnswers) == 0) return serveLargeAnswers();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

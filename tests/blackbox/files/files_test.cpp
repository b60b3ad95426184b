// The files the library opens, as a hostile player's machine plants them: a FIFO, a device or a link at
// the popup store's or the log file's name, a store far past its cap or near it, one the player may not
// read or that another user owns, and a log path that is no text. Through the shared library, each
// scenario in a child process of its own. The fault under test is often a call that never returns or
// feeds without end: each such call runs under a guard that ends the child at once with a message when
// it opens a planted FIFO or its memory runs away, rather than at the scenario's deadline or when the
// machine's memory runs out.
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <rapidjson/document.h>

#include "support/FileText.h"
#include "support/ProcessCensus.h"
#include "tests/support/FileMode.h"
#include "tests/support/blackbox/PopupScenario.h"

namespace files_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using exports_test::fullCallbacks;
using exports_test::Platform;
using exports_test::pumpUntilCall;
using exports_test::rec;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Timing and memory are asserted in the plain build only; the sanitizer builds run the scenarios for errors.
constexpr bool kMeasured = false;
#else
constexpr bool kMeasured = true;
#endif

constexpr int kPopup = 9301;  // an id no other scenario hides
// The longest OrlixPC_Init may take beside a planted file. It returns in milliseconds (0.1 s at the
// most with every processor busy); one that blocks on a FIFO never returns (the Guard below says so),
// and the bound catches a wait of seconds, such as a read given up after a time-out.
constexpr auto kInitReturns = 2500ms;
constexpr std::size_t kMiB = 1024 * 1024;

// Watches guarded steps and ends the process with a message as soon as they are caught at what they
// must never do: opening a FIFO planted at a name the library reads (seen from the FIFO's other end: a
// writer's open succeeds only while a reader has it open), or growing the process by more than a
// gibibyte (a device read without end). What it watches are conditions, not the time a step takes, so a
// slow machine never trips it; the one time limit is a hang guard just under the scenario's deadline,
// so that a step blocked elsewhere fails with this message rather than with the child killed.
class Guard {
  public:
    explicit Guard(std::string what, fs::path fifo = {})
        : what_(std::move(what)),
          fifo_(std::move(fifo)),
          start_(orlix::test::residentBytes()),
          thread_([this] { watch(); }) {}
    ~Guard() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

  private:
    static constexpr std::chrono::seconds kHangLimit{100};

    // True when a process holds the FIFO open for reading.
    bool fifoIsOpenForReading() const {
        const int writer = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer < 0) return false;  // ENXIO: no reader
        ::close(writer);
        return true;
    }

    void watch() {
        const auto end = std::chrono::steady_clock::now() + kHangLimit;
        std::unique_lock<std::mutex> lock(mutex_);
        while (!wake_.wait_for(lock, 20ms, [this] { return done_; })) {
            const char* why = nullptr;
            if (!fifo_.empty() && fifoIsOpenForReading()) why = "opened the FIFO";
            if (orlix::test::residentBytes() > start_ + 1024 * kMiB) why = "grew the process by more than 1 GiB";
            if (std::chrono::steady_clock::now() > end) why = "did not return";
            if (why) {
                std::fprintf(stderr, "FAILED: %s %s\n", what_.c_str(), why);
                std::fflush(stderr);
                ::_exit(3);
            }
        }
    }

    const std::string what_;
    const fs::path fifo_;
    const std::size_t start_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;  // last: starts once the rest is made
};

std::string readText(const fs::path& path) { return orlix::test::readFile(path.string()); }

void writeText(const fs::path& path, const std::string& text) { orlix::test::writeFile(path.string(), text); }

// Where the store lives: beside the executable when that folder takes files, else the user's data folder.
fs::path storeFile(const Platform& platform) {
    const fs::path exeDir = fs::read_symlink("/proc/self/exe").parent_path();
    if (::access(exeDir.c_str(), W_OK | X_OK) == 0) return exeDir / ".orlix.popup.json";
    return fs::path(platform.scratch()) / "data" / "orlix" / ".orlix.popup.json";
}

// Every entry of the store's folder whose name starts with the store's: what the library may have left.
std::vector<std::string> storeNamesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".orlix.popup.json") != std::string::npos) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void removeStoreNames(const fs::path& folder) {
    for (const auto& name : storeNamesIn(folder)) fs::remove(folder / name);
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

std::chrono::nanoseconds threadCpuTime() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

struct InitOutcome {
    OrlixPCResult result = -1;
    std::chrono::nanoseconds took{};  // wall time
    std::chrono::nanoseconds cpu{};   // the processor time of the calling thread: what the game's frame pays
};

// OrlixPC_Init with the platform's configuration, under a guard (watching fifo, when given, for a reader).
InitOutcome guardedInit(Platform& platform, const char* what, const fs::path& fifo = {}) {
    static const OrlixPCCallback table = fullCallbacks();
    OrlixPCConfig config = platform.config();
    Guard guard(std::string("OrlixPC_Init with ") + what, fifo);
    InitOutcome outcome;
    const auto start = std::chrono::steady_clock::now();
    const auto cpuStart = threadCpuTime();
    outcome.result = OrlixPC_Init(&config, &table);
    outcome.cpu = threadCpuTime() - cpuStart;
    outcome.took = std::chrono::steady_clock::now() - start;
    return outcome;
}

double seconds(std::chrono::nanoseconds duration) {
    return std::chrono::duration<double>(duration).count();
}

void showInitFigures(const char* what, const InitOutcome& init) {
    std::printf("[ figures  ] OrlixPC_Init to return %s: %.1f ms (%.1f ms of the game thread's processor)\n", what,
                seconds(init.took) * 1000, seconds(init.cpu) * 1000);
}

// The rest of a session's start after Init: initialised, with a game profile, a language and a token.
void completeSession() {
    ASSERT_TRUE(pumpUntilCall("OnInitComplete", rec().count("OnInitComplete") + 1)) << "no OnInitComplete";
    ASSERT_EQ(OrlixPC_GetInitState(), 3);
    ASSERT_EQ(OrlixPC_SetGameProfile("w1", 42), 0);
    ASSERT_EQ(OrlixPC_SetLanguage("EN"), 0);
    const std::size_t tokens = rec().count("OnToken");
    ASSERT_EQ(OrlixPC_GetToken(), 0);
    ASSERT_TRUE(pumpUntilCall("OnToken", tokens + 1));
}

std::vector<int> autoPopupIds() {
    const std::size_t before = rec().count("OnGetAutoPopup");
    EXPECT_EQ(OrlixPC_GetAutoPopup(), 0);
    EXPECT_TRUE(pumpUntilCall("OnGetAutoPopup", before + 1));
    std::vector<int> ids;
    const auto lists = rec().snapshot().autoPopupLists;
    if (!lists.empty()) {
        for (const auto& p : lists.back()) ids.push_back(p.id);
    }
    return ids;
}

std::shared_ptr<sim::PopupRoutes> offerOnePopup(Platform& platform) {
    auto popups = sim::PopupRoutes::install(platform.service());
    popups->setPopups("OPENING", {sim::PopupRoutes::Popup::minimal(kPopup, "https://pages.example/files")});
    return popups;
}

}  // namespace

// A FIFO without a writer, or a link to an endless device, at the store's name: Init returns at once,
// the store reads as "read fail" and starts empty, and the process's memory stays flat. The FIFO comes
// first: a library that blocks on it never gets to the device. Two sessions in one child, each with its
// own hang guards: the child's deadline is the sum of theirs, so a busy machine under ThreadSanitizer
// fails in a guard that says which step hung, never in the child's deadline.
ORLIX_SCENARIO_WITHIN(FilesPopupStore, FifoOrDeviceReadsAsReadFailAndStartsEmpty, 240) {
    Platform platform;
    const fs::path store = storeFile(platform);
    removeStoreNames(store.parent_path());
    offerOnePopup(platform);
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::function<bool()> stillThere;
    };
    const Case cases[] = {
        {"a FIFO as the popup store", [&] { ASSERT_EQ(::mkfifo(store.c_str(), 0600), 0) << errno; },
         [&] { return fs::is_fifo(fs::symlink_status(store)); }},
        {"a link to /dev/zero as the popup store", [&] { fs::create_symlink("/dev/zero", store); },
         [&] { return fs::is_symlink(fs::symlink_status(store)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        const std::size_t residentBefore = orlix::test::residentBytes();
        const bool fifo = fs::is_fifo(fs::symlink_status(store));
        const InitOutcome init = guardedInit(platform, c.name, fifo ? store : fs::path());
        ASSERT_EQ(init.result, 0);
        completeSession();
        showInitFigures((std::string("with ") + c.name).c_str(), init);
        if (kMeasured) {
            EXPECT_LT(init.took, kInitReturns) << "Init took " << seconds(init.took) << " s";
            EXPECT_LT(orlix::test::residentBytes(), residentBefore + 64 * kMiB) << "memory grew";
        }
        EXPECT_EQ(autoPopupIds(), std::vector<int>{kPopup}) << "the store hides nothing";
        ASSERT_EQ(OrlixPC_UnInit(), 0);
        const std::string log = platform.logFileText();
        EXPECT_NE(log.find(store.string() + " is not a regular file"), std::string::npos) << log;
        EXPECT_NE(log.find(".orlix.popup.jsonread fail"), std::string::npos);
        // Nothing was hidden, so nothing was written.
        EXPECT_TRUE(c.stillThere());
        removeStoreNames(store.parent_path());
    }
}

// OrlixPC_Init as guardedInit, with the console (standard output) caught in a file while it runs (no
// assertion in between): consoleText is what the library wrote there.
InitOutcome initWithConsoleCaught(Platform& platform, const char* what, std::string& consoleText) {
    const fs::path consoleFile = fs::path(platform.scratch()) / "console.txt";
    std::fflush(stdout);
    const int savedStdout = ::dup(STDOUT_FILENO);
    const int console = ::open(consoleFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(console, STDOUT_FILENO);
    const InitOutcome init = guardedInit(platform, what);
    std::fflush(stdout);
    ::dup2(savedStdout, STDOUT_FILENO);
    ::close(savedStdout);
    ::close(console);
    consoleText = readText(consoleFile);
    return init;
}

// The log file is a FIFO without a reader, a link to one, or a FIFO whose reader never reads: Init answers
// 0 at once and says so on the console, the session works, and no export blocks (300 stat requests at the
// most verbose level write far more than a pipe holds).
enum class LogPlant { fifo, linkToFifo, fifoWithIdleReader };

void runSessionBesideAPlantedLogFile(LogPlant plant) {
    Platform platform;
    const fs::path log = fs::path(platform.scratch()) / "OrlixPCSDK.log";
    const fs::path elsewhere = fs::path(platform.scratch()) / "elsewhere.fifo";
    int reader = -1;
    switch (plant) {
        case LogPlant::fifo:
            ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
            break;
        case LogPlant::linkToFifo:
            ASSERT_EQ(::mkfifo(elsewhere.c_str(), 0600), 0);
            fs::create_symlink(elsewhere, log);
            break;
        case LogPlant::fifoWithIdleReader:
            ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
            reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(reader, 0);
            break;
    }
    platform.stats->addStat(Platform::kMemberNo, "kills", sim::StatsRoutes::Stat{7, 1700000000123});

    std::string consoleText;
    const InitOutcome init = initWithConsoleCaught(platform, "a log file that is a FIFO", consoleText);
    ASSERT_EQ(init.result, 0);
    showInitFigures("beside a log file that is a FIFO", init);
    if (kMeasured) {
        EXPECT_LT(init.took, kInitReturns) << "Init took " << seconds(init.took) << " s";
    }
    EXPECT_EQ(
        count(consoleText, "the log file " + log.string() + " is not a regular file: its lines are dropped"),
        1u)
        << consoleText;

    {
        Guard guard("a session whose log file is a FIFO");
        completeSession();
        for (std::size_t i = 1; i <= 300; ++i) {
            ASSERT_EQ(OrlixPC_GetStat("kills"), 0);
            ASSERT_TRUE(pumpUntilCall("OnGetStat", i)) << "request " << i;
        }
        ASSERT_EQ(OrlixPC_UnInit(), 0);
    }
    const auto stats = rec().snapshot().stats;
    ASSERT_EQ(stats.size(), 300u);
    EXPECT_EQ(stats.back().currentValue, 7);
    if (reader >= 0) {
        char byte = 0;
        EXPECT_LE(::read(reader, &byte, 1), 0) << "the library wrote into the FIFO";
        ::close(reader);
    }
    EXPECT_TRUE(fs::is_fifo(fs::status(log))) << "the FIFO is left as it was";
}

ORLIX_SCENARIO(FilesLogFile, FifoWithoutReader) {
    runSessionBesideAPlantedLogFile(LogPlant::fifo);
}
ORLIX_SCENARIO(FilesLogFile, LinkToAFifo) {
    runSessionBesideAPlantedLogFile(LogPlant::linkToFifo);
}
ORLIX_SCENARIO(FilesLogFile, FifoWithAReaderThatNeverReads) {
    runSessionBesideAPlantedLogFile(LogPlant::fifoWithIdleReader);
}

// A hard link at the log file's name to a file of the player's (one anybody may make where the kernel
// does not protect hard links): Init answers 0 and says so on the console, the session works, and the
// player's file keeps what it held.
ORLIX_SCENARIO(FilesLogFile, HardLinkToAPlayersFileIsNeverWritten) {
    Platform platform;
    const fs::path log = fs::path(platform.scratch()) / "OrlixPCSDK.log";
    const fs::path players = fs::path(platform.scratch()) / "notes.txt";
    writeText(players, "the player's\n");
    fs::create_hard_link(players, log);
    platform.stats->addStat(Platform::kMemberNo, "kills", sim::StatsRoutes::Stat{7, 1700000000123});

    std::string consoleText;
    ASSERT_EQ(initWithConsoleCaught(platform, "a log file that is a hard link", consoleText).result, 0);
    EXPECT_EQ(count(consoleText, "the log file " + log.string() +
                                     " has another name as well (a hard link): its lines are dropped"),
              1u)
        << consoleText;
    completeSession();
    ASSERT_EQ(OrlixPC_GetStat("kills"), 0);
    ASSERT_TRUE(pumpUntilCall("OnGetStat"));
    ASSERT_EQ(OrlixPC_UnInit(), 0);
    EXPECT_EQ(readText(players), "the player's\n");
    EXPECT_EQ(fs::hard_link_count(players), 2u) << "the link is left as it was";
}

// Links planted at the temporary name the store was once written through (".tmp" and the process id)
// and at the store's own name: UnInit writes the store as a new regular file, and neither link's target
// changes. Nothing but the store, its lock file (and the planted link) is left in the folder.
ORLIX_SCENARIO(FilesPopupStore, PlantedLinksLeaveTheirTargetsUntouched) {
    Platform platform;
    const fs::path store = storeFile(platform);
    const fs::path folder = store.parent_path();
    removeStoreNames(folder);
    const std::string oldTemporaryName = ".orlix.popup.json.tmp" + std::to_string(::getpid());
    const fs::path victimOfTemporary = fs::path(platform.scratch()) / "victim-of-temporary.txt";
    const fs::path victimOfStore = fs::path(platform.scratch()) / "victim-of-store.txt";
    writeText(victimOfTemporary, "a file of the player's\n");
    writeText(victimOfStore, "another file of the player's\n");
    fs::create_symlink(victimOfTemporary, folder / oldTemporaryName);
    fs::create_symlink(victimOfStore, store);

    offerOnePopup(platform);
    ASSERT_EQ(guardedInit(platform, "links planted at the store's names").result, 0);
    completeSession();
    ASSERT_EQ(OrlixPC_SetPopupDisallowed(kPopup, 3), 0);
    ASSERT_EQ(OrlixPC_UnInit(), 0);

    EXPECT_EQ(readText(victimOfTemporary), "a file of the player's\n");
    EXPECT_EQ(readText(victimOfStore), "another file of the player's\n");
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(store))) << "the store is a file of its own";
    const std::string key = std::to_string(Platform::kMemberNo) + "-" + std::to_string(kPopup);
    EXPECT_NE(readText(store).find("\"" + key + "\""), std::string::npos) << readText(store);
    EXPECT_EQ(storeNamesIn(folder),
              (std::vector<std::string>{".orlix.popup.json", ".orlix.popup.json.lock", oldTemporaryName}));
    removeStoreNames(folder);
}

// The store is the player's file: a session under umask 0 (where the game left it so) writes it 0600, its
// lock file too, also where it replaces a store every user could write, whose popup stays hidden.
ORLIX_SCENARIO(FilesPopupStore, TheStoreIsThePlayersUnderUmaskZero) {
    ::umask(0);
    Platform platform;
    const fs::path store = storeFile(platform);
    removeStoreNames(store.parent_path());
    fs::create_directories(store.parent_path());
    const std::string earlier = std::to_string(Platform::kMemberNo) + "-" + std::to_string(kPopup + 1);
    writeText(store, "{\"disallow\": {\"" + earlier + "\": \"4102444800000\"}}");
    ASSERT_EQ(::chmod(store.c_str(), 0666), 0);

    offerOnePopup(platform);
    ASSERT_EQ(guardedInit(platform, "a popup store every user may write, under umask 0").result, 0);
    completeSession();
    ASSERT_EQ(OrlixPC_SetPopupDisallowed(kPopup, 3), 0);
    ASSERT_EQ(OrlixPC_UnInit(), 0);

    for (const fs::path& file : {store, fs::path(store.string() + ".lock")}) {
        EXPECT_TRUE(orlix::test::isPlayersPrivateFile(file));
    }
    const std::string text = readText(store);
    const std::string key = std::to_string(Platform::kMemberNo) + "-" + std::to_string(kPopup);
    EXPECT_NE(text.find("\"" + key + "\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"" + earlier + "\""), std::string::npos) << text;
    removeStoreNames(store.parent_path());
}

// A valid store of 68 MB (two million entries) beside a log that holds a line of an earlier run: Init
// costs the game's thread less than 100 ms, the store reads as one past its cap, and the earlier line is
// still in the log.
ORLIX_SCENARIO(FilesPopupStore, StorePastItsCapIsNotRead) {
    Platform platform;
    const fs::path store = storeFile(platform);
    removeStoreNames(store.parent_path());
    {
        std::string text = "{\"disallow\":{";
        text.reserve(68 * kMiB);
        char entry[48];
        for (int i = 0; i < 2'000'000; ++i) {
            const int n = std::snprintf(entry, sizeof entry, "%s\"1001-%d\": \"4102444800000\"",
                                        i ? ", " : "", 10'000'000 + i);
            text.append(entry, static_cast<std::size_t>(n));
        }
        text += "}}";
        ASSERT_GT(text.size(), 64 * kMiB);
        writeText(store, text);
    }
    const std::uintmax_t storeSize = fs::file_size(store);
    const std::string earlier = "a line of an earlier run, before the store was read";
    writeText(fs::path(platform.scratch()) / "OrlixPCSDK.log",
              "\xEF\xBB\xBF"
              "2026-01-01 00:00:00.000 INFO  [1] " +
                  earlier + "\n");

    const InitOutcome init = guardedInit(platform, "a 68 MB popup store");
    ASSERT_EQ(init.result, 0);
    showInitFigures("beside a 68 MB store", init);
    if (kMeasured) {
        // Processor time, which a busy machine does not stretch; the wall time only guards against waits.
        EXPECT_LT(init.cpu, 100ms) << "Init took " << seconds(init.cpu) << " s of processor time";
        EXPECT_LT(init.took, kInitReturns) << "Init took " << seconds(init.took) << " s";
    }
    completeSession();
    ASSERT_EQ(OrlixPC_UnInit(), 0);

    const std::string log = platform.allLogText();
    EXPECT_NE(log.find(earlier), std::string::npos) << "the log lost its earlier lines";
    EXPECT_NE(log.find(store.string() + " is larger than 1048576 bytes"), std::string::npos);
    EXPECT_NE(log.find(".orlix.popup.jsonread fail"), std::string::npos);
    EXPECT_EQ(fs::file_size(store), storeSize) << "nothing was hidden: the store is not written";
    removeStoreNames(store.parent_path());
}

namespace {

// ---- a store near its cap -------------------------------------------------------------------------

using StoredEntries = std::map<std::string, long long>;

constexpr long long kLongAgo = 1000000000000;    // 2001: expired
constexpr long long kFarAhead = 4102444800000;   // 2100: after every popup a scenario hides

// A compact store of just under 1,048,000 bytes (33,806 entries, as a player's could be): keys
// "1001-<n>"; the first hundred expired long ago, the rest expire far ahead in an order of their own.
StoredEntries entriesNearTheCap() {
    constexpr int kEntries = 33806;
    constexpr int kExpired = 100;
    StoredEntries entries;
    for (int i = 0; i < kEntries; ++i) {
        entries[std::to_string(Platform::kMemberNo) + "-" + std::to_string(1000000 + i)] =
            i < kExpired ? kLongAgo : kFarAhead + static_cast<long long>(i) * 7919 % kEntries * 1000;
    }
    return entries;
}

std::string compactStore(const StoredEntries& entries) {
    std::string text = "{\"disallow\":{";
    for (const auto& [key, until] : entries) {
        if (text.back() != '{') text += ',';
        text += "\"" + key + "\":\"" + std::to_string(until) + "\"";
    }
    return text + "}}";
}

// The store as this test reads it; empty when it is not one.
StoredEntries storedEntries(const fs::path& store) {
    rapidjson::Document doc;
    const std::string text = readText(store);
    doc.Parse(text.c_str(), text.size());
    StoredEntries entries;
    if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("disallow") || !doc["disallow"].IsObject()) {
        ADD_FAILURE() << store << " is not a store";
        return entries;
    }
    for (const auto& member : doc["disallow"].GetObject()) {
        EXPECT_TRUE(member.value.IsString());
        if (member.value.IsString()) entries[member.name.GetString()] = std::stoll(member.value.GetString());
    }
    return entries;
}

std::string popupKey(int popup) { return std::to_string(Platform::kMemberNo) + "-" + std::to_string(popup); }

void showStoreFigures(const char* what, const fs::path& store) {
    std::printf("[ figures  ] %s: %ju bytes, %zu entries\n", what, static_cast<std::uintmax_t>(fs::file_size(store)),
                storedEntries(store).size());
}

// A write that had to leave entries out: the log says so once, and the file is within the cap.
void expectCutToTheCap(const Platform& platform, const fs::path& store, const char* what) {
    EXPECT_EQ(count(platform.allLogText(), ".orlix.popup.json would pass 1048576 bytes: the "), 1u);
    EXPECT_LE(fs::file_size(store), kMiB);
    showStoreFigures(what, store);
}

// What the next process's load must show: the store read whole, nothing skipped, and the popup hidden.
void expectTheStoreLoaded(const std::string& log) {
    EXPECT_NE(log.find(".orlix.popup.json load success"), std::string::npos) << log.substr(0, 4000);
    EXPECT_EQ(log.find("read fail"), std::string::npos);
    EXPECT_EQ(log.find("entries were skipped"), std::string::npos);
}

}  // namespace

// A player's compact store near the cap; hiding one popup writes it in the library's layout, which
// would pass the cap: the entries that expire first are left out (the expired ones first of all), the
// popup just hidden stays, and the log says how many were left out, once.
TEST(FilesPopupStoreChild, DISABLED_HideBesideAStoreNearTheCap) {
    Platform platform;
    const fs::path store = storeFile(platform);
    removeStoreNames(store.parent_path());
    const std::string text = compactStore(entriesNearTheCap());
    ASSERT_LE(text.size(), 1048000u);
    ASSERT_GT(text.size(), 1047000u);
    writeText(store, text);
    offerOnePopup(platform);
    const InitOutcome init = guardedInit(platform, "a compact popup store near its cap");
    ASSERT_EQ(init.result, 0);
    showInitFigures("with a compact store of 1,048,000 bytes", init);
    completeSession();
    EXPECT_EQ(autoPopupIds(), std::vector<int>{kPopup});
    ASSERT_EQ(OrlixPC_SetPopupDisallowed(kPopup, 3), 0);
    ASSERT_EQ(OrlixPC_UnInit(), 0);
    expectCutToTheCap(platform, store, "written over the compact store");
}

TEST(FilesPopupStoreChild, DISABLED_ReadTheStoreWrittenNearTheCap) {
    Platform platform;
    const fs::path store = storeFile(platform);
    ASSERT_TRUE(fs::is_regular_file(store));
    offerOnePopup(platform);
    const InitOutcome init = guardedInit(platform, "the store written near its cap");
    ASSERT_EQ(init.result, 0);
    showInitFigures("with the store written near its cap", init);
    completeSession();
    EXPECT_TRUE(autoPopupIds().empty()) << "the popup hidden by the process before is offered again";
    ASSERT_EQ(OrlixPC_UnInit(), 0);
    expectTheStoreLoaded(platform.allLogText());

    const StoredEntries stored = storedEntries(store);
    EXPECT_EQ(stored.count(popupKey(kPopup)), 1u);
    long long earliestKept = LLONG_MAX;
    long long latestLeftOut = LLONG_MIN;
    std::size_t leftOut = 0;
    for (const auto& [key, until] : entriesNearTheCap()) {
        const auto found = stored.find(key);
        if (found != stored.end()) {
            EXPECT_EQ(found->second, until) << key;
            earliestKept = std::min(earliestKept, until);
        } else {
            latestLeftOut = std::max(latestLeftOut, until);
            ++leftOut;
        }
    }
    EXPECT_GT(earliestKept, kLongAgo) << "an expired entry was written";
    EXPECT_GT(earliestKept, latestLeftOut) << "an entry that expires later was left out";
    EXPECT_GT(leftOut, 100u);
    removeStoreNames(store.parent_path());
}

// Each child reads a store of a mebibyte and the first writes one: under ThreadSanitizer on a busy machine
// that takes a minute, so the hang guards are longer than a scenario's.
TEST(FilesPopupStore, AStoreNearItsCapIsReadBackAfterAWrite) {
    orlix::test::expectScenarioPasses("FilesPopupStoreChild.DISABLED_HideBesideAStoreNearTheCap", 240s);
    if (HasFailure()) return;
    orlix::test::expectScenarioPasses("FilesPopupStoreChild.DISABLED_ReadTheStoreWrittenNearTheCap", 240s);
}

namespace {
constexpr int kManyHidden = 40000;
constexpr int kFirstOfMany = 500000;  // ids no other scenario hides
}  // namespace

// One session hides 40,000 popups: far more than the cap holds in the library's layout. The store
// written is within the cap, and the next process reads it: the popups hidden last stay hidden.
TEST(FilesPopupStoreChild, DISABLED_HideFortyThousandPopups) {
    Platform platform;
    const fs::path store = storeFile(platform);
    removeStoreNames(store.parent_path());
    const InitOutcome init = guardedInit(platform, "no popup store");
    ASSERT_EQ(init.result, 0);
    showInitFigures("with no store", init);
    completeSession();
    for (int i = 0; i < kManyHidden; ++i) ASSERT_EQ(OrlixPC_SetPopupDisallowed(kFirstOfMany + i, 3), 0);
    ASSERT_EQ(OrlixPC_UnInit(), 0);
    expectCutToTheCap(platform, store, "the largest store the library writes (40,000 popups hidden)");
}

TEST(FilesPopupStoreChild, DISABLED_ReadTheFortyThousand) {
    Platform platform;
    const fs::path store = storeFile(platform);
    ASSERT_TRUE(fs::is_regular_file(store));
    auto popups = sim::PopupRoutes::install(platform.service());
    const int last = kFirstOfMany + kManyHidden - 1;
    popups->setPopups("OPENING", {sim::PopupRoutes::Popup::minimal(kFirstOfMany, "https://pages.example/first"),
                                  sim::PopupRoutes::Popup::minimal(last, "https://pages.example/last")});
    const InitOutcome init = guardedInit(platform, "the largest store the library writes");
    ASSERT_EQ(init.result, 0);
    showInitFigures("with the largest store the library writes", init);
    completeSession();
    // The first hidden expires first: it was left out; the last is kept.
    EXPECT_EQ(autoPopupIds(), std::vector<int>{kFirstOfMany});
    ASSERT_EQ(OrlixPC_UnInit(), 0);
    expectTheStoreLoaded(platform.allLogText());
    const StoredEntries stored = storedEntries(store);
    EXPECT_EQ(stored.count(popupKey(last)), 1u);
    EXPECT_GT(stored.size(), 20000u);
    removeStoreNames(store.parent_path());
}

// ThreadSanitizer makes the 40,000 exports (each with its log lines and remote events) take minutes and
// finds nothing in them: one thread hides the popups, and the store's cut to its cap runs under it in
// AStoreNearItsCapIsReadBackAfterAWrite and the store's own tests.
TEST(FilesPopupStore, FortyThousandHiddenPopupsAreReadInTheNextProcess) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "40,000 exports under ThreadSanitizer";
#endif
    orlix::test::expectScenarioPasses("FilesPopupStoreChild.DISABLED_HideFortyThousandPopups", 240s);
    if (HasFailure()) return;
    orlix::test::expectScenarioPasses("FilesPopupStoreChild.DISABLED_ReadTheFortyThousand", 240s);
}

// ---- what stands at the store's name --------------------------------------------------------------

// Another user who may write beside the executable plants a link at the store's name to a file only the
// player may read. At the most verbose level the store reads as a file that is not regular: the link is
// not followed, the file's text is in no log file, and a popup hidden later replaces the link with a
// store of the player's own, the file it named untouched.
ORLIX_SCENARIO(FilesPopupStore, ALinkToASecretIsNeitherFollowedNorLogged) {
    Platform platform;
    const fs::path store = storeFile(platform);
    removeStoreNames(store.parent_path());
    const std::string secret = "secret-of-the-player-7f3a9c";
    const fs::path secretFile = fs::path(platform.scratch()) / "private.json";
    const std::string secretText = "{\"disallow\": {\"" + secret + "\": \"4102444800000\", \"" + popupKey(kPopup) +
                                   "\": \"4102444800000\"}}";
    writeText(secretFile, secretText);
    fs::permissions(secretFile, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink(secretFile, store);

    offerOnePopup(platform);
    ASSERT_EQ(platform.config().logLevel, 4);
    ASSERT_EQ(guardedInit(platform, "a link to a secret as the popup store").result, 0);
    completeSession();
    EXPECT_EQ(autoPopupIds(), std::vector<int>{kPopup}) << "the link was followed";
    ASSERT_EQ(OrlixPC_SetPopupDisallowed(kPopup, 3), 0);
    ASSERT_EQ(OrlixPC_UnInit(), 0);

    const std::string log = platform.allLogText();
    EXPECT_NE(log.find(store.string() + " is not a regular file"), std::string::npos) << log;
    EXPECT_NE(log.find(".orlix.popup.jsonread fail"), std::string::npos);
    EXPECT_EQ(log.find(secret), std::string::npos) << "the secret reached the log";
    EXPECT_EQ(readText(secretFile), secretText);
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(store)));
    EXPECT_EQ(storedEntries(store).count(secret), 0u);
    removeStoreNames(store.parent_path());
}

// A store that another user owns is not read, whatever it holds (here: the popup hidden), and is kept as
// it is when the player hides a popup. Only root can give a file away.
ORLIX_SCENARIO(FilesPopupStore, AnotherUsersStoreIsNotRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    Platform platform;
    const fs::path store = storeFile(platform);
    removeStoreNames(store.parent_path());
    const std::string content = "{\"disallow\": {\"" + popupKey(kPopup) + "\": \"4102444800000\"}}";
    writeText(store, content);
    ASSERT_EQ(::chown(store.c_str(), 12345, 12345), 0);

    offerOnePopup(platform);
    ASSERT_EQ(guardedInit(platform, "another user's popup store").result, 0);
    completeSession();
    EXPECT_EQ(autoPopupIds(), std::vector<int>{kPopup}) << "another user's store was read";
    ASSERT_EQ(OrlixPC_SetPopupDisallowed(kPopup, 3), 0);
    ASSERT_EQ(OrlixPC_UnInit(), 0);

    const std::string log = platform.logFileText();
    EXPECT_NE(log.find(store.string() + " belongs to another user (uid 12345)"), std::string::npos) << log;
    EXPECT_EQ(count(log, store.string() + " could not be read, so it is kept"), 1u) << log;
    EXPECT_EQ(readText(store), content);
    struct stat info{};
    ASSERT_EQ(::stat(store.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 12345u);
    removeStoreNames(store.parent_path());
}

namespace {

// Takes from this process what lets root read any file, so that file permissions bind it as they bind a
// player. False when the kernel refuses.
bool dropFileCapabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
        const unsigned bit = 1u << (capability % 32);
        data[capability / 32].effective &= ~bit;
        data[capability / 32].permitted &= ~bit;
        data[capability / 32].inheritable &= ~bit;
    }
    return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

// A store the player may not read (mode 000): the session starts with an empty store and hides a popup,
// and UnInit keeps the file as it was instead of replacing it, saying so once. As root the child first
// gives up the capabilities that read any file (capabilities belong to a thread: before any is started).
ORLIX_SCENARIO(FilesPopupStore, StoreWithoutReadPermissionIsKept) {
    if (::geteuid() == 0 && !dropFileCapabilities()) {
        GTEST_SKIP() << "root could not give up reading any file";
    }
    Platform platform;
    const fs::path store = storeFile(platform);
    removeStoreNames(store.parent_path());
    const std::string content = "{\n    \"disallow\": {\n        \"1001-9399\": \"4102444800000\"\n    }\n}";
    writeText(store, content);
    fs::permissions(store, fs::perms::none);
    const int probe = ::open(store.c_str(), O_RDONLY | O_CLOEXEC);
    if (probe >= 0) {
        ::close(probe);
        removeStoreNames(store.parent_path());
        GTEST_SKIP() << "file permissions do not bind this process";
    }

    offerOnePopup(platform);
    ASSERT_EQ(guardedInit(platform, "a popup store without read permission").result, 0);
    completeSession();
    ASSERT_EQ(OrlixPC_SetPopupDisallowed(kPopup, 3), 0);
    ASSERT_EQ(OrlixPC_UnInit(), 0);

    fs::permissions(store, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(readText(store), content) << "the store was replaced";
    const std::string log = platform.logFileText();
    EXPECT_NE(log.find(store.string() + " cannot be read (Permission denied)"), std::string::npos) << log;
    EXPECT_EQ(count(log, store.string() + " could not be read, so it is kept"), 1u) << log;
    EXPECT_EQ(storeNamesIn(store.parent_path()),
              (std::vector<std::string>{".orlix.popup.json", ".orlix.popup.json.lock"}));
    removeStoreNames(store.parent_path());
}

// A log path holding a code point that no file name can hold (a lone surrogate, a value past U+10FFFF)
// names no folder: 53. A good path then still starts a session.
ORLIX_SCENARIO(FilesLogPath, InvalidCodePointAnswers53) {
    Platform platform;
    const OrlixPCCallback table = fullCallbacks();
    for (const wchar_t bad : {static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0x110000)}) {
        SCOPED_TRACE(static_cast<unsigned>(bad));
        const std::wstring path = fs::path(platform.scratch()).wstring() + L"/" + std::wstring(1, bad);
        OrlixPCConfig config = platform.config();
        config.logPath = path.c_str();
        EXPECT_EQ(OrlixPC_Init(&config, &table), ORLIX_PC_RESULT_INVALID_LOG_PATH);
    }
    ASSERT_EQ(guardedInit(platform, "a good log path").result, 0);
    completeSession();
    ASSERT_EQ(OrlixPC_UnInit(), 0);
}

}  // namespace files_test

// Every play-time minute is counted once, whatever the play-time service answers. The game
// (exit_game.cpp, linked to the library) signs in from launcher data that asks for a report every
// minute and a retry every second (so that a report sent again and again shows), plays two minutes and
// a half from OnInitComplete, and ends with OrlixPC_UnInit. The service takes every report that
// reaches it, once per transaction id; what the game gets back is one answer kind per scenario:
//   NullValue        200 {"code":0,"value":null}      taken, no record: a delivery
//   EmptyObject      200 {}                           cannot be read: the outcome is unknown
//   NoCode           200 with a payload and no code   cannot be read: the outcome is unknown
//   BadGateway       502 at a report's first arrival (the gateway passed it on), then the service's own
//   GatewayTimeout   504 at a report's first arrival, then the service's own
//   PastTheDeadline  the service's own answer 8 s after a report's first arrival (its deadline is 5 s),
//                    at once later
// A report whose outcome is unknown is sent again unchanged (same transaction id, same minutes), and
// its unsent file stays until the service accepts it; only a plain refusal gives its minutes to a new
// report. So the minutes the service took plus those in unsent files, each transaction id counted once,
// are the two whole minutes played; no transaction id ever carries two minute counts. Each answer kind
// runs with a usable data folder whose ORLIXETC, Logs and Unsent folders are the player's but
// group-writable (as made under umask 002: they are used, and made 0700), and with no folder at all
// that could take a file (the data folder and the home fallback ~/.local/share under regular files:
// as root, modes stop nothing).
//
// Minutes pass in real time: each scenario is a child process of its own (its platform sets the
// process environment), and all of them run side by side under one test, which takes the time of one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cpprest/json.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/FileText.h"
#include "tests/support/FileMode.h"
#include "tests/support/blackbox/Harness.h"
#include "tests/support/blackbox/LifetimeSupport.h"

namespace lifetime_test {
namespace {

namespace fs = std::filesystem;

// Played from OnInitComplete to UnInit: two whole minutes, half a minute from both the second and
// the third, so that the moments between the library's start of play and OnInitComplete, and between
// "go" and UnInit, never change the count.
constexpr auto kPlayed = 150s;
constexpr std::int64_t kWholeMinutesPlayed = 2;
// Only against hangs: a sanitized game on a busy machine starts and ends many times slower.
constexpr auto kGameDeadline = kPlayed + 240s;
constexpr auto kScenarioDeadline = kPlayed + 360s;

// ---- what the game gets back ----------------------------------------------------------------------------

// taken: the service's own answer to a report it took.
sim::Reply served(sim::Reply taken) {
    return taken;
}
sim::Reply nullValue(sim::Reply) {
    return sim::Reply::json(200, R"({"code":0,"value":null})");
}
sim::Reply emptyObject(sim::Reply) {
    return sim::Reply::json(200, "{}");
}
sim::Reply noCode(sim::Reply) {
    return sim::Reply::json(200, R"({"value":{"play_time":1}})");
}
sim::Reply badGateway(sim::Reply) {
    return sim::Reply::text(502, "<html><body><h1>502 Bad Gateway</h1></body></html>", "text/html");
}
sim::Reply gatewayTimeout(sim::Reply) {
    return sim::Reply::text(504, "<html><body><h1>504 Gateway Time-out</h1></body></html>", "text/html");
}
sim::Reply pastTheDeadline(sim::Reply taken) {
    taken.delay = 8s;
    return taken;
}

struct AnswerKind {
    const char* name;
    // At the first arrival of a transaction id, and at every later one.
    sim::Reply (*first)(sim::Reply taken);
    sim::Reply (*later)(sim::Reply taken);
};

const AnswerKind kAnswerKinds[] = {
    {"NullValue", nullValue, nullValue},
    {"EmptyObject", emptyObject, emptyObject},
    {"NoCode", noCode, noCode},
    {"BadGateway", badGateway, served},
    {"GatewayTimeout", gatewayTimeout, served},
    {"PastTheDeadline", pastTheDeadline, served},
};

enum class DataFolder { usable, noneWritable };

struct Case {
    AnswerKind answers;
    DataFolder folder;
};

std::string nameOf(const Case& c) {
    return std::string(c.answers.name) +
           (c.folder == DataFolder::usable ? "UsableFolder" : "NoWritableFolder");
}

void PrintTo(const Case& c, std::ostream* out) {
    *out << nameOf(c);
}

std::vector<Case> allCases() {
    std::vector<Case> cases;
    for (const DataFolder folder : {DataFolder::usable, DataFolder::noneWritable}) {
        for (const auto& answers : kAnswerKinds) cases.push_back({answers, folder});
    }
    return cases;
}

constexpr const char* kInstantiation = "EveryAnswer";
constexpr const char* kChildSuite = "PlaytimeAnswersChild";
constexpr const char* kChildTest = "DISABLED_PlaysTwoAndAHalfMinutesAndEnds";

std::string childFilter(const Case& c) {
    return std::string(kInstantiation) + "/" + kChildSuite + "." + kChildTest + "/" + nameOf(c);
}

// The transaction ids that reached the service so far, for "the first arrival of a report".
class Arrivals {
  public:
    bool first(const std::string& transactionId) {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_.insert(transactionId).second;
    }

  private:
    std::mutex mutex_;
    std::set<std::string> seen_;
};

// ---- the scenario, in a child process of its own ------------------------------------------------------

// The data folder's ORLIXETC, Logs and Unsent folders.
std::vector<fs::path> reportFolders(const exports_test::Platform& platform) {
    const fs::path unsent = unsentFolder(platform);
    return {unsent.parent_path().parent_path(), unsent.parent_path(), unsent};
}

// Prepares the player's folders as the case says; answers the game's environment over the platform's.
std::map<std::string, std::string> prepareFolders(const exports_test::Platform& platform, DataFolder folder) {
    const fs::path scratch = platform.scratch();
    if (folder == DataFolder::usable) {
        fs::create_directories(unsentFolder(platform));
        fs::permissions(scratch / "data", fs::perms(0755));
        // As made under umask 002: the player's own, and the group may write to them.
        for (const auto& each : reportFolders(platform)) fs::permissions(each, fs::perms(0775));
        return {};
    }
    // Nothing can be made under a regular file, whoever the player is: the data folder, nor the
    // ~/.local/share the library falls back on (the platform's home is the scratch folder).
    orlix::test::writeFile((scratch / "not-a-folder").string(), "a file\n");
    orlix::test::writeFile((scratch / ".local").string(), "a file\n");
    return {{"XDG_DATA_HOME", (scratch / "not-a-folder" / "data").string()}};
}

// A report the library left unsent: its transaction id and minutes.
struct UnsentReport {
    fs::path path;
    std::string transactionId;
    std::int64_t minutes = 0;
};

std::vector<UnsentReport> readUnsentReports(const exports_test::Platform& platform) {
    std::vector<UnsentReport> reports;
    for (const auto& file : unsentReports(platform)) {
        UnsentReport report{file, {}, 0};
        try {
            const auto saved = web::json::value::parse(orlix::test::readFile(file.string()));
            report.transactionId = saved.at("transaction_id").as_string();
            report.minutes = saved.at("playtime").as_integer();
        } catch (const std::exception& e) {
            ADD_FAILURE() << file << " cannot be read: " << e.what();
            continue;
        }
        reports.push_back(std::move(report));
    }
    return reports;
}

// One transaction id's report, as the service and the player's folders saw it.
struct Report {
    std::size_t arrivals = 0;
    std::set<std::string> arrivedWith;  // the minute counts it arrived with
    std::optional<std::int64_t> taken;  // the minutes the service took
    std::optional<std::int64_t> kept;   // the minutes of its unsent file
};

std::string ledgerLine(const Report& report) {
    std::string text = std::to_string(report.arrivals) + " arrivals";
    for (const auto& each : report.arrivedWith) text += ", sent " + each + " min";
    if (report.taken) text += ", taken " + std::to_string(*report.taken) + " min";
    if (report.kept) text += ", in a file " + std::to_string(*report.kept) + " min";
    return text;
}

std::string octal(mode_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    return text;
}

class PlaytimeAnswersChild : public ::testing::TestWithParam<Case> {};

TEST_P(PlaytimeAnswersChild, DISABLED_PlaysTwoAndAHalfMinutesAndEnds) {
    const Case c = GetParam();
    exports_test::Platform platform({{"playtime_interval", "60"}, {"playtime_retry_interval", "1"}});
    const std::map<std::string, std::string> environment = prepareFolders(platform, c.folder);
    auto arrivals = std::make_shared<Arrivals>();
    const AnswerKind answers = c.answers;
    platform.game->setAnswerAfterTaking(
        [arrivals, answers](const sim::RecordedRequest& request, sim::Reply taken) {
            return arrivals->first(queryParam(request, "transaction_id")) ? answers.first(std::move(taken))
                                                                          : answers.later(std::move(taken));
        });

    const GameRun run = playAndEnd(
        platform, ORLIX_EXIT_GAME_LINKED, kEndWithUnInit, [] { std::this_thread::sleep_for(kPlayed); },
        environment, kGameDeadline);
    // The game has ended: what the service took is final (answers still delayed are let go).
    platform.service().stop();

    // Per transaction id: what arrived, what the service took, what was left in a file.
    std::map<std::string, Report> reports;
    const auto requests = platform.requestsTo(sim::GameRoutes::kPath);
    for (const auto& request : requests) {
        Report& report = reports[queryParam(request, "transaction_id")];
        ++report.arrivals;
        report.arrivedWith.insert(queryParam(request, "play_time"));
    }
    for (const auto& [id, minutes] : platform.game->takenReports()) reports[id].taken = minutes;
    const std::vector<UnsentReport> unsent = readUnsentReports(platform);
    for (const auto& left : unsent) reports[left.transactionId].kept = left.minutes;
    std::int64_t minutes = 0;
    std::size_t taken = 0;
    std::string ledger;
    for (const auto& [id, report] : reports) {
        // A file and a delivery of the same report are the same minutes.
        minutes += report.taken ? *report.taken : report.kept.value_or(0);
        taken += report.taken ? 1 : 0;
        ledger += "\n  " + id + ": " + ledgerLine(report);
    }

    orlix::test::showFigures("[ figures  ] " + nameOf(c) + ": " + std::to_string(requests.size()) +
                             " reports received, " + std::to_string(reports.size()) + " transaction ids, " +
                             std::to_string(taken) + " taken, " + std::to_string(unsent.size()) +
                             " unsent files left, " + std::to_string(minutes) + " minutes counted");
    expectCleanEnd(run);
    expectQuick(run, kEndWithUnInit);

    EXPECT_EQ(minutes, kWholeMinutesPlayed) << "every transaction id:" << ledger;
    for (const auto& [id, report] : reports) {
        EXPECT_EQ(report.arrivedWith.size(), 1u)
            << "report " << id << " arrived with other minutes: " << ledgerLine(report);
        if (report.taken && report.kept) {
            EXPECT_EQ(*report.taken, *report.kept)
                << "report " << id << "'s file holds other minutes: " << ledgerLine(report);
        }
    }
    if (c.folder == DataFolder::usable) {
        for (const auto& left : unsent) {
            EXPECT_EQ(left.path.parent_path(), unsentFolder(platform)) << left.path;
            EXPECT_TRUE(orlix::test::isPlayersPrivateFile(left.path));
        }
        for (const auto& folder : reportFolders(platform)) {
            EXPECT_EQ(octal(orlix::test::modeOf(folder)), "0700")
                << folder << ": the player's alone once used";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryAnswer, PlaytimeAnswersChild, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return nameOf(info.param); });

// ---- every scenario side by side ----------------------------------------------------------------------

TEST(PlaytimeAnswers, EveryMinuteIsCountedOnceWhateverTheServiceAnswers) {
    const std::vector<Case> cases = allCases();
    std::vector<ChildResult> results(cases.size());
    std::vector<std::thread> players;
    players.reserve(cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        players.emplace_back([&results, &cases, i] {
            try {
                results[i] = runScenario(childFilter(cases[i]), {}, {}, {}, kScenarioDeadline);
            } catch (const std::exception& e) {
                results[i].output = std::string("the scenario could not run: ") + e.what();
            } catch (...) {
                results[i].output = "the scenario could not run";
            }
        });
    }
    for (auto& player : players) player.join();
    for (std::size_t i = 0; i < cases.size(); ++i) expectScenarioPassed(childFilter(cases[i]), results[i]);
}

}  // namespace
}  // namespace lifetime_test

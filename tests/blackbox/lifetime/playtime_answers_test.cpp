// Every play-time minute is counted once, whatever the play-time service answers. The game
// (exit_game.cpp, linked to the library) signs in from launcher data that asks for a report every
// minute and a retry every second (so that a report sent again and again shows), plays from
// OnInitComplete, and ends with OrlixPC_UnInit (or is killed). The service takes every report that
// reaches it, once per transaction id; what the game gets back is one answer kind per scenario:
//   NullValue        200 {"code":0,"value":null}      taken, no record: a delivery
//   EmptyObject      200 {}                           cannot be read: the outcome is unknown
//   NoCode           200 with a payload and no code   cannot be read: the outcome is unknown
//   BadGateway       502 at a report's first arrival (the gateway passed it on), then the service's own
//   GatewayTimeout   504 at a report's first arrival, then the service's own
//   PastTheDeadline  the service's own answer 8 s after a report's first arrival (its deadline is 5 s),
//                    at once later
// and, for a minute and a half of play, a report taken at its first arrival and answered 504, 502 or
// past its deadline, and every later arrival refused (401, 403, 409, 429, an error code).
// A report whose outcome is unknown is sent again unchanged (same transaction id, same minutes), and
// its unsent file stays until the service accepts it; a refusal of a sending again keeps it in its file
// (or, with no file, leaves it unknown), and only a refusal of a first sending gives its minutes to a
// new report. So the minutes the service took plus those in unsent files, each transaction id counted
// once, are the whole minutes played; no transaction id ever carries two minute counts. Each answer
// kind runs with a usable data folder whose ORLIXETC, Logs and Unsent folders are the player's but
// group-writable (as made under umask 002: they are used, and made 0700), and with no folder at all
// that could take a file (the data folder and the home fallbacks ~/.local/share and ~/.ORLIXETC-<uid>
// under regular files: as root, modes stop nothing).
//
// A game killed (kill -9) after 3 whole minutes and a half against a service that refuses everything,
// or one whose answers cannot be read (nothing taken), has at least 2 of its minutes in unsent files;
// one killed after 4 and a half against a healthy service has nothing counted twice.
//
// Minutes pass in real time: each scenario is a child process of its own (its platform sets the
// process environment), and each test runs its scenarios side by side, in the time of its longest.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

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
// Refusals of a report sent again: a token that expired meanwhile, a gateway's or the service's own
// refusal, a duplicate transaction, too many requests, an error code in a good envelope.
sim::Reply unauthorized(sim::Reply) {
    return sim::Reply::json(401, R"({"code":401,"message":"token expired"})");
}
sim::Reply forbidden(sim::Reply) {
    return sim::Reply::json(403, R"({"code":403})");
}
sim::Reply duplicate(sim::Reply) {
    return sim::Reply::json(409, R"({"code":409,"message":"duplicate transaction"})");
}
sim::Reply tooMany(sim::Reply) {
    return sim::Reply::json(429, R"({"code":429})");
}
sim::Reply errorCode(sim::Reply) {
    return sim::Reply::json(200, R"({"code":4030})");
}
sim::Reply garbage(sim::Reply) {
    return sim::Reply::text(200, "garbage", "text/plain");
}

struct AnswerKind {
    const char* name;
    // At the first arrival of a transaction id, and at every later one.
    sim::Reply (*first)(sim::Reply taken);
    sim::Reply (*later)(sim::Reply taken);
    // The answers come instead of the service's, which takes nothing (a service that refuses
    // everything, or something in front of it answering garbage).
    bool instead = false;
};

const AnswerKind kAnswerKinds[] = {
    {"NullValue", nullValue, nullValue},
    {"EmptyObject", emptyObject, emptyObject},
    {"NoCode", noCode, noCode},
    {"BadGateway", badGateway, served},
    {"GatewayTimeout", gatewayTimeout, served},
    {"PastTheDeadline", pastTheDeadline, served},
};

// The first sending of each report taken and answered 504, 502 or past its deadline; every sending again
// refused.
const AnswerKind kRefusedResends[] = {
    {"GatewayTimeoutThen401", gatewayTimeout, unauthorized},
    {"BadGatewayThen403", badGateway, forbidden},
    {"PastTheDeadlineThen409", pastTheDeadline, duplicate},
    {"GatewayTimeoutThen429", gatewayTimeout, tooMany},
    {"BadGatewayThenCode4030", badGateway, errorCode},
    {"PastTheDeadlineThen401", pastTheDeadline, unauthorized},
};

enum class DataFolder { usable, noneWritable };

// How the game's session ends.
enum class End { unInit, killed };

struct Case {
    AnswerKind answers;
    DataFolder folder;
    std::chrono::seconds played = kPlayed;
    std::int64_t wholeMinutes = kWholeMinutesPlayed;
    End end = End::unInit;
    // For a killed game: the fewest of its minutes that must be in unsent files.
    std::int64_t leastInFiles = 0;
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

// A minute and a half: one report, sent again once its first answer told nothing.
std::vector<Case> refusedResendCases() {
    std::vector<Case> cases;
    for (const DataFolder folder : {DataFolder::usable, DataFolder::noneWritable}) {
        for (const auto& answers : kRefusedResends) cases.push_back({answers, folder, 90s, 1});
    }
    return cases;
}

// Killed (kill -9) half a minute after 3 whole minutes against a service that refuses everything and one
// whose answers cannot be read: at least 2 of them in unsent files; one minute more against a healthy
// service: nothing counted twice.
std::vector<Case> killedCases() {
    return {
        {{"KilledRefusingEverything", forbidden, forbidden, true},
         DataFolder::usable,
         210s,
         3,
         End::killed,
         2},
        {{"KilledAnsweringGarbage", garbage, garbage, true}, DataFolder::usable, 210s, 3, End::killed, 2},
        {{"KilledHealthy", served, served}, DataFolder::usable, 270s, 4, End::killed, 0},
    };
}

std::vector<Case> everyCase() {
    std::vector<Case> cases = allCases();
    for (auto more : {refusedResendCases(), killedCases()})
        cases.insert(cases.end(), more.begin(), more.end());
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
    // Nor the last fallback directly in the home folder.
    orlix::test::writeFile((scratch / (".ORLIXETC-" + std::to_string(::geteuid()))).string(), "a file\n");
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

// The game killed (kill -9, which no library code sees) once it is told to end.
constexpr GameEnd kEndKilled{"play-killed", "killed\n", false};

TEST_P(PlaytimeAnswersChild, DISABLED_PlaysTwoAndAHalfMinutesAndEnds) {
    const Case c = GetParam();
    exports_test::Platform platform({{"playtime_interval", "60"}, {"playtime_retry_interval", "1"}});
    const std::map<std::string, std::string> environment = prepareFolders(platform, c.folder);
    auto arrivals = std::make_shared<Arrivals>();
    const AnswerKind answers = c.answers;
    const auto answer = [arrivals, answers](const sim::RecordedRequest& request, sim::Reply taken) {
        return arrivals->first(queryParam(request, "transaction_id")) ? answers.first(std::move(taken))
                                                                      : answers.later(std::move(taken));
    };
    if (answers.instead) {
        platform.game->setScript(
            [answer](const sim::RecordedRequest& request) { return answer(request, {}); });
    } else {
        platform.game->setAnswerAfterTaking(answer);
    }

    const GameEnd& end = c.end == End::killed ? kEndKilled : kEndWithUnInit;
    const auto played = c.played;
    const GameRun run = playAndEnd(
        platform, ORLIX_EXIT_GAME_LINKED, end, [played] { std::this_thread::sleep_for(played); }, environment,
        played + (kGameDeadline - kPlayed));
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
    std::int64_t inFiles = 0;
    std::size_t taken = 0;
    std::string ledger;
    for (const auto& [id, report] : reports) {
        // A file and a delivery of the same report are the same minutes.
        minutes += report.taken ? *report.taken : report.kept.value_or(0);
        inFiles += report.kept.value_or(0);
        taken += report.taken ? 1 : 0;
        ledger += "\n  " + id + ": " + ledgerLine(report);
    }

    orlix::test::showFigures("[ figures  ] " + nameOf(c) + ": " + std::to_string(requests.size()) +
                             " reports received, " + std::to_string(reports.size()) + " transaction ids, " +
                             std::to_string(taken) + " taken, " + std::to_string(unsent.size()) +
                             " unsent files left, " + std::to_string(minutes) + " minutes counted");
    if (c.end == End::killed) {
        EXPECT_TRUE(WIFSIGNALED(run.result.status) && WTERMSIG(run.result.status) == SIGKILL)
            << describe(run.result) << "\n"
            << run.result.output;
        // At most the minutes since the last tick are lost; none is counted twice.
        EXPECT_LE(minutes, c.wholeMinutes) << "every transaction id:" << ledger;
        EXPECT_GE(inFiles, c.leastInFiles) << "every transaction id:" << ledger;
        EXPECT_GE(minutes, c.wholeMinutes - 1) << "every transaction id:" << ledger;
    } else {
        expectCleanEnd(run);
        expectQuick(run, kEndWithUnInit);
        EXPECT_EQ(minutes, c.wholeMinutes) << "every transaction id:" << ledger;
    }
    for (const auto& [id, report] : reports) {
        // A report whose file a killed game left may never have been sent.
        EXPECT_LE(report.arrivedWith.size(), 1u)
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

INSTANTIATE_TEST_SUITE_P(EveryAnswer, PlaytimeAnswersChild, ::testing::ValuesIn(everyCase()),
                         [](const ::testing::TestParamInfo<Case>& info) { return nameOf(info.param); });

// ---- every scenario side by side ----------------------------------------------------------------------

// Runs the cases side by side, each in a child of its own, and checks each one's run.
void runSideBySide(const std::vector<Case>& cases) {
    std::vector<ChildResult> results(cases.size());
    std::vector<std::thread> players;
    players.reserve(cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        players.emplace_back([&results, &cases, i] {
            const auto deadline = cases[i].played + (kScenarioDeadline - kPlayed);
            try {
                results[i] = runScenario(childFilter(cases[i]), {}, {}, {}, deadline);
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

TEST(PlaytimeAnswers, EveryMinuteIsCountedOnceWhateverTheServiceAnswers) {
    runSideBySide(allCases());
}

// Once a report's first sending may have reached the service, a refusal of a later sending says nothing
// of it: the report is kept in its file (or, with no file, stays unknown), and its minutes never go
// again under another transaction id.
TEST(PlaytimeAnswers, ARefusalOfAResendNeverCountsAMinuteTwice) {
    runSideBySide(refusedResendCases());
}

// Every counted minute is with the service or in an unsent file at each tick: a killed game loses at
// most the minutes since the last.
TEST(PlaytimeAnswers, AKilledGameLosesAtMostTheMinutesSinceTheLastTick) {
    runSideBySide(killedCases());
}

}  // namespace
}  // namespace lifetime_test

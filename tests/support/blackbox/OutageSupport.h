#pragma once
// What the scenarios of a failing platform share: services that hang or answer slowly, a game that
// plays at 60 frames a second while they do, and the tallies of what the game was answered. Each
// scenario runs in a child process of its own (ORLIX_SCENARIO), through the public header only.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Harness.h"
#include "sim/platform/Hold.h"
#include "support/Timed.h"

namespace outage_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using exports_test::Recorder;

// Servers of the simulated platform and log hosts answer on up to this many threads each: every
// request a transport lets through to a hung service holds one.
inline constexpr std::size_t kServerThreads = 256;

// The exports' platform, its servers able to hold that many hung answers at once.
class Platform : public exports_test::Platform {
  public:
    explicit Platform(const std::vector<orlix::test::EnvSetting>& environment = {})
        : exports_test::Platform(environment, kServerThreads) {}
};

// Timing and memory are asserted in the plain build only; the sanitizer builds run the same scenarios
// for errors (and for what holds at any speed).
using orlix::test::kTimed;

// A scenario that needs the private name server of support/PrivateHosts.h is skipped where this
// machine cannot give a process one (no user namespaces).
#define SKIP_WITHOUT_NAMESPACES(names) \
    if (!(names).problem().empty()) GTEST_SKIP() << "no private name server here: " << (names).problem()

// A frame of a 60 fps game.
inline constexpr auto kFrame = std::chrono::microseconds(16667);

double secondsSince(Clock::time_point start);

// The stat every scenario asks for, and the answers of the services a scenario makes hang.
inline const char* const kStat = "kills";
inline const char* const kLeaderboard = "weekly";
std::string statAnswer(const std::string& statId);
std::string rankAnswer();

// From now on every stats (rank) request waits in hold, then gets a good answer; with a delay
// instead, every one is answered well after it.
void hangStats(Platform& platform, const std::shared_ptr<sim::Hold>& hold);
void hangRanks(Platform& platform, const std::shared_ptr<sim::Hold>& hold);
void slowStats(Platform& platform, std::chrono::milliseconds delay);

// The values of the writes (POSTs) of a stat that reached the platform, in the order they began to
// arrive.
std::vector<int> writesReceived(Platform& platform, const std::string& statId = kStat);
// True when every value is greater than the one before it: writes took effect in the order the game
// made them, whichever of them a later one replaced while they waited.
bool rising(const std::vector<int>& values);

// A stats service of the test's own: each write takes effect between least and most milliseconds
// after it arrived (random, from seed; its handler waits, stores the value, then answers with it), as
// a service that hands writes to its store in the background. A read answers what is in effect, at
// once, or (slowReads) after the same wait as a write. It keeps, per stat, the values in the order
// they took effect, and the most writes it was working on at once.
class LateStatService {
  public:
    LateStatService(Platform& platform, int least, int most, unsigned seed = 1, bool slowReads = false);

    // Of kStat, or of the stat named.
    int value(const std::string& statId = kStat) const;
    std::vector<int> applied(const std::string& statId = kStat) const;
    int mostAtOnce() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// A log host's name that does not exist (given to a DeadNameServer, which answers so at once), and
// the platform's stat ready: the session's remote events go to that name from its server
// configuration on.
inline const char* const kUnknownLogName = "nowhere.orlix.test";
void sendEventsToUnknownName(Platform& platform);

// The callbacks of one kind of request so far: its answers, and OnError with its function type.
struct Outcomes {
    std::size_t answered = 0;
    std::size_t failed = 0;
    std::size_t total() const { return answered + failed; }
};
Outcomes outcomesOf(const std::string& call, int functionType);
inline Outcomes statOutcomes() {
    return outcomesOf("OnGetStat", ORLIX_PC_FUNC_GET_STAT);
}

// The game plays for `played`: each frame it calls frame() and pumps the callbacks once. Answers the
// frames played.
std::size_t playFrames(std::chrono::milliseconds played, const std::function<void()>& frame);

// Pumps until every one of `calls` GetStats got its callback; false when the deadline (only against
// hangs) passed first.
bool pumpUntilStatsEnded(std::size_t calls);

// Init with this configuration and the full table; pumps until OnInitComplete or the failure of the
// initialisation, at most `deadline`. Answers the seconds it took (the whole deadline when it did not
// end).
double initAndTime(const OrlixPCConfig& config, std::chrono::milliseconds deadline = 30s);

// One figure line of the scenario, shown by the parent test whether it passes or fails.
void figures(const std::string& line);


}  // namespace outage_test

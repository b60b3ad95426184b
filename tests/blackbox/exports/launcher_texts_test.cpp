// The caller detail the launcher leaves in the user's value store goes into a header of every request.
// One holding a control character, which no header value may hold (a C0 one or a C1 one alike), is
// taken as absent, as if the launcher had left none, and said once in the log: the session works, and
// no request carries the text.
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/blackbox/Harness.h"

namespace exports_test {
namespace {

Recorder& rec() {
    return Recorder::instance();
}

// Writes the store as the launcher leaves it ($XDG_CONFIG_HOME/orlix/user-values.json): the caller
// detail, a JSON string's text, under the key of the environment a host names ("SOFTWARE\VRIN" "ETC").
void storeCallerDetail(const Platform& platform, const std::string& jsonString) {
    const std::string config = platform.scratch() + "/config";
    ::mkdir(config.c_str(), 0700);
    ::mkdir((config + "/orlix").c_str(), 0700);
    std::ofstream(config + "/orlix/user-values.json", std::ios::binary | std::ios::trunc)
        << R"({"SOFTWARE\\VRINETC": {"CallerDetail": ")" << jsonString << "\"}}";
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

SCENARIO(LauncherTexts, ACallerDetailAHeaderWouldRefuseIsTakenAsAbsent) {
    struct Row {
        const char* name;
        std::string stored;  // as the store's JSON spells it
        std::string sent;    // the caller-detail header of every request
    };
    const std::vector<Row> rows = {
        {"plain", "launcher-2.1", "launcher-2.1"},
        {"C1 next line, U+0085", "launcher\\u0085" "2.1", ""},
        {"C0 SOH", "launcher\\u0001" "2.1", ""},
    };
    Platform platform;
    platform.stats->addStat(Platform::kMemberNo, "kills");
    std::size_t ignored = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        storeCallerDetail(platform, row.stored);
        if (row.sent.empty()) ++ignored;
        rec().clear();
        const std::size_t before = platform.service().requests().size();

        initAndComplete(platform, fullCallbacks());
        if (::testing::Test::HasFatalFailure()) return;
        ASSERT_EQ(OrlixPC_GetStat("kills"), 0);
        ASSERT_TRUE(pumpUntilCall("OnGetStat"));
        EXPECT_EQ(rec().snapshot().stats.at(0).statId, "kills");
        EXPECT_TRUE(rec().snapshot().errors.empty());
        ASSERT_EQ(OrlixPC_UnInit(), 0);

        // This session's requests to the services (remote events of the one before may still come
        // in), the configuration's fetch and the stat's read among them.
        const std::vector<sim::RecordedRequest> requests = platform.service().requests();
        std::size_t ofTheSession = 0;
        bool statRead = false;
        for (std::size_t i = before; i < requests.size(); ++i) {
            const sim::RecordedRequest& request = requests[i];
            if (request.path.rfind(Platform::kLogPath, 0) == 0) continue;
            ++ofTheSession;
            statRead = statRead || request.path.find("kills") != std::string::npos;
            EXPECT_EQ(request.headerCount("caller-detail"), 1u) << request.path;
            EXPECT_EQ(request.header("caller-detail").value_or("<none>"), row.sent) << request.path;
        }
        EXPECT_GE(ofTheSession, 2u);
        EXPECT_TRUE(statRead);
    }

    // No request of any kind carried a text the launcher left, nor the log a control character of it.
    for (const sim::RecordedRequest& request : platform.service().requests()) {
        const std::string detail = request.header("caller-detail").value_or("");
        EXPECT_TRUE(detail.empty() || detail == "launcher-2.1") << request.path << ": " << detail;
    }
    const std::string log = platform.allLogText();
    EXPECT_EQ(occurrences(log, "CallerDetail holds a control character and is ignored"), ignored);
    for (const char* raw : {"\xC2\x85", "\x01"}) {
        EXPECT_EQ(log.find(raw), std::string::npos) << "the log holds the launcher's text as it was";
    }
}

}  // namespace exports_test

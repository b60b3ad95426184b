// The temporaries that writes killed mid-way leave beside a file: which names are theirs, and which of
// them a later write removes (the player's regular files older than the age given, nothing followed).
#include "sdk/platform/LeftTemporaries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/TestEnv.h"

namespace {

namespace fs = std::filesystem;
using orlix_test::TempDir;
using sdk::platform::isTemporaryOf;
using sdk::platform::removeLeftTemporaries;
using sdk::platform::temporaryNameOf;

TEST(LeftTemporaries, OnlyTheExactNameOfATemporaryIsOne) {
    const std::string base = ".orlix.popup.json";
    struct Case {
        std::string entry;
        bool temporary;
    };
    const Case cases[] = {
        {"..orlix.popup.json.Ab3-_9zZ0qXy.tmp", true},
        {"..orlix.popup.json.AAAAAAAAAAAA.tmp", true},
        {".orlix.popup.json", false},
        {"..orlix.popup.json.Ab3-_9zZ0qX.tmp", false},    // eleven characters
        {"..orlix.popup.json.Ab3-_9zZ0qXyz.tmp", false},  // thirteen
        {"..orlix.popup.json.Ab3-_9zZ0q.y.tmp", false},   // a character not of the alphabet
        {"..orlix.popup.json.Ab3-_9zZ0qXy.tmpx", false},
        {"..orlix.popup.json.Ab3-_9zZ0qXy.TMP", false},
        {".orlix.popup.json.Ab3-_9zZ0qXy.tmp", false},  // no leading dot of its own
        {"..orlix.popup.jsonXAb3-_9zZ0qXy.tmp", false},
        {"..orlix.config.json.Ab3-_9zZ0qXy.tmp", false},
        {".orlix.popup.json.tmp1234", false},  // an older release's name
        {std::string("..orlix.popup.json.Ab3-\0_9zZ0qX.tmp", 36), false},
    };
    for (const Case& c : cases) EXPECT_EQ(isTemporaryOf(c.entry, base), c.temporary) << c.entry;
    EXPECT_FALSE(isTemporaryOf("...Ab3-_9zZ0qXy.tmp", ""));
}

// Every name the maker makes is one the reader takes for a temporary of that file, and of no other; no
// two are alike.
TEST(LeftTemporaries, TheMakersNamesAreTheReadersAndEachIsNew) {
    std::set<std::string> made;
    for (const std::string base : {".orlix.popup.json", "user-values.json", "Playtime_4321_1700000000000.json"}) {
        for (int i = 0; i < 100; ++i) {
            const std::string name = temporaryNameOf(base);
            EXPECT_TRUE(isTemporaryOf(name, base)) << name;
            EXPECT_FALSE(isTemporaryOf(name, base + "x")) << name;
            EXPECT_FALSE(isTemporaryOf(name, base.substr(1))) << name;
            EXPECT_TRUE(made.insert(name).second) << name;
        }
    }
}

void ageByTwoMinutes(const std::string& path) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    timespec times[2] = {{now.tv_sec - 120, 0}, {now.tv_sec - 120, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Only the player's regular files past the age go; a link at such a name stays (and so does what it
// names), as do a FIFO, a folder, a young temporary and another user's file.
TEST(LeftTemporaries, OnlyThePlayersOldRegularFilesGo) {
    TempDir dir;
    const std::string base = ".orlix.popup.json";
    auto temporary = [&](const char* suffix) { return dir.file("." + base + "." + suffix + ".tmp"); };
    const std::string target = dir.file("players-file");
    std::ofstream(target) << "the player's\n";
    ageByTwoMinutes(target);
    const std::string gone1 = temporary("AAAAAAAAAAA1");
    const std::string gone2 = temporary("AAAAAAAAAAA2");
    const std::string young = temporary("AAAAAAAAAAA3");
    const std::string link = temporary("AAAAAAAAAAA4");
    const std::string fifo = temporary("AAAAAAAAAAA5");
    const std::string folder = temporary("AAAAAAAAAAA6");
    const std::string others = temporary("AAAAAAAAAAA7");
    for (const auto& path : {gone1, gone2, young, others}) std::ofstream(path) << "{\"disal";
    fs::create_symlink(target, link);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(folder);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
    }
    for (const auto& path : {gone1, gone2, link, fifo, folder, others}) ageByTwoMinutes(path);

    EXPECT_EQ(removeLeftTemporaries(dir.path(), base, std::chrono::seconds(60)), root ? 2u : 3u);
    EXPECT_FALSE(fs::exists(gone1));
    EXPECT_FALSE(fs::exists(gone2));
    EXPECT_TRUE(fs::exists(young));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(target));
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(fs::exists(others), root);
    EXPECT_EQ(removeLeftTemporaries(dir.file("missing"), base, std::chrono::seconds(60)), 0u);
}

}  // namespace

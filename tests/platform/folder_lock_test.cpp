// The lock processes take on a folder before they read, merge and replace a file in it: one holder at a
// time, a bounded wait, and nothing but a folder is opened.
#include "sdk/platform/FolderLock.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/TestEnv.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orlix_test::TempDir;
using sdk::platform::FolderLock;

// flock locks belong to an open folder, so two locks of one process exclude each other as two processes'
// would.
TEST(FolderLock, OneHolderAtATime) {
    TempDir dir;
    {
        FolderLock first(dir.path(), 0ms);
        ASSERT_TRUE(first.held());
        FolderLock second(dir.path(), 0ms);
        EXPECT_FALSE(second.held());
        EXPECT_EQ(second.error(), EWOULDBLOCK);
        // A bounded wait gives up while the holder keeps it.
        FolderLock waiting(dir.path(), 20ms);
        EXPECT_FALSE(waiting.held());
        EXPECT_EQ(waiting.error(), EWOULDBLOCK);
    }
    FolderLock after(dir.path(), 0ms);
    EXPECT_TRUE(after.held()) << "the lock goes with its holder";
}

// What is not a folder is never opened: a FIFO would block, a device might act.
TEST(FolderLock, OnlyAFolderIsLocked) {
    TempDir dir;
    std::ofstream(dir.file("file")) << "x";
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    struct Case {
        std::string path;
        int error;
    };
    const Case cases[] = {
        {dir.file("file"), ENOTDIR},
        {dir.file("fifo"), ENOTDIR},
        {"/dev/zero", ENOTDIR},
        {dir.file("missing"), ENOENT},
        {"", ENOENT},
        {dir.path() + std::string(1, '\0') + "x", ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const FolderLock lock(c.path, 0ms);
        EXPECT_FALSE(lock.held());
        EXPECT_EQ(lock.error(), c.error);
    }
}

}  // namespace

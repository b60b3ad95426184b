// The README's typical console session, typed as the README lists it: its first block; once
// `callback -OnConnect` has printed, its second block; once the last command's event has printed,
// `quit`. A README that asks for more answers than it gives, or for a lobby the stand-in does not
// make, fails here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ConsoleProcess.h"
#include "tests/support/FileText.h"

namespace {

// The lines of the fenced block that follows "<!-- name -->" in the README, each with its line end.
std::string ReadmeBlock(const std::string& readme, const std::string& name) {
    const std::string opening = "<!-- " + name + " -->\n```text\n";
    const size_t start = readme.find(opening);
    if (start == std::string::npos) return {};
    const size_t first = start + opening.size();
    const size_t end = readme.find("```\n", first);
    return end == std::string::npos ? std::string() : readme.substr(first, end - first);
}

TEST(ConsoleReadme, TypicalSessionWorksTypedAsListed) {
    const std::string readme = orlix::test::readFile(ORLIX_TEST_SOURCE_DIR "/../README.md");
    const std::string connect = ReadmeBlock(readme, "console session: connect");
    const std::string lobby = ReadmeBlock(readme, "console session: lobby");
    ASSERT_FALSE(connect.empty()) << "README.md has no block after <!-- console session: connect -->";
    ASSERT_FALSE(lobby.empty()) << "README.md has no block after <!-- console session: lobby -->";

    ConsoleProcess console;
    console.send(connect);
    ASSERT_TRUE(console.waitFor("callback -OnConnect\n")) << console.events();
    console.send(lobby);
    ASSERT_TRUE(console.waitFor("callback -OnGetLobbyUserList\nlobby = lobby-100\nUser count = 2\n"))
        << console.events();
    console.send("quit\n");
    ASSERT_EQ(console.wait(), 0);

    const std::string events = console.events();
    EXPECT_EQ(events.find("Error, code"), std::string::npos) << events;
    EXPECT_EQ(events.find("Unknown Command."), std::string::npos) << events;
    // The only invitation is the one the session sends: none arrives that it did not ask for.
    EXPECT_EQ(events.find("callback -OnRecvLobbyInvitation"), std::string::npos) << events;
    // What the README says the session shows: three lobbies, the new lobby-100, Alice joining it
    // and echoing the message, and both users in it.
    for (const char* shown :
         {"callback -OnRequestLobbyList\nLobby count = 3\n", "callback -OnCreateChannel\nlobby = lobby-100\n",
          "callback -OnUserJoin\nlobby = lobby-100\nUID = 1002\nnickname = Alice\n",
          "Message = echo: hello\n", "UID = 1001\nnickname = Tester\n"}) {
        EXPECT_NE(events.find(shown), std::string::npos) << shown << "\nnot in:\n" << events;
    }
    EXPECT_EQ(console.calls(),
              (std::vector<std::string>{"RegisterCallback(table)", "Init(2)", "Connect(\"\")",
                                        "RequestLobbyList(-1, 40)", "CreateLobby(\"Friday raid\", \"\", 4)",
                                        "SendLobbyInvitation(\"lobby-100\", 1002, \"join us\")",
                                        "SendLobbyMsg(\"lobby-100\", \"hello\", \"m1\")",
                                        "GetLobbyUserList(\"lobby-100\")", "UnInit()"}));
}

}  // namespace

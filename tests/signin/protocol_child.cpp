// Started by the launcher-data tests with the command line a launcher would give the game. Prints
// whether the process's own command line carried launcher data, and the text that was stored.
#include <cstdio>
#include <string>

#include "sdk/base/Utf8.h"
#include "sdk/signin/Protocol.h"

int main() {
    const bool found = sdk::detectCommandLineLauncherData();
    const std::string text = Util::toUtf8Lossy(sdk::commandLineProtocolText());
    std::printf("found=%d\ntext=%s\n", found ? 1 : 0, text.c_str());
    return 0;
}

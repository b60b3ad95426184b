// The trust store named by the game's environment is something that blocks whoever opens it: a FIFO
// nobody writes (a file on a stalled network drive behaves alike). The initialisation fails with its
// own code and a log line that names the trust store, within its deadline, and the game's process
// still ends. The child's watchdog is short: a process that cannot end is what this looks for.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/blackbox/OutageSupport.h"

namespace outage_test {
namespace {

// A FIFO in a folder of its own, removed with the folder when the scenario ends.
class Fifo {
  public:
    Fifo() {
        char folder[] = "/tmp/orlix-trust-XXXXXX";
        folder_ = ::mkdtemp(folder) ? folder : "";
        path_ = folder_ + "/ca-bundle.pem";
        made_ = !folder_.empty() && ::mkfifo(path_.c_str(), 0600) == 0;
    }
    ~Fifo() {
        ::unlink(path_.c_str());
        ::rmdir(folder_.c_str());
    }
    bool made() const { return made_; }
    const std::string& path() const { return path_; }

  private:
    std::string folder_;
    std::string path_;
    bool made_ = false;
};

ORLIX_SCENARIO_WITHIN(TrustStore, AFifoAsTheTrustStoreFailsInitAndTheProcessStillEnds, 40) {
    Fifo fifo;
    ASSERT_TRUE(fifo.made()) << "mkfifo " << fifo.path();
    // The platform serves its own certificate files; only the library reads the variable.
    Platform platform({{"SSL_CERT_FILE", fifo.path()}});

    const double seconds = initAndTime(platform.config(), 10s);
    const exports_test::Received received = Recorder::instance().snapshot();
    const std::string log = platform.logFileText();
    const bool named =
        log.find(fifo.path()) != std::string::npos || log.find("trust store") != std::string::npos;
    figures("Init with a FIFO as the trust store ended after " + std::to_string(seconds) + " s in state " +
            std::to_string(OrlixPC_GetInitState()) + " with " + std::to_string(received.errors.size()) +
            " OnError; the log " + (named ? "names" : "does not name") + " the trust store");
    EXPECT_EQ(OrlixPC_GetInitState(), ORLIX_PC_INIT_STATE_FAILED);
    ASSERT_EQ(received.errors.size(), 1u) << "no OnError for the trust store";
    EXPECT_EQ(received.errors[0].functionType, ORLIX_PC_FUNC_INIT);
    EXPECT_EQ(received.errors[0].result, ORLIX_PC_RESULT_TRUST_STORE_UNREADABLE);
    EXPECT_TRUE(named) << "no log line names the trust store:\n" << log;
    // It fails at once (0.05 s here with every processor busy), or by its 5 s deadline where a read
    // stalls; blocked on the FIFO, it would not have ended when the wait above gave up at 10 s.
    if (kTimed) {
        EXPECT_LE(seconds, 8.0) << "the initialisation did not fail within its deadline";
    }
    // Ends the failed session (and answers 100: it was not initialised).
    OrlixPC_UnInit();
    // The process ends after this; a transport stuck on the trust store would keep it from ending.
}

}  // namespace
}  // namespace outage_test

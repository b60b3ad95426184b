#include "fuzz/FuzzSupport.h"

#include <cstdlib>

#include "sdk/log/LogSinks.h"
#include "sdk/clients/BillingCrypto.h"

namespace fuzz {

void setUp() {
    // Every message is still built (the debug prints of parsed records run), but none is written:
    // writing would cost most of each run.
    sdk::log::start(sdk::log::Severity::verbose, {});
    sdk::log::setCapture({});
    // Made-up settings, so that the encrypted answers decrypt (see fuzz/BillingSeal.h).
    ::setenv("ORLIX_BILLING_KEY_PREFIX", "fuzz-key-prefix-019", 1);
    ::setenv("ORLIX_BILLING_IV", "fuzz-iv-16-bytes", 1);
    sdk::testing::resetBillingSettings();
}

}  // namespace fuzz

// The options of the fuzz runs: the reviewed suppressions (LeakSanitizer's are the test suites').
extern "C" {
__attribute__((used)) const char* __ubsan_default_options() {
    return "print_stacktrace=1:halt_on_error=1:suppressions=" ORLIX_FUZZ_UBSAN_SUPP;
}
__attribute__((used)) const char* __lsan_default_options() {
    return "suppressions=" ORLIX_FUZZ_LSAN_SUPP;
}
}

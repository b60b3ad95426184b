// OpenSSL frees its global state from an exit handler of its own, registered when it is first used:
// for us that is the first TLS request, made later than the library's own exit handler and often on
// the initialisation thread. Exit handlers run in the reverse order of their registration, so that
// clean-up would run first, while the initialisation thread or an HTTP worker may still be inside a
// TLS handshake or read: the process then crashes in its exit. Our threads may use TLS until the
// process is gone, so OpenSSL is told at load, before anything of ours uses it, to keep its state
// (the process's end reclaims it). Where the game used OpenSSL before loading us, its own set-up stays.
#include <openssl/crypto.h>

namespace sdk {
namespace {

const bool g_tlsKeptAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace
}  // namespace sdk

#include "sdk/http/TrustStore.h"

#include <cryptopp/sha.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "sdk/platform/SafeFile.h"

namespace sdk {
namespace {

// The stores alive, by content and form. Leaked: a store may be released by a thread still running
// at exit.
struct Stores {
    std::mutex mutex;
    std::vector<std::weak_ptr<const TrustStore>> alive;
    std::uint64_t storesMade = 0;  // names each anchored store's tag
    std::uint64_t copiesMade = 0;  // spells each copy's path
};

Stores& stores() {
    static auto* all = new Stores;
    return *all;
}

std::atomic<std::size_t> g_copiesHeld{0};

// Not OpenSSL's: this runs on the store reader's thread, which the game's exit may find anywhere.
std::string sha256(const std::string& bytes) {
    std::string digest(CryptoPP::SHA256::DIGESTSIZE, '\0');
    CryptoPP::SHA256().CalculateDigest(reinterpret_cast<CryptoPP::byte*>(digest.data()),
                                       reinterpret_cast<const CryptoPP::byte*>(bytes.data()), bytes.size());
    return digest;
}

// A sealed copy in memory; -1 where none can be made.
int sealedCopy(const std::string& bytes) {
    const int fd = ::memfd_create("orlix-trust-store", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    if (!platform::writeAll(fd, bytes)) {
        ::close(fd);
        return -1;
    }
    (void)::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    return fd;
}

}  // namespace

std::string TrustStore::copyPath(int fd, std::uint64_t nth) {
    std::string path = "/proc/self/fd";
    int top = 63;
    while (top >= 0 && ((nth >> top) & 1u) == 0) --top;
    for (int bit = top; bit >= 0; --bit) path += ((nth >> bit) & 1u) ? "/." : "/";
    path += '/';
    path += std::to_string(fd);
    return path;
}

std::shared_ptr<const TrustStore> TrustStore::holding(std::string bytes, Form form) {
    std::string digest = sha256(bytes);
    Stores& all = stores();
    std::lock_guard<std::mutex> lock(all.mutex);
    std::shared_ptr<const TrustStore> found;
    for (auto it = all.alive.begin(); it != all.alive.end();) {
        auto store = it->lock();
        if (!store) {
            it = all.alive.erase(it);
            continue;
        }
        if (!found && store->form_ == form && store->digest_ == digest) found = std::move(store);
        ++it;
    }
    if (found) return found;

    auto store = std::make_shared<TrustStore>();
    store->form_ = form;
    store->digest_ = std::move(digest);
    all.alive.reserve(all.alive.size() + 1);
    if (form == Form::anchors) store->anchors_ = TrustAnchors::of(bytes);
    if (store->anchors_) {
        store->tag_ = "# trust store " + std::to_string(all.storesMade++) + "\n" + store->anchors_->firstCertificate();
    } else {
        const int fd = sealedCopy(bytes);
        std::string path = fd >= 0 ? copyPath(fd, all.copiesMade) : std::string();
        if (fd >= 0 && ::access(path.c_str(), R_OK) != 0) {
            // No /proc here: curl gets the bytes.
            ::close(fd);
            path.clear();
        }
        if (path.empty()) {
            store->bytes_ = std::move(bytes);
        } else {
            store->copy_ = fd;
            store->path_ = std::move(path);
            ++all.copiesMade;
            g_copiesHeld.fetch_add(1, std::memory_order_relaxed);
        }
    }
    all.alive.push_back(store);  // room reserved above
    return store;
}

TrustStore::~TrustStore() {
    if (copy_ < 0) return;
    ::close(copy_);
    g_copiesHeld.fetch_sub(1, std::memory_order_relaxed);
}

std::size_t TrustStore::copiesHeld() noexcept {
    return g_copiesHeld.load(std::memory_order_relaxed);
}

}  // namespace sdk

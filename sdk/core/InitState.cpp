#include "sdk/core/InitState.h"

namespace sdk {

// Constant-initialised (no constructor runs at load), so their order among the load-time globals
// does not matter.
std::atomic<std::int32_t> InitState{0};
std::atomic<std::int32_t> wrongInitCount{0};

std::int32_t setInitState(std::int32_t state) noexcept {
    return InitState.exchange(state);
}

}  // namespace sdk

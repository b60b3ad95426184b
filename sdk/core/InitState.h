#pragma once
// The two process-wide counters of initialisation. Both are atomic because the initialisation thread
// writes them while the game's thread reads them.
#include <atomic>
#include <cstdint>

namespace sdk {

// 0 none, 1 initialising, 2 failed, 3 initialised (OrlixPCInitState). Read it with load(); write it
// only through setInitState.
extern std::atomic<std::int32_t> InitState;

// Refused initialisations since the last reset.
extern std::atomic<std::int32_t> wrongInitCount;

// Stores the new state and answers the previous one, in one atomic exchange.
std::int32_t setInitState(std::int32_t state) noexcept;

}  // namespace sdk

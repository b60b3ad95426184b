#pragma once
// Steps that must not stop the ones after them (a session's end, a timer's job): whatever a step
// throws, memory exhaustion included, becomes one error line and a false answer, never an exception.
#include <exception>

#include "sdk/log/Log.h"

namespace sdk::log {

// Runs step and answers what it answers. A throw is logged as "    <what> failed : <why>" and
// answers false. Never throws (not even when the log line cannot be made).
template <class Step>
bool runLoggingFailure(const char* what, Step&& step) noexcept {
    try {
        return step();
    } catch (const std::exception& e) {
        try {
            LOG_ERROR << "    " << what << " failed : " << e.what();
        } catch (...) {
        }
    } catch (...) {
        try {
            LOG_ERROR << "    " << what << " failed : unknown exception";
        } catch (...) {
        }
    }
    return false;
}

}  // namespace sdk::log

#pragma once
// What the transport holds (its lists, queues and transfers), taken on its own thread after
// everything handed over before: a test reads it without racing the thread that changes it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "sdk/http/CurlEngine.h"
#include "sdk/http/Restful.h"

namespace orlix::test {

inline sdk::transport::Engine::Census transportCensus() {
    using Census = sdk::transport::Engine::Census;
    auto taken = std::make_shared<std::promise<Census>>();
    auto future = taken->get_future();
    sdk::Restful::runInOrder([taken] { taken->set_value(sdk::transport::Engine::instance().census()); });
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the transport never ran the census";
        return Census{};
    }
    return future.get();
}

}  // namespace orlix::test

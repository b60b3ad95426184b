#pragma once
// What every fuzz target shares: a quiet logger that still builds every message (so the log
// statements of the code under test run too), the answer as a handler sees it, and closures that
// count how often a request was answered.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "OrlixPCSDK.h"
#include "sdk/http/HttpResponse.h"

namespace fuzz {

// Verbose logger without destinations; billing settings made up for the fuzz run. Call once from
// LLVMFuzzerInitialize.
void setUp();

inline sdk::HttpResponse answer(const std::uint8_t* data, std::size_t size, std::int32_t status = 200) {
    sdk::HttpResponse response;
    response.status = status;
    response.body.assign(reinterpret_cast<const char*>(data), size);
    return response;
}

// Fails the run (libFuzzer reports the input) when a property of the code under test breaks.
[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "fuzz property broken: %s\n", what);
    std::abort();
}

// How one request was answered.
struct Answers {
    int successes = 0;
    int errors = 0;
    int total() const { return successes + errors; }

    // The success closure, for any success signature (bool, result...).
    auto success() {
        return [this](auto&&...) { ++successes; };
    }
    // The error closure: a record whose message is never null.
    auto error() {
        return [this](OrlixPCError record) {
            if (record.message == nullptr) fail("error record without a message");
            ++errors;
        };
    }
    // Every answer ends in exactly one closure call; operations that may end in none say so.
    void check(bool mayEndInNone = false) const {
        if (total() > 1) fail("more than one closure ran for one answer");
        if (total() == 0 && !mayEndInNone) fail("no closure ran for an answer");
    }
};

// The same answer through one handler: handler(response, answers) once per status worth trying.
template <class Handler>
void eachStatus(const std::uint8_t* data, std::size_t size, bool mayEndInNone, Handler&& handler) {
    for (std::int32_t status : {200, 500}) {
        Answers answers;
        handler(answer(data, size, status), answers);
        answers.check(mayEndInNone && status == 200);
    }
}

}  // namespace fuzz

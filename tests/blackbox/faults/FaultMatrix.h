#pragma once
// The faults of the matrix and how the simulated platform plays them, and the parent side that runs
// the matrix's child processes side by side.
#include <chrono>
#include <string>
#include <vector>

#include "sim/platform/PlatformService.h"

namespace faults {

using namespace std::chrono_literals;

enum class Fault {
    refused,         // the host is a loopback port that refuses (or the connection is reset)
    silence,         // the request is read and never answered
    clientError,     // 404 with a JSON body
    serverError,     // 503 with a JSON body
    emptyBody,       // 200, JSON content type, no bytes
    notJson,         // 200, an HTML page
    truncatedJson,   // 200, the good answer cut in the middle
    wrongCodeType,   // the envelope's code of the other JSON type ("0" for 0, 0 for "000")
    wrongValueType,  // the payload a number
    wrongFieldType,  // the payload of the right kind, one of its texts a number
    invalidUtf8,     // the good answer with bytes that are not UTF-8 inside a text
    hugeBody,        // 200, a good answer padded beyond 16 MiB
    trickle,         // the good answer one byte at a time, past the whole-request deadline
};

const std::vector<Fault>& allFaults();
const char* faultName(Fault fault);
// Throws std::invalid_argument for an unknown name.
Fault faultNamed(const std::string& name);

// The faults whose outcome is a failure of the transport (status 0).
bool isTransportFault(Fault fault);

// How one route's answer is shaped: its good answer (with "@@" inside one of its texts, where the
// invalid bytes go) and the answers with a wrongly typed code and payload.
struct Envelope {
    std::string good;
    std::string wrongCode;
    std::string wrongValue;
};

// The platform's reply to a request of a route with this envelope under this fault. Fault::refused
// is played as a connection reset: a route that shares its host with the others cannot be refused
// alone.
sim::Reply replyFor(Fault fault, const Envelope& envelope);

// The parent side: runs `--gtest_filter=<test>` of this executable in child processes, each with its
// own value of the environment variable FAULT_MATRIX_CASE, at most `lanes` at a time; fails the
// calling test with a child's output when it did not pass, and answers the sum of the (route, fault)
// pairs the children report.
struct ChildRun {
    std::string test;
    std::string caseName;
};
std::size_t runChildren(const std::vector<ChildRun>& runs, std::size_t lanes);

// The child side: the case this child runs, and the line its parent reads.
std::string childCase();
void reportPairs(std::size_t pairs);

}  // namespace faults

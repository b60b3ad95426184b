// What the environment of the configuration may be when it is no named environment: a host and an
// optional port, nothing that could change what "https://" + host + path names.
#include "sdk/base/HostAndPort.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
    std::string text;
    bool taken;
};

void expectCases(std::initializer_list<Case> cases) {
    for (const Case& c : cases) EXPECT_EQ(sdk::isHostAndPort(c.text), c.taken) << '"' << c.text << '"';
}

TEST(HostAndPort, Names) {
    const std::string label63(63, 'a');
    const std::string label64(64, 'a');
    // 253 bytes: four labels of 63, dots, and one letter.
    const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    expectCases({
        {"localhost", true},
        {"api.example.test", true},
        {"API.Example.Test", true},
        {"a", true},
        {"a-b.c-d", true},
        {"3com.example", true},
        {"xn--bcher-kva.example", true},
        {label63 + ".test", true},
        {longest, true},
        {longest + "b", false},
        {label64 + ".test", false},
        {"", false},
        {".", false},
        {"example.", false},  // a trailing dot: one host, two spellings
        {".example", false},
        {"a..b", false},
        {"-a.test", false},
        {"a-.test", false},
        {"under_score.test", false},
        {"b\xC3\xBC"
         "cher.example",
         false},  // not as given in UTF-8: the name's ASCII form is needed
        {"local%68ost", false},
        {"*.example", false},
    });
}

TEST(HostAndPort, Addresses) {
    expectCases({
        {"127.0.0.1", true},
        {"255.255.255.255", true},
        {"0.0.0.0", true},
        {"[::1]", true},
        {"[2001:db8::8a2e:370:7334]", true},
        {"[::ffff:127.0.0.1]", true},
        {"[FE80::1]", true},
        // Read by the transport as some address: only the dotted quad is taken.
        {"256.0.0.1", false},
        {"1.2.3", false},
        {"1.2.3.4.5", false},
        {"127.000.0.1", false},
        {"0x7f.0.0.1", false},
        {"example.0x10", false},
        {"a.1", false},
        {"2130706433", false},
        {"[::1", false},
        {"::1", false},
        {"[]", false},
        {"[::1]]", false},
        {"[127.0.0.1]", false},
        {"[fe80::1%eth0]", false},  // a zone belongs to this machine, never to a service's address
        {"[fe80::1%25eth0]", false},
        {"[::g]", false},
        {"[" + std::string(60, '1') + "]", false},
    });
}

TEST(HostAndPort, Ports) {
    expectCases({
        {"localhost:1", true},
        {"localhost:443", true},
        {"localhost:65535", true},
        {"127.0.0.1:8443", true},
        {"[::1]:8443", true},
        {"localhost:", false},
        // One port written two ways would be one server under two names.
        {"localhost:08443", false},
        {"localhost:00443", false},
        {"localhost:00", false},
        {"localhost:0", false},
        {"localhost:65536", false},
        {"localhost:99999", false},
        {"localhost:000001", false},
        {"localhost:+80", false},
        {"localhost:-1", false},
        {"localhost:8o", false},
        {"localhost:80:81", false},
        {"[::1]:", false},
        {"[::1]8443", false},
        {":8443", false},
    });
}

TEST(HostAndPort, NothingBesideTheHostAndPort) {
    expectCases({
        {"localhost:8443/", false},
        {"localhost:8443/api/stats/v2.0/service/game/member/1/kills?", false},
        {"localhost:8443?a=", false},
        {"localhost:8443#", false},
        {"localhost:8443/x/..#", false},
        {"user:secret@localhost:8443", false},
        {"@localhost", false},
        {"localhost\\x", false},
        {" localhost", false},
        {"localhost ", false},
        {"local host", false},
        {"localhost:8443 ", false},
        {"localhost\t", false},
        {"localhost\r\nX-Evil: 1", false},
        {"localhost\n", false},
        {"localhost\x7F", false},
        {"localhost\xC2\x85", false},
        {std::string("localhost\0evil", 14), false},
        {"https://localhost", false},
    });
}

}  // namespace

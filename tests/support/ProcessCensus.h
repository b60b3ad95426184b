#pragma once
// What this process holds, as the kernel sees it: its open descriptors, its TCP sockets with their
// states and ports, its resident memory. For tests of what a transport leaves open.
#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace orlix::test {

// The kernel's TCP states as /proc/net/tcp numbers them.
enum class TcpState : int {
    established = 0x01,
    finWait2 = 0x05,
    closeWait = 0x08,
};

struct TcpSocket {
    unsigned long inode = 0;
    int state = 0;
    int localPort = 0;
    int remotePort = 0;
};

// The TCP sockets (IPv4 and IPv6) among this process's open descriptors.
std::vector<TcpSocket> ownTcpSockets();

// The client sockets among them (local port not one of serverPorts) that are connected to one of
// serverPorts and in that state.
std::size_t ownClientSockets(const std::set<int>& serverPorts, TcpState state);

// How many descriptors this process has open.
std::size_t openDescriptorCount();

// How many of them are not sockets (files, pipes, event and timer descriptors, files in memory).
std::size_t nonSocketDescriptorCount();

// How many threads this process runs.
std::size_t threadCount();

// The count a test compares with later: starts and joins a thread that does nothing (a sanitizer
// runtime starts a thread of its own with the process's first one), then waits until the kernel no
// longer lists it, as a joined thread can stay listed for a moment after its join returned.
std::size_t baselineThreadCount();

// Waits until the process runs `count` threads (threads that were joined may still be listed for a
// moment); false when 30 s passed first.
bool awaitThreadCount(std::size_t count);

// Descriptors that are not the server side of a connection to one of serverPorts, nor a listener on
// one of them: what the process holds apart from the servers a test runs inside it.
std::size_t descriptorsApartFromServers(const std::set<int>& serverPorts);

// Resident memory of this process, in bytes (VmRSS); 0 when it cannot be read.
std::size_t residentBytes();

// The bytes the allocator has handed out and not had back, over all its arenas: what a leak grows,
// without the pages it keeps after frees, which move with the machine's timing. 0 where the
// allocator is not glibc's (a sanitizer's).
std::size_t heapInUseBytes();

// The files in memory (memfd_create) of that name among this process's open descriptors: how many,
// and the bytes they hold.
struct MemoryFiles {
    std::size_t count = 0;
    std::size_t bytes = 0;
};
MemoryFiles openMemoryFiles(const std::string& name);

}  // namespace orlix::test

/*
 * Measures what the process holds from /proc and the allocator's own figures. The descriptor
 * counts come from ownSocketInodes, which walks /proc/self/fd. The TCP queries match its inodes
 * against allTcpSockets, because the kernel's tables list the sockets of the whole network
 * namespace. An answer is gathered in steps, not in one instant, so descriptors that other threads
 * open or close meanwhile may or may not show. What cannot be read lowers a count instead of
 * raising an error.
 */
#include "support/ProcessCensus.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "support/Wait.h"

namespace orlix::test {
namespace {

namespace fs = std::filesystem;

// Inodes of the sockets among this process's descriptors, and how many descriptors there are.
std::set<unsigned long> ownSocketInodes(std::size_t* descriptors = nullptr) {
    std::set<unsigned long> inodes;
    std::size_t count = 0;
    std::error_code ec;
    // The error_code overloads matter: another thread may close a descriptor between its listing
    // and the reading of its link, and that must not throw.
    for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
        ++count;
        std::error_code linkError;
        const std::string target = fs::read_symlink(it->path(), linkError).string();
        // "socket:[12345]"
        if (linkError || target.rfind("socket:[", 0) != 0) continue;
        // The 8 skips "socket:[", and strtoul stops at the closing bracket.
        inodes.insert(std::strtoul(target.c_str() + 8, nullptr, 10));
    }
    // The directory's own descriptor was counted too.
    if (descriptors) *descriptors = count > 0 ? count - 1 : 0;
    return inodes;
}

// The port is the hexadecimal number after the last colon: 1F90 gives 8080. Without a colon the
// answer is 0.
int portOf(const std::string& address) {  // "0100007F:1F90"
    const auto colon = address.rfind(':');
    return colon == std::string::npos ? 0 : static_cast<int>(std::strtol(address.c_str() + colon + 1, nullptr, 16));
}

// Every TCP socket of the network namespace, by inode.
std::map<unsigned long, TcpSocket> allTcpSockets() {
    std::map<unsigned long, TcpSocket> sockets;
    // Without IPv6 the second file may not exist; its reads then fail at once and it adds nothing.
    for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(file);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            // The inode is the tenth column; the columns after it are ignored, and a line with
            // fewer is skipped.
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                  inode)) {
                continue;
            }
            TcpSocket socket;
            socket.inode = std::strtoul(inode.c_str(), nullptr, 10);
            if (socket.inode == 0) continue;  // a socket no descriptor holds any more (TIME_WAIT)
            socket.state = static_cast<int>(std::strtol(state.c_str(), nullptr, 16));
            socket.localPort = portOf(local);
            socket.remotePort = portOf(remote);
            sockets.emplace(socket.inode, socket);
        }
    }
    return sockets;
}

}  // namespace

// Unix and UDP sockets have inodes among the descriptors too, but drop out here because the TCP
// tables do not list them.
std::vector<TcpSocket> ownTcpSockets() {
    const std::set<unsigned long> own = ownSocketInodes();
    std::vector<TcpSocket> out;
    for (const auto& [inode, socket] : allTcpSockets()) {
        if (own.count(inode)) out.push_back(socket);
    }
    return out;
}

std::size_t ownClientSockets(const std::set<int>& serverPorts, TcpState state) {
    std::size_t n = 0;
    for (const TcpSocket& s : ownTcpSockets()) {
        // A server run in this process puts both ends of a connection in the list. With server
        // port 8080, the end 50000 to 8080 counts and the end 8080 to 50000 does not.
        if (s.state == static_cast<int>(state) && serverPorts.count(s.remotePort) && !serverPorts.count(s.localPort)) {
            ++n;
        }
    }
    return n;
}

std::size_t openDescriptorCount() {
    std::size_t count = 0;
    ownSocketInodes(&count);
    return count;
}

std::size_t nonSocketDescriptorCount() {
    std::size_t count = 0;
    const std::size_t sockets = ownSocketInodes(&count).size();
    return count > sockets ? count - sockets : 0;
}

std::size_t threadCount() {
    std::size_t threads = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
         it.increment(ec)) {
        ++threads;
    }
    return threads;
}

std::size_t baselineThreadCount() {
    pid_t tid = 0;
    // The join makes tid readable here without a lock, as it orders the thread's write before the
    // read.
    std::thread([&tid] { tid = ::gettid(); }).join();
    const std::string listed = "/proc/self/task/" + std::to_string(tid);
    waitUntil([&] { return ::access(listed.c_str(), F_OK) != 0; });
    return threadCount();
}

bool awaitThreadCount(std::size_t count) {
    return waitUntil([&] { return threadCount() == count; });
}

std::size_t descriptorsApartFromServers(const std::set<int>& serverPorts) {
    std::size_t count = 0;
    const std::set<unsigned long> own = ownSocketInodes(&count);
    std::size_t servers = 0;
    for (const auto& [inode, socket] : allTcpSockets()) {
        // A listener and an accepted connection both have the server's port as their local port,
        // so one test covers both.
        if (own.count(inode) && serverPorts.count(socket.localPort)) ++servers;
    }
    return count > servers ? count - servers : 0;
}

std::size_t residentBytes() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // For "VmRSS: 5120 kB" strtoull skips the blanks and stops at the unit: 5120 * 1024 gives
        // 5242880 bytes.
        if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024u;
    }
    return 0;
}

std::size_t heapInUseBytes() {
    const struct mallinfo2 info = ::mallinfo2();
    // glibc serves large requests by mmap outside its arenas, so the bytes in use within the
    // arenas (uordblks) and the mapped ones (hblkhd) are added.
    return info.uordblks + info.hblkhd;
}

MemoryFiles openMemoryFiles(const std::string& name) {
    MemoryFiles files;
    // The text the kernel gives as the link target of a memfd descriptor; a memfd has no directory
    // entry, hence the suffix.
    const std::string link = "/memfd:" + name + " (deleted)";
    std::error_code ec;
    for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code linkError;
        if (fs::read_symlink(it->path(), linkError).string() != link || linkError) continue;
        ++files.count;
        std::error_code sizeError;
        // Goes through the /proc link to the file itself, so it works although no path in the file
        // system leads there.
        const auto size = fs::file_size(it->path(), sizeError);
        if (!sizeError) files.bytes += static_cast<std::size_t>(size);
    }
    return files;
}

}  // namespace orlix::test

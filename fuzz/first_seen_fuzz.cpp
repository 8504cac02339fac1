// The two readers of first-seen dating on arbitrary bytes. An even first byte: the rest is a
// state file, opened as a run would; a file that is taken must hold only valid uids, be written
// back and read again the same. An odd first byte: the rest is a UIDL listing sent by a server
// (through a socketpair) for messages 1..n, n from the second byte; every uid kept must be valid,
// belong to a message in range, and stand in the server's bytes on a line of its own after that
// message's number.
#include "session/exchange.h"
#include "session/listings.h"
#include "state/first_seen.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string stateDir;
FILE* nowhere = nullptr;

void checkStateFile(std::string_view bytes) {
    const std::string path = stateDir + "/" + stateFileName("fuzz");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    chmod(path.c_str(), 0600);
    std::string error;
    size_t size = 0;
    {
        FirstSeenState state;
        if (FirstSeenState::open(stateDir, "fuzz", state, error) != FirstSeenState::Opened::Ok)
            return;
        size = state.size();
        if (!state.save(error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::abort();
        }
    } // the lock goes with it
    FirstSeenState again;
    if (FirstSeenState::open(stateDir, "fuzz", again, error) != FirstSeenState::Opened::Ok ||
        again.size() != size) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::abort();
    }
}

// Whether a line of `reply` is "<n> <uid>" with its line end (the number in decimal digits,
// leading zeros allowed).
bool hasLine(std::string_view reply, int n, std::string_view uid) {
    for (size_t at = 0; at < reply.size();) {
        const size_t end = std::min(reply.find('\n', at), reply.size());
        std::string_view line = reply.substr(at, end - at);
        at = end + 1;
        if (end == reply.size())
            break; // no line end
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        const size_t space = line.find(' ');
        if (space == std::string_view::npos || space == 0 || line.substr(space + 1) != uid)
            continue;
        const std::string_view digits = line.substr(0, space);
        const size_t first = std::min(digits.find_first_not_of('0'), digits.size());
        if (digits.find_first_not_of("0123456789") == std::string_view::npos &&
            digits.substr(first) == std::to_string(n))
            return true;
    }
    return false;
}

void checkListing(std::string_view bytes, int last) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        std::abort();
    const std::string reply = "+OK\r\n" + std::string(bytes) + "\r\n.\r\n";
    std::thread server([fd = ends[1], &reply] {
        char command[16];
        if (read(fd, command, sizeof command) > 0)
            (void)!send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        shutdown(fd, SHUT_WR);
        close(fd);
    });
    Session session;
    session.server = "fuzz";
    session.errStream = nowhere;
    session.conn = Connection(ends[0]);
    UidlListing listing;
    listUidls(session, last, listing);
    server.join();
    if (listing.count() > last)
        std::abort();
    for (int n = 1; n <= listing.count(); ++n) {
        const std::string_view uid = listing.uid(n);
        if (!uid.empty() && (!isValidUid(uid) || !hasLine(reply, n, uid)))
            std::abort();
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (nowhere == nullptr) {
        nowhere = std::fopen("/dev/null", "w");
        char pattern[] = "/tmp/mailbroom-first-seen-fuzz-XXXXXX";
        stateDir = mkdtemp(pattern);
        std::freopen("/dev/null", "w", stdout); // the refusal line
    }
    if (size < 2)
        return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    if (data[0] % 2 == 0)
        checkStateFile(rest);
    else
        checkListing(rest, data[1] % 16);
    return 0;
}

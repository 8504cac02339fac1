// The whole conversation against arbitrary server bytes: the session talks to one end of a
// socketpair, and the other end replays the input, hangs up, and records what the session sent.
// The first byte picks the run: status, delete, a filtered dry run, a filtered delete with
// parallel filters and pipelining, the same two with header rules (--match) instead of a filter,
// or a delete by LIST sizes (--larger-than), one command at a time or through the pipelined walk.
// After every filtered run the filters' inputs and the DELE commands are checked: a filter only
// ever sees a positive TOP reply without its terminating line, and no message is deleted unless a
// filter selected it. After a run with rules, no more messages are deleted than the server's bytes
// hold the rule's word or encoded words (which may decode to it), and a dry run deletes none.
// After a run by sizes, no message is deleted unless a line of the server's bytes gave it a size
// above the limit.
#include "job/job.h"
#include "judge/match.h"
#include "net/socket.h"
#include "session/pop3.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace {

FILE* nowhere = nullptr;
std::string inputsDir;       // where each filter run leaves what it received
std::string recordingFilter; // keeps its input in a file of its own; selects it when it says SPAM
std::optional<HeadRules> spamRules; // select a head with a line that says SPAM

void replay(int fd, std::string bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
}

// Reads everything the session sends until it closes its end.
void collect(int fd, std::string* received) {
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        received->append(buffer, static_cast<size_t>(n));
}

std::vector<std::string> takeFilterInputs() {
    std::vector<std::string> inputs;
    for (const auto& entry : std::filesystem::directory_iterator(inputsDir)) {
        std::ifstream file(entry.path(), std::ios::binary);
        inputs.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        file.close();
        std::filesystem::remove(entry.path());
    }
    return inputs;
}

// The distinct message numbers of the DELE commands sent (a replay after RSET repeats some).
std::set<long> deletedNumbers(const std::string& sent) {
    std::set<long> numbers;
    for (size_t start = 0; start < sent.size();) {
        const size_t end = sent.find('\n', start);
        const std::string line = sent.substr(start, end - start);
        long n = 0;
        if (std::sscanf(line.c_str(), "DELE %ld", &n) == 1)
            numbers.insert(n);
        start = end == std::string::npos ? sent.size() : end + 1;
    }
    return numbers;
}

// The size limit of the runs by sizes.
constexpr long kSizeLimit = 1000;

// The message numbers that some line of the server's bytes lists ("msg size", as sscanf reads it)
// with a size above `limit`: every message a run by sizes (or by a quota, above -1) may delete,
// and more.
std::set<long> listedAbove(const std::string& bytes, long limit) {
    std::set<long> numbers;
    for (size_t start = 0; start < bytes.size();) {
        const size_t end = bytes.find('\n', start);
        const std::string line = bytes.substr(start, end - start);
        long n = 0, size = 0;
        if (std::sscanf(line.c_str(), "%ld %ld", &n, &size) == 2 && size > limit)
            numbers.insert(n);
        start = end == std::string::npos ? bytes.size() : end + 1;
    }
    return numbers;
}

void check(bool holds) {
    if (!holds)
        std::abort();
}

// Every input is empty (the reply broke off before it began) or a positive reply, and holds no
// terminating line; there are no more deleted messages than selecting filters.
void checkFilteredRun(const std::string& sent) {
    size_t selected = 0;
    for (const std::string& input : takeFilterInputs()) {
        check(input.empty() || input[0] == '+');
        check(input.find("\n.\r\n") == std::string::npos);
        selected += input.find("SPAM") != std::string::npos;
    }
    check(deletedNumbers(sent).size() <= selected);
}

size_t occurrences(const std::string& bytes, std::string_view word) {
    size_t count = 0;
    for (size_t at = bytes.find(word); at != std::string::npos; at = bytes.find(word, at + 1))
        ++count;
    return count;
}

// Folds, dot-stuffing and cut lines cannot make SPAM out of bytes without it (a fold adds a
// space); only an encoded word can.
void checkRulesRun(const std::string& bytes, const std::string& sent, bool deleting) {
    const size_t selected = deletedNumbers(sent).size();
    check(selected <= occurrences(bytes, "SPAM") + occurrences(bytes, "=?"));
    check(deleting || selected == 0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    initAPI();
    nowhere = std::fopen("/dev/null", "w");
    std::freopen("/dev/null", "w", stdout); // the session's report is not the point here
    char pattern[] = "/tmp/mailbroom-fuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        std::abort();
    inputsDir = pattern;
    recordingFilter = "f=" + inputsDir + "/in.$$; cat >$f; grep -q SPAM $f";
    std::string error;
    spamRules = HeadRules::compile({"SPAM"}, false, error);
    if (!spamRules)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const uint8_t mode = data[0] % 8;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return 0;
    std::string sent;
    std::thread server(replay, ends[1], bytes);
    std::thread listener(collect, ends[1], &sent);
    const bool filtered = mode == 2 || mode == 3;
    const bool ruled = mode == 4 || mode == 5;
    const bool bySize = mode >= 6;
    const bool deleting = mode % 2 == 1 || bySize;
    MailboxJob job;
    job.server = "fuzz";
    job.user = "alice";
    job.verbose = mode == 3 || mode == 5 ? 3 : 1;
    job.mode = deleting ? Mode::Delete : Mode::Status;
    job.bodyLines = 1;
    if (filtered)
        job.filterCmd = recordingFilter;
    // More than one job: the pipelined walk.
    job.options.jobs = mode == 3 || mode == 5 || mode == 7 ? 2 : 1;
    if (ruled)
        job.matches = {"SPAM"};
    if (bySize)
        job.largerThan = kSizeLimit;
    // The quota beside the size rule: it may pick any message the LIST gave a size.
    const bool quota = mode == 7;
    if (quota)
        job.keepUnder = 4 * kSizeLimit;
    pop3conversation(Connection(ends[0]), job, "secret", ruled ? &*spamRules : nullptr, nowhere);
    server.join();
    listener.join();
    close(ends[1]);
    if (filtered)
        checkFilteredRun(sent);
    if (ruled)
        checkRulesRun(bytes, sent, deleting);
    if (bySize) {
        const std::set<long> large = listedAbove(bytes, quota ? -1 : kSizeLimit);
        for (const long n : deletedNumbers(sent))
            check(large.count(n) == 1);
    }
    return 0;
}

// A broken network at every byte: the fake server plays a complete filtered delete walk and, run
// after run, breaks the connection at each offset of its output, by closing it or by resetting it.
// Whatever the offset, the session must end soon, without a crash or a sanitizer report, with a
// documented exit status, with every filter fed the start of one message's head and nothing else,
// and with DELE sent only for messages whose filter saw the whole head and selected it.
//
// The session runs in this process (pop3session, as the program calls it), so that each of the
// hundreds of runs costs its filters and not a start of the program as well; the filters are real
// processes, one at a time or two at once.
#include "fake_pop3_server.h"
#include "job/job.h"
#include "net/socket.h"
#include "run/job_run.h"
#include "scratch_dir.h"
#include "session/pop3.h"
#include "system/descriptor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Message 1 and 3 are spam. Message 1 holds a dot-stuffed line and a line longer than the relay's
// buffer, message 3 a line that is only a stuffed dot.
const std::vector<std::string> kMessages = {
    "Subject: [SPAM] one\r\n\r\n.hidden dot\r\nX" + std::string(70000, 'x') + "\r\n",
    "Subject: hello\r\n\r\nbody\r\n",
    "Subject: [SPAM] three\r\n\r\n.\r\nmore\r\n",
};
const std::set<int> kSpam = {1, 3};

// A filter that keeps what it received in a file of its own in `dir`, then judges it: as
// "f=DIR/in.$$; cat >$f; grep -q '^Subject: \\[SPAM\\]' $f", in one process.
std::string recordingFilter(const std::string& dir) {
    return std::string(RECORDING_FILTER) + " " + dir + " 'Subject: [SPAM]'";
}

// What each filter run received, by the message it was about (found by its subject), after a run
// that nothing broke; each file is removed once read.
std::vector<std::string> takeFilterInputs(const std::string& dir) {
    std::vector<std::string> inputs;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream file(entry.path(), std::ios::binary);
        inputs.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        file.close();
        std::filesystem::remove(entry.path());
    }
    return inputs;
}

int messageOf(const std::string& input) {
    for (size_t i = 0; i < kMessages.size(); ++i)
        if (input.find(kMessages[i].substr(0, kMessages[i].find('\r'))) != std::string::npos)
            return static_cast<int>(i) + 1;
    return 0;
}
constexpr size_t kRelayLimit = 64998; // where the program cuts a long line

// The offsets to break at: every one, except deep inside the long run of filler bytes, where all
// offsets behave alike; there every 997th, and those around the point where the program cuts the
// long line into pieces.
std::vector<size_t> offsetsToTry(const std::string& output) {
    std::vector<size_t> offsets;
    std::vector<size_t> cuts;
    for (size_t start = 0; start < output.size();) {
        cuts.push_back(start + kRelayLimit);
        const size_t end = output.find('\n', start);
        start = end == std::string::npos ? output.size() : end + 1;
    }
    auto nearCut = [&cuts](size_t k) {
        return std::any_of(cuts.begin(), cuts.end(),
                           [k](size_t cut) { return k + 4 >= cut && k <= cut + 4; });
    };
    auto inFiller = [&output](size_t k) {
        return k >= 8 && k + 8 <= output.size() &&
               output.compare(k - 8, 16, std::string(16, 'x')) == 0;
    };
    for (size_t k = 0; k <= output.size(); ++k)
        if (!inFiller(k) || k % 997 == 0 || nearCut(k))
            offsets.push_back(k);
    return offsets;
}

std::set<int> deleted(const std::vector<std::string>& received) {
    std::set<int> numbers;
    for (const auto& line : received) {
        int n = 0;
        if (std::sscanf(line.c_str(), "DELE %d", &n) == 1)
            numbers.insert(n);
    }
    return numbers;
}

// Standard output goes to /dev/null while it lives: the session's report (and anything a filter
// prints) is not the point here, and hundreds of runs of it would bury the test's own.
class SilencedStdout {
  public:
    SilencedStdout() : saved_(dup(STDOUT_FILENO)) {
        std::fflush(stdout);
        const Descriptor null(open("/dev/null", O_WRONLY | O_CLOEXEC));
        dup2(null.get(), STDOUT_FILENO);
    }
    ~SilencedStdout() {
        std::fflush(stdout);
        dup2(saved_.get(), STDOUT_FILENO);
    }
    SilencedStdout(const SilencedStdout&) = delete;
    SilencedStdout& operator=(const SilencedStdout&) = delete;

  private:
    Descriptor saved_;
};

// What the session wrote on its error stream, caught in memory.
class CaughtStream {
  public:
    CaughtStream() : stream_(open_memstream(&data_, &size_)) {}
    ~CaughtStream() {
        if (stream_ != nullptr)
            std::fclose(stream_);
        std::free(data_);
    }
    CaughtStream(const CaughtStream&) = delete;
    CaughtStream& operator=(const CaughtStream&) = delete;

    FILE* stream() const { return stream_; }
    std::string text() {
        std::fflush(stream_);
        return std::string(data_, size_);
    }

  private:
    char* data_ = nullptr;
    size_t size_ = 0;
    FILE* stream_;
};

// One run's results: the exit status the program would give, its error stream, and the lines
// the server received.
struct RunResult {
    int exitStatus = -1;
    std::string err;
    std::vector<std::string> received;
};

// The longest a run may take before its time limit ends it: the whole walk takes a fraction of a
// second, so a run that reaches it hung.
constexpr int kRunLimitSeconds = 10;

} // namespace

struct FaultMode {
    const char* name;
    bool reset;
    int jobs; // filters at once: 2 takes the walk that runs them in parallel
};

void PrintTo(const FaultMode& mode, std::ostream* os) {
    *os << mode.name;
}

class BrokenNetwork : public testing::TestWithParam<FaultMode> {};

TEST_P(BrokenNetwork, NeverDeletesWhatTheFilterKept) {
    const FaultMode& mode = GetParam();
    ScratchDir scratch("fault");
    const std::string filter = recordingFilter(scratch.path());
    initAPI(); // SIGPIPE ignored, as in the program: a filter may stop reading at any time
    // As "-v -d -t2 -e FILTER" (and the mode's --jobs) would run it, within kRunLimitSeconds.
    auto run = [&mode, &filter](NetworkFault fault, std::string* output) {
        FakePop3Server server("+OK ready\r\n", mailboxResponder(kMessages), 0, fault);
        MailboxJob job;
        job.server = server.address();
        std::string why;
        job.address = parseServer(*job.server, why);
        job.user = "alice";
        job.verbose = 1;
        job.mode = Mode::Delete;
        job.bodyLines = 2;
        job.filterCmd = filter;
        job.options.jobs = mode.jobs;
        job.options.timeoutSeconds = kRunLimitSeconds;
        job.options.maxTimeSeconds = kRunLimitSeconds;
        RunResult result;
        CaughtStream err;
        {
            const SilencedStdout silenced;
            result.exitStatus = exitStatusFor(pop3session(job, "pw", nullptr, err.stream()));
        }
        result.err = err.text();
        if (output != nullptr)
            *output = server.sent();
        result.received = server.received();
        return result;
    };

    std::string output;
    const RunResult whole = run({}, &output);
    const std::vector<std::string>& wholeReceived = whole.received;
    ASSERT_EQ(whole.exitStatus, 0) << whole.err;
    ASSERT_EQ(deleted(wholeReceived), kSpam);
    // What each message's filter must receive: the head as an unbroken run relayed it.
    std::map<int, std::string> heads;
    for (std::string& input : takeFilterInputs(scratch.path()))
        heads[messageOf(input)] = std::move(input);
    ASSERT_EQ(heads.size(), kMessages.size());

    const std::vector<size_t> offsets = offsetsToTry(output);
    RecordProperty("runs", static_cast<int>(offsets.size()));
    for (const size_t offset : offsets) {
        const RunResult result = run({offset, mode.reset}, nullptr);
        const std::vector<std::string>& received = result.received;
        SCOPED_TRACE("broken after " + std::to_string(offset) + " of " +
                     std::to_string(output.size()) + " bytes");
        // It ended on its own, not at its time limit. A crash or a sanitizer report ends this
        // whole process, test and all.
        ASSERT_EQ(result.err.find("Gave up"), std::string::npos) << result.err;
        // 4 only when QUIT went out and no answer came back: the outcome is then unknown.
        const bool quitUnanswered = result.err.find("No answer to QUIT") != std::string::npos;
        ASSERT_TRUE(result.exitStatus == 0 || result.exitStatus == 2 ||
                    (result.exitStatus == 4 && quitUnanswered))
            << result.exitStatus << " " << result.err;
        const std::set<int> dele = deleted(received);
        ASSERT_TRUE(std::includes(kSpam.begin(), kSpam.end(), dele.begin(), dele.end()));
        // Every filter saw the start of one message's head and nothing else, and a message was
        // deleted only after its filter had seen the whole head.
        std::set<int> seenWhole;
        for (const std::string& input : takeFilterInputs(scratch.path())) {
            const bool prefix = std::any_of(heads.begin(), heads.end(), [&input](const auto& head) {
                return head.second.rfind(input, 0) == 0;
            });
            ASSERT_TRUE(prefix) << input.substr(0, 200);
            for (const auto& [number, head] : heads)
                if (input == head)
                    seenWhole.insert(number);
        }
        ASSERT_TRUE(std::includes(seenWhole.begin(), seenWhole.end(), dele.begin(), dele.end()));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, BrokenNetwork,
                         testing::Values(FaultMode{"Close", false, 1}, FaultMode{"Reset", true, 1},
                                         FaultMode{"CloseWithParallelFilters", false, 2},
                                         FaultMode{"ResetWithParallelFilters", true, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// A broken network at every byte: the fake server plays a complete filtered delete walk and, run
// after run, breaks the connection at each offset of its output, by closing it or by resetting it.
// Whatever the offset, the program must end soon, without a crash or a sanitizer report, with a
// documented exit status, with every filter fed the start of one message's head and nothing else,
// and with DELE sent only for messages whose filter saw the whole head and selected it.
#include "fake_pop3_server.h"
#include "run_program.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace {

// Message 1 and 3 are spam. Message 1 holds a dot-stuffed line and a line longer than the relay's
// buffer, message 3 a line that is only a stuffed dot.
const std::vector<std::string> kMessages = {
    "Subject: [SPAM] one\r\n\r\n.hidden dot\r\nX" + std::string(70000, 'x') + "\r\n",
    "Subject: hello\r\n\r\nbody\r\n",
    "Subject: [SPAM] three\r\n\r\n.\r\nmore\r\n",
};
const std::set<int> kSpam = {1, 3};

// A filter that keeps what it received in a file of its own in `dir`, then judges it.
std::string recordingFilter(const std::string& dir) {
    return "-ef=" + dir + "/in.$$; cat >$f; grep -q '^Subject: \\[SPAM\\]' $f";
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

} // namespace

struct FaultMode {
    const char* name;
    bool reset;
    std::vector<std::string> flags;
};

void PrintTo(const FaultMode& mode, std::ostream* os) {
    *os << mode.name;
}

class BrokenNetwork : public testing::TestWithParam<FaultMode> {};

TEST_P(BrokenNetwork, NeverDeletesWhatTheFilterKept) {
    const FaultMode& mode = GetParam();
    ScratchDir scratch("fault");
    auto run = [&mode, &scratch](NetworkFault fault, std::string* output) {
        FakePop3Server server("+OK ready\r\n", mailboxResponder(kMessages), 0, fault);
        std::vector<std::string> args = mode.flags;
        args.insert(args.end(), {"-v", "-d", "-t2", recordingFilter(scratch.path()),
                                 server.address(), "alice", "pw"});
        RunOptions options;
        options.timeoutSeconds = 10;
        const RunResult result = runMailbroom(args, options);
        if (output != nullptr)
            *output = server.sent();
        return std::make_pair(result, server.received());
    };

    std::string output;
    const auto [whole, wholeReceived] = run({}, &output);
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
        const auto [result, received] = run({offset, mode.reset}, nullptr);
        SCOPED_TRACE("broken after " + std::to_string(offset) + " of " +
                     std::to_string(output.size()) + " bytes");
        ASSERT_FALSE(result.timedOut);
        ASSERT_EQ(result.signal, 0);
        ASSERT_EQ(result.err.find("Sanitizer"), std::string::npos) << result.err;
        ASSERT_EQ(result.err.find("runtime error"), std::string::npos) << result.err;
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
                         testing::Values(FaultMode{"Close", false, {}},
                                         FaultMode{"Reset", true, {}},
                                         FaultMode{"CloseWithParallelFilters", false, {"--jobs=2"}},
                                         FaultMode{"ResetWithParallelFilters", true, {"--jobs=2"}}),
                         [](const auto& info) { return std::string(info.param.name); });

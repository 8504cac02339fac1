// Runs a program as a user would, with its own environment and standard input, and captures what
// it prints and how it ended.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

struct RunResult {
    int exitStatus = -1; // the exit status, or -1 when the program did not exit normally
    int signal = 0;      // the signal that ended it, or 0
    bool timedOut = false;
    std::string out;
    std::string err;
};

struct RunOptions {
    // The whole environment of the program, besides PATH, which is passed on.
    std::map<std::string, std::string> env;
    std::string input;      // written to standard input, which then ends
    bool holdInput = false; // ... which instead stays open, with nothing more, until the end
    // Written after `input`, one piece every `pieceGapMs` milliseconds (a client that trickles
    // its request in), before standard input ends or is held.
    std::vector<std::string> laterPieces = {};
    int pieceGapMs = 0;
    // Then the program is killed and timedOut set: a hang guard, not a measure, wide enough for
    // a long walk of a sanitized program on a machine busy with other work.
    int timeoutSeconds = 120;
};

// Told the program's process id as soon as it is started, before anything is read from it (to
// look at it in /proc while it runs).
using StartedHook = std::function<void(pid_t)>;

// Runs `args` (args[0] is the program's path) and waits for it to end.
RunResult runProgram(const std::vector<std::string>& args, const RunOptions& options = {},
                     const StartedHook& started = {});

// Runs the built mailbroom with `args` after the program name.
RunResult runMailbroom(const std::vector<std::string>& args, const RunOptions& options = {},
                       const StartedHook& started = {});

// A size field of /proc/PID/status of a running process in kB ("VmHWM" for the peak resident set,
// "VmRSS" for the present one); -1 when it cannot be read.
long procStatusKilobytes(pid_t pid, std::string_view field);

// The path of the built mailbroom.
std::string mailbroomPath();

// Whether the program under test was built with AddressSanitizer and UndefinedBehaviorSanitizer:
// it then runs many times slower, and its memory is the sanitizers' allocator's, shadow included,
// not the program's own.
#ifdef MAILBROOM_SANITIZED
constexpr bool kProgramSanitized = true;
#else
constexpr bool kProgramSanitized = false;
#endif

// The longest a test lets a run (or a wait) take that a time limit of `seconds` ends: many times
// the limit, and ten seconds more for what the sanitizers and a machine busy with other work add
// to a start and an end. A test that uses it keeps what it guards against well above it (a job of
// minutes, a wait for ever), never near it, and expects no run to last at least some time.
constexpr std::chrono::seconds endsWithin(int seconds) {
    return std::chrono::seconds(3 * seconds + 10);
}

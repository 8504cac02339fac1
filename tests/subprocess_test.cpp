#include "system/subprocess.h"

#include "base/deadline.h"
#include "left_behind.h"
#include "run_program.h" // endsWithin
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace {

// Whether `pid` still names a process of ours, a zombie included.
bool exists(pid_t pid) {
    return kill(pid, 0) == 0;
}

// Waits for `done`, which a child's doing makes true: as soon as it is, or at most half a minute
// (a hang guard, however busy the machine).
template <typename Done> bool eventually(Done done) {
    for (int i = 0; i < 3000 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

} // namespace

// One reading of a wait status, whichever way the child started and ended.
TEST(Subprocess, ReadsHowTheChildEnded) {
    struct Case {
        const char* shell; // run with /bin/sh -c; nullptr: a forked body that returns 3
        ExitStatus::How how;
        int number;
        const char* said;
    };
    const Case cases[] = {
        // A forked body's return value is the exit status.
        {nullptr, ExitStatus::How::Exited, 3, "exited with status 3"},
        // A spawned program's exit status, 0 included.
        {"exit 0", ExitStatus::How::Exited, 0, "exited with status 0"},
        // A signal is told apart from an exit status, however the shell would number it.
        {"kill -KILL $$", ExitStatus::How::Killed, SIGKILL, "was killed by signal 9"},
    };
    for (const Case& c : cases) {
        Subprocess process;
        int error;
        if (c.shell == nullptr) {
            error = process.fork({}, [] { return 3; });
        } else {
            std::string line = c.shell;
            char shell[] = "sh", dashC[] = "-c";
            char* argv[] = {shell, dashC, line.data(), nullptr};
            error = process.spawn("/bin/sh", argv, {});
        }
        ASSERT_EQ(error, 0);
        ASSERT_TRUE(process.active());
        const ExitStatus status = process.reap();
        EXPECT_EQ(status.how, c.how) << c.said;
        EXPECT_EQ(status.number, c.number) << c.said;
        EXPECT_EQ(status.describe(), c.said);
        EXPECT_FALSE(process.active());
        EXPECT_EQ(process.reap().number, c.number) << "a second reap gives what the first read";
    }
    EXPECT_EQ(ExitStatus{}.describe(), "could not be waited for");
}

// The standard streams come from our descriptors, the child may lead a group of its own, and an
// ended child stays a zombie, its number reserved, until it is reaped.
TEST(Subprocess, PlacesStreamsAndGroupAndKeepsAnEndedChildUntilReaped) {
    std::optional<PipeEnds> input = openPipe(), output = openPipe();
    ASSERT_TRUE(input && output);
    StartOptions options;
    options.input = input->read.get();
    options.output = output->write.get();
    options.ownGroup = true;
    std::string line = "read n; echo \"got $n\"; exit $n";
    char shell[] = "sh", dashC[] = "-c";
    char* argv[] = {shell, dashC, line.data(), nullptr};
    Subprocess process;
    ASSERT_EQ(process.spawn("/bin/sh", argv, options), 0);
    EXPECT_EQ(getpgid(process.pid()), process.pid());
    input->read.reset();
    output->write.reset();
    ASSERT_EQ(write(input->write.get(), "7\n", 2), 2);

    EXPECT_EQ(process.awaitEnd(Deadline::after(20)), Subprocess::Wake::Ended);
    EXPECT_TRUE(process.hasEnded());
    EXPECT_TRUE(exists(process.pid())) << "not reaped by looking";
    std::string said;
    readPipe(output->read, SIZE_MAX, [&](std::string_view piece) { said.append(piece); });
    EXPECT_EQ(said, "got 7\n");
    EXPECT_FALSE(output->read.isOpen()) << "closed at its end";
    EXPECT_TRUE(process.reap().exitedWith(7));
}

// A body that throws ends its child as one that could not start: the copy never unwinds into the
// caller's code, where it would go on running the caller's loop (here, the rest of the tests).
TEST(Subprocess, ABodyThatThrowsEndsItsChild) {
    const pid_t self = getpid();
    StartOptions options;
    options.setupFailedStatus = 9;
    Subprocess process;
    try {
        ASSERT_EQ(process.fork(options, []() -> int { throw std::runtime_error("thrown"); }), 0);
    } catch (...) {
        if (getpid() != self)
            _exit(42); // the copy came back here: the test fails on its status
        throw;
    }
    EXPECT_TRUE(process.reap().exitedWith(9));
}

// A wait with a deadline ends at the deadline, or when a descriptor given with it is ready; a
// kill then reaches the whole group.
TEST(Subprocess, AwaitsWithADeadlineAndKillsTheGroup) {
    const ScratchDir dir("subprocess");
    const LeftBehind background(dir);
    std::optional<PipeEnds> output = openPipe();
    ASSERT_TRUE(output);
    ASSERT_TRUE(setNonBlocking(output->read));
    StartOptions options;
    options.output = output->write.get();
    options.ownGroup = true;
    std::string line = "sleep 30 & echo $! >>" + background.path() + "; echo ready; wait";
    char shell[] = "sh", dashC[] = "-c";
    char* argv[] = {shell, dashC, line.data(), nullptr};
    Subprocess process;
    ASSERT_EQ(process.spawn("/bin/sh", argv, options), 0);
    output->write.reset();

    pollfd readable = {output->read.get(), POLLIN, 0};
    EXPECT_EQ(process.awaitEnd(Deadline::after(20), &readable), Subprocess::Wake::Ready);
    EXPECT_NE(readable.revents & POLLIN, 0);
    std::string said;
    readPipe(output->read, 3, [&](std::string_view piece) { said.append(piece); });
    EXPECT_EQ(said, "rea") << "no more than asked for";

    // The child waits 30 s for its job: a wait that let the deadline pass would see it end.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(process.awaitEnd(Deadline::after(1)), Subprocess::Wake::TimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - before, endsWithin(1));
    EXPECT_TRUE(background.allRunning()) << "the job ended before the wait did";
    process.signal(SIGKILL);
    const ExitStatus status = process.reap();
    EXPECT_EQ(status.how, ExitStatus::How::Killed);
    EXPECT_EQ(status.number, SIGKILL);
    EXPECT_EQ(background.pids().size(), 1u);
    EXPECT_TRUE(background.allEnded()) << "the background sleep too";
}

// Let go unwaited, a child is sent its end signal, what it left in its group is killed once it
// has ended, and it is reaped: nothing is left running and no zombie stays.
TEST(Subprocess, LetGoUnwaitedEndsTheChildAndItsGroup) {
    const ScratchDir dir("subprocess");
    const LeftBehind background(dir);
    const std::string line =
        "(trap '' TERM; exec sleep 30) & echo $! >>" + background.path() + "; wait";
    pid_t pid = -1;
    {
        StartOptions options;
        options.ownGroup = true;
        options.endSignal = SIGTERM;
        Subprocess process;
        ASSERT_EQ(process.fork(options,
                               [&] {
                                   // Something left in the group that ignores SIGTERM.
                                   execl("/bin/sh", "sh", "-c", line.c_str(),
                                         static_cast<char*>(nullptr));
                                   return 127;
                               }),
                  0);
        pid = process.pid();
        EXPECT_TRUE(eventually([&] { return background.pids().size() == 1; }));
    }
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "reaped already";
    EXPECT_EQ(errno, ECHILD);
    EXPECT_TRUE(background.allEnded()) << "what it left in its group, SIGTERM ignored";
}

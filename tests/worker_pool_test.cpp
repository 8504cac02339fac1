#include "system/worker_pool.h"

#include "left_behind.h"
#include "scratch_dir.h"
#include "system/subprocess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

// Each piece's end as the pool handed it on, in the order it did.
struct Handed {
    std::vector<size_t> order;
    std::vector<PieceEnd> ends;
};

// Runs `count` pieces of `body` in `parallel` workers and keeps what was handed on.
Handed runPieces(size_t count, int parallel, const std::function<int(size_t)>& body,
                 std::optional<std::vector<int>>* statuses = nullptr) {
    Handed handed;
    auto ran = runInWorkers(count, parallel, body, [&](size_t i, PieceEnd& end) {
        handed.order.push_back(i);
        handed.ends.push_back(end);
    });
    if (statuses != nullptr)
        *statuses = ran;
    return handed;
}

// The first word of a piece's output: the number of the process that ran it.
std::string workerOf(const PieceEnd& end) {
    return end.output.substr(0, end.output.find(' '));
}

// Waits until `path` exists, looking every hundredth of a second, for at most a generous minute
// (the event it stands for never comes when the pool is wrong). True when it came.
bool awaitFile(const std::string& path) {
    constexpr int kLooks = 6000;
    for (int look = 0; look < kLooks; ++look) {
        if (access(path.c_str(), F_OK) == 0)
            return true;
        usleep(10000);
    }
    return false;
}

// Creates the empty file `path`.
void touch(const std::string& path) {
    std::ofstream(path).flush();
}

// Runs `shell` with /bin/sh -c and waits for it: a piece that starts a process.
void runShell(const std::string& shell) {
    char sh[] = "sh", dashC[] = "-c";
    std::string line = shell;
    char* argv[] = {sh, dashC, line.data(), nullptr};
    Subprocess process;
    if (process.spawn("/bin/sh", argv, {}) == 0)
        process.reap();
}

} // namespace

// Pieces go to a few workers in turn; each piece's output and status are its own, handed on in
// the pieces' order whichever worker ran them and whenever they ended.
TEST(WorkerPool, AFewWorkersRunEveryPieceAndKeepEachOnesOutputApart) {
    // Piece 0 ends only after pieces 1 and 2 have (the three workers start at once, one piece
    // each): they end first on any machine, and are handed on after it all the same.
    int laterEnded[2];
    ASSERT_EQ(pipe2(laterEnded, O_CLOEXEC), 0);
    std::optional<std::vector<int>> statuses;
    const Handed handed = runPieces(
        12, 3,
        [&](size_t i) {
            if (i == 0) {
                // A pool that ran them after piece 0 would leave it waiting: a minute is a hang
                // guard, not a measure, and the status then is one that no piece returns.
                char ends[2];
                for (size_t got = 0; got < sizeof ends;) {
                    pollfd readable{laterEnded[0], POLLIN, 0};
                    const ssize_t n = poll(&readable, 1, 60000) == 1
                                          ? read(laterEnded[0], ends + got, sizeof ends - got)
                                          : -1;
                    if (n <= 0)
                        return 99;
                    got += static_cast<size_t>(n);
                }
            }
            std::printf("%d piece %zu\n", static_cast<int>(getpid()), i);
            std::fprintf(stderr, "error of %zu\n", i);
            if (i == 1 || i == 2)
                (void)!write(laterEnded[1], "x", 1);
            return static_cast<int>(i % 7);
        },
        &statuses);
    close(laterEnded[0]);
    close(laterEnded[1]);
    ASSERT_EQ(handed.order.size(), 12u);
    std::set<std::string> workers;
    for (size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(handed.order[i], i);
        const PieceEnd& end = handed.ends[i];
        EXPECT_EQ(end.output.substr(end.output.find(' ')), " piece " + std::to_string(i) + "\n");
        EXPECT_EQ(end.errors, "error of " + std::to_string(i) + "\n");
        EXPECT_EQ(end.status, static_cast<int>(i % 7));
        workers.insert(workerOf(end));
    }
    EXPECT_LE(workers.size(), 3u) << "a worker takes piece after piece";
    ASSERT_TRUE(statuses);
    EXPECT_EQ((*statuses)[6], 6);
}

// Output larger than a pipe holds, written by pieces that follow each other in one worker, is
// each piece's own: nothing of one runs into the next.
TEST(WorkerPool, OutputLargerThanAPipeStaysWithItsPiece) {
    const Handed handed = runPieces(4, 1, [](size_t i) {
        const std::string filler(200000, static_cast<char>('A' + i));
        std::fwrite(filler.data(), 1, filler.size(), stdout);
        std::printf("\nend of %zu\n", i);
        return 0;
    });
    ASSERT_EQ(handed.ends.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        const std::string& output = handed.ends[i].output;
        const char own = static_cast<char>('A' + i);
        EXPECT_EQ(output.front(), own);
        const std::string filler = output.substr(0, output.rfind("\nend of "));
        EXPECT_EQ(filler.find_first_not_of(std::string(1, own) + "\n[.] bytesleftout0123456789"),
                  std::string::npos)
            << "only its own bytes and the line that says how many were left out";
        EXPECT_TRUE(output.ends_with("end of " + std::to_string(i) + "\n"));
    }
}

// A piece that started a process may have left one running: its worker ends with it, what it
// left is killed, and what that would still have written reaches no later piece. A piece that
// crashes its worker fails alone; the pieces after both go to new workers.
TEST(WorkerPool, APieceThatStartedAProcessOrCrashedEndsItsWorker) {
    const ScratchDir dir("worker-pool");
    const LeftBehind background(dir);
    const Handed handed = runPieces(5, 1, [&](size_t i) {
        std::printf("%d piece %zu\n", static_cast<int>(getpid()), i);
        std::fflush(stdout);
        if (i == 1)
            // It writes a second later, and then stays: if it was not killed, allEnded says so
            // however long the pieces took.
            runShell("(sleep 1; echo late >&2; exec sleep 1000) & echo $! >>" + background.path());
        if (i == 3)
            raise(SIGKILL);
        return 0;
    });
    ASSERT_EQ(handed.ends.size(), 5u);
    EXPECT_EQ(workerOf(handed.ends[0]), workerOf(handed.ends[1]));
    EXPECT_NE(workerOf(handed.ends[1]), workerOf(handed.ends[2])) << "a new worker after a start";
    EXPECT_NE(workerOf(handed.ends[3]), workerOf(handed.ends[4])) << "a new worker after a crash";
    EXPECT_EQ(handed.ends[1].status, 0);
    EXPECT_EQ(handed.ends[3].status, kPieceFailed);
    EXPECT_TRUE(handed.ends[3].crashed) << "no one but the piece sent the signal";
    EXPECT_EQ(handed.ends[3].signal, SIGKILL);
    EXPECT_EQ(handed.ends[4].status, 0);
    EXPECT_FALSE(handed.ends[1].crashed) << "a worker that ends after a start did not crash";
    EXPECT_EQ(background.pids().size(), 1u);
    EXPECT_TRUE(background.allEnded());
    for (const PieceEnd& end : handed.ends)
        EXPECT_EQ(end.errors, "") << "the background job's line was never written";
}

// Pieces that share a key never run at once: the later starts only once the earlier has ended,
// while the pieces of other keys (and those with none) go on beside them. Piece 0 holds its key
// until piece 2, of another key, has started; piece 1, of the same key, must find piece 0 ended.
TEST(WorkerPool, PiecesOfOneKeyRunOneAfterAnotherAndTheOthersBesideThem) {
    const ScratchDir dir("worker-pool-keys");
    const auto mark = [&](const std::string& name) { return dir.path() + "/" + name; };
    WorkerPlan plan;
    plan.exclusive = {"mailbox a", "mailbox a", "mailbox b", "", "mailbox a", "mailbox b"};
    std::optional<std::vector<int>> statuses;
    Handed handed;
    statuses = runInWorkers(
        plan.exclusive.size(), 3,
        [&](size_t i) {
            touch(mark("started-" + std::to_string(i)));
            int status = 0;
            if (i == 0 && !awaitFile(mark("started-2")))
                status = 10;        // the other mailbox's piece was held up behind this one
            if (i == 1 || i == 4) { // the earlier one of its key must have ended
                const std::string before = i == 1 ? "ended-0" : "ended-1";
                status = access(mark(before).c_str(), F_OK) == 0 ? 0 : 20;
            }
            touch(mark("ended-" + std::to_string(i)));
            return status;
        },
        [&](size_t i, PieceEnd& end) {
            handed.order.push_back(i);
            handed.ends.push_back(end);
        },
        plan);
    ASSERT_TRUE(statuses);
    EXPECT_EQ(*statuses, (std::vector<int>{0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(handed.order, (std::vector<size_t>{0, 1, 2, 3, 4, 5}))
        << "ended in the pieces' order";
}

// What this process hands each piece over its channel reaches that piece, and the worker has
// wiped what it was forked with (here a string standing for every piece's secret) before its first
// piece: one worker for every piece, and one per piece.
std::string forkedWith; // in this process: every secret; in a worker, after `forget`: nothing

TEST(WorkerPool, EachPieceGetsItsOwnSecretAndTheWorkerForgetsTheRest) {
    for (const int parallel : {1, 3}) {
        forkedWith = "secret-0 secret-1 secret-2 secret-3";
        WorkerPlan plan;
        plan.handOver = [](size_t i) { return Secret("secret-" + std::to_string(i)); };
        plan.forget = [] { Secret::wipe(forkedWith); };
        std::vector<std::string> outputs(4);
        const auto statuses = runInWorkers(
            4, parallel,
            [](size_t, const Secret& secret) {
                std::printf("%s|%s", std::string(secret.view()).c_str(), forkedWith.c_str());
                return 0;
            },
            [&](size_t i, PieceEnd& end) { outputs[i] = end.output; }, plan);
        ASSERT_TRUE(statuses) << parallel;
        for (size_t i = 0; i < 4; ++i)
            EXPECT_EQ(outputs[i], "secret-" + std::to_string(i) + "|") << parallel;
    }
    // A secret longer than any environment value is refused: that piece alone does not start.
    WorkerPlan plan;
    plan.handOver = [](size_t i) {
        return Secret(std::string(i == 1 ? kMaxHandedSecret + 1 : 8, 'x'));
    };
    std::vector<PieceEnd> ends(3);
    const auto statuses = runInWorkers(
        3, 1, [](size_t, const Secret& secret) { return static_cast<int>(secret.size()); },
        [&](size_t i, PieceEnd& end) { ends[i] = end; }, plan);
    ASSERT_TRUE(statuses);
    EXPECT_EQ(*statuses, (std::vector<int>{8, kPieceFailed, 8}));
    EXPECT_EQ(ends[1].startError, EMSGSIZE);
}

// The plan's moments: no piece starts after `until` (each is handed on as late, never run), and a
// piece still running at `stopAt` has its worker ended, which is no crash. Piece 0 waits for
// `until` to pass; piece 1 runs until it is stopped.
TEST(WorkerPool, NoPieceStartsAfterUntilAndRunningOnesEndAtStopAt) {
    const ScratchDir dir("worker-pool-time");
    WorkerPlan plan;
    plan.until = Deadline::after(1);
    plan.stopAt = Deadline::after(2);
    std::vector<PieceEnd> ends(4);
    const auto statuses = runInWorkers(
        4, 2,
        [&](size_t i) {
            touch(dir.path() + "/ran-" + std::to_string(i));
            if (i == 0)
                while (!plan.until.hasPassed())
                    usleep(10000);
            if (i == 1)
                for (;;)
                    pause(); // until it is stopped
            return 0;
        },
        [&](size_t i, PieceEnd& end) { ends[i] = end; }, plan);
    ASSERT_TRUE(statuses);
    EXPECT_EQ(ends[0].status, 0);
    EXPECT_FALSE(ends[0].late);
    EXPECT_TRUE(ends[1].stopped);
    EXPECT_EQ(ends[1].signal, SIGTERM);
    EXPECT_FALSE(ends[1].crashed);
    for (size_t i : {2u, 3u}) {
        EXPECT_TRUE(ends[i].late) << i;
        EXPECT_EQ(ends[i].status, kPieceFailed) << i;
        EXPECT_NE(access((dir.path() + "/ran-" + std::to_string(i)).c_str(), F_OK), 0) << i;
    }
}

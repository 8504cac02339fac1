// Pieces of work run in a few worker processes instead of a process each: the accounts of a run
// of several. A worker takes one piece after another, so that a thousand accounts cost a few
// forks rather than a thousand (forking a process and tearing it down again cost several times
// what a count of a small mailbox costs the client). A piece that started a process of its own
// (a filter, a password command) may have left something running: its worker ends with it and
// what is left in the worker's process group is killed, as when every piece had a process of its
// own. So does a worker that a piece crashed: the pieces after it go to a new one.
#pragma once

#include "base/deadline.h"
#include "system/secret.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The exit status of a piece that could not be started, or whose worker was killed (by a signal
// or a crash) while it ran: the run as a whole then says that something went wrong.
constexpr int kPieceFailed = 255;

// The most bytes of a secret handed to a worker with its piece: the longest value an environment
// variable can hold (the kernel's MAX_ARG_STRLEN, 32 pages), which is where the secrets handed
// over come from. A longer one is refused (the piece does not start, with EMSGSIZE).
constexpr size_t kMaxHandedSecret = 32 * 4096;

// What one piece left: what it printed on standard output and on standard error, each kept as
// CapturedOutput keeps a run's output, its exit status, and how it ended when it did not end as
// its own code said.
struct PieceEnd {
    std::string output;
    std::string errors;
    int status = kPieceFailed;
    int startError = 0;   // the errno that kept its worker from starting; then nothing ran
    int signal = 0;       // the signal that ended its worker while it ran the piece; 0: none
    bool crashed = false; // its worker died of a signal this side did not send, or failed
    bool stopped = false; // its worker was ended at the plan's `stopAt`
    bool late = false;    // never started: the plan's `until` had passed; nothing ran
    double seconds = 0;   // from its hand-out to its end
};

// What a run of pieces may ask beyond running them; every part may be left out.
struct WorkerPlan {
    // One key per piece, or none at all: two pieces whose keys are equal and not empty never run
    // at once, the later one in the pieces' order starting only after the earlier one has ended
    // (the accounts of one mailbox); the pieces between them and after them are not held up.
    std::vector<std::string> exclusive;
    // Called in this process as piece i is handed to a worker: a secret that goes to the worker
    // over its channel, and from there to the piece's `run` alone. Unset: every piece is handed
    // an empty one.
    std::function<Secret(size_t)> handOver;
    // Called in each worker as it starts, before its first piece: it wipes what the worker was
    // forked with and must not hold (the secrets of the pieces it is not handed).
    std::function<void()> forget;
    // No piece starts once it has passed: each left is handed to `ended` as `late`.
    Deadline until;
    // The workers still running a piece when it passes are sent SIGTERM: their pieces end as
    // `stopped`.
    Deadline stopAt;
};

// Runs the pieces 0 to count - 1, `run(i, secret)` in a worker process for each (it returns the
// piece's exit status, 0 to 254; `secret` is what plan.handOver gave for it), in up to
// `parallel` workers at once, each worker the leader of a process group of its own. In this
// process, `ended(i, end)` is called for each piece in order, as soon as it and every piece before
// it have ended; `ended` may change end.status, which is then the piece's. SIGINT, SIGTERM and
// SIGHUP are passed on to the workers; after one, no further piece starts, the running ones end
// by it, what the pieces that were started left is still handed to `ended` (those never started
// are left out), and nullopt is returned once the signal has been raised again, with this
// program's handling of it as it was before the call (which, unless the signal is ignored, ends
// the program as that signal says). Otherwise returns the pieces' exit statuses. What the pieces
// print is untrusted.
std::optional<std::vector<int>> runInWorkers(size_t count, int parallel,
                                             const std::function<int(size_t, const Secret&)>& run,
                                             const std::function<void(size_t, PieceEnd&)>& ended,
                                             const WorkerPlan& plan = {});

// The same for pieces that are handed no secret.
std::optional<std::vector<int>> runInWorkers(size_t count, int parallel,
                                             const std::function<int(size_t)>& run,
                                             const std::function<void(size_t, PieceEnd&)>& ended,
                                             const WorkerPlan& plan = {});

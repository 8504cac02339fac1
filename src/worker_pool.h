// Pieces of work run in a few worker processes instead of a process each: the accounts of a run
// of several. A worker takes one piece after another, so that a thousand accounts cost a few
// forks rather than a thousand (forking a process and tearing it down again cost several times
// what a count of a small mailbox costs the client). A piece that started a process of its own
// (a filter, a password command) may have left something running: its worker ends with it and
// what is left in the worker's process group is killed, as when every piece had a process of its
// own. So does a worker that a piece crashed: the pieces after it go to a new one.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The exit status of a piece that could not be started, or whose worker was killed (by a signal
// or a crash) while it ran: the run as a whole then says that something went wrong.
constexpr int kPieceFailed = 255;

// What one piece left: what it printed on standard output and on standard error, each kept as
// CapturedOutput keeps a run's output, and its exit status.
struct PieceEnd {
    std::string output;
    std::string errors;
    int status = kPieceFailed;
    int startError = 0; // the errno that kept its worker from starting; then nothing ran
};

// Runs the pieces 0 to count - 1, `run(i)` in a worker process for each (it returns the piece's
// exit status, 0 to 254), in up to `parallel` workers at once, each worker the leader of a
// process group of its own. In this process, `ended(i, end)` is called for each piece in order,
// as soon as it and every piece before it have ended. SIGINT, SIGTERM and SIGHUP are passed on to
// the workers; after one, no further piece starts, the running ones end by it, what the pieces
// that were started left is still handed to `ended`, and nullopt is returned once the signal has
// been raised again, with this program's handling of it as it was before the call (which, unless
// the signal is ignored, ends the program as that signal says). Otherwise returns the pieces'
// exit statuses. What the pieces print is untrusted.
std::optional<std::vector<int>> runInWorkers(size_t count, int parallel,
                                             const std::function<int(size_t)>& run,
                                             const std::function<void(size_t, PieceEnd&)>& ended);

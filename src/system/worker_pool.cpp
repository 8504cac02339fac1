#include "system/worker_pool.h"

#include "system/captured_run.h"
#include "system/descriptor.h"
#include "system/signal_forwarding.h"
#include "system/subprocess.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// What goes over a worker's channel (a SOCK_SEQPACKET pair, so each message comes whole or not
// at all): to the worker, the number of the piece to run next and after it the piece's secret (the
// bytes of what plan.handOver gave, none without it); back, the exit status of the piece it ran.
// The channel's end from this side (shutdown for writing) tells a waiting worker that no piece
// will come; the worker's end, when it exits, tells this side that no status will.
using PieceNumber = std::uint64_t;
using PieceStatus = std::int32_t;

// The exit status of a worker that ends waiting, without a piece: were it taken for a piece's
// (it never is), it would say that the piece failed.
constexpr int kWorkerIdle = kPieceFailed;

// Waits for the next piece on `channel`: its number and its secret, received straight into a
// Secret so that no other buffer holds them. Nullopt when this side has said that none will come,
// or sent what no piece is.
std::optional<size_t> receivePiece(const Descriptor& channel, size_t count, Secret& secret) {
    ssize_t size;
    do { // the message's size, without taking it
        size = recv(channel.get(), nullptr, 0, MSG_PEEK | MSG_TRUNC);
    } while (size < 0 && errno == EINTR);
    const auto length = static_cast<size_t>(size);
    if (size < static_cast<ssize_t>(sizeof(PieceNumber)) ||
        length > sizeof(PieceNumber) + kMaxHandedSecret)
        return std::nullopt;
    Secret message;
    message.resize(length);
    ssize_t got;
    do {
        got = recv(channel.get(), message.data(), length, 0);
    } while (got < 0 && errno == EINTR);
    if (got != size)
        return std::nullopt;
    PieceNumber number = 0;
    std::memcpy(&number, message.data(), sizeof number);
    if (number >= count)
        return std::nullopt;
    secret.assign(message.view().substr(sizeof number));
    return static_cast<size_t>(number);
}

// The worker's life: wipes what it must not hold (`forget`), then runs every piece it is given,
// until it is told that none will come or a piece started a process. The pieces' output goes out
// before each status, so that this side holds it whole when the status comes.
int serve(size_t count, const Descriptor& channel,
          const std::function<int(size_t, const Secret&)>& run,
          const std::function<void()>& forget) {
    if (forget)
        forget();
    for (;;) {
        Secret secret;
        const std::optional<size_t> piece = receivePiece(channel, count, secret);
        if (!piece)
            return kWorkerIdle;
        const unsigned long startedBefore = processesStarted();
        const int status = run(*piece, secret);
        secret.clear();
        std::fflush(stdout);
        std::fflush(stderr);
        // What the piece started (a filter's background job) may still run: the worker ends with
        // the piece, its status is the piece's, and what is left in its group is killed.
        if (processesStarted() != startedBefore)
            return status;
        const PieceStatus said = status;
        if (send(channel.get(), &said, sizeof said, MSG_NOSIGNAL) != sizeof said)
            return status;
    }
}

using Clock = std::chrono::steady_clock;

// What a piece has left so far, and where it stands.
struct PieceState {
    CapturedOutput output, errors;
    int startError = 0; // the errno that kept its worker from starting; then nothing ran
    std::optional<int> status;
    bool started = false; // handed to a worker (or tried)
    bool skipped = false; // never to start: an ending signal came first
    bool late = false;    // never started: the plan's `until` came first
    bool stopped = false; // its worker was sent SIGTERM at the plan's `stopAt`
    bool crashed = false; // its worker ended by a signal this side did not send, or failed
    int signal = 0;       // the signal that ended its worker while it ran
    Clock::time_point began, ended;

    void finish(int with) {
        status = with;
        ended = Clock::now();
    }
};

// One worker process, the leader of a process group of its own (the pieces' filters are in it
// too), with its channel and the two pipes of its standard output and error.
// A worker let go while it runs is sent SIGTERM, and what it leaves in its group is killed once it
// has ended.
struct Worker {
    Descriptor channel, output, errors;
    std::optional<size_t> piece; // the piece it runs; none: it waits for one
    bool released = false;       // told that no piece will come
    bool ended = false;          // waited for, and what it left killed
    Subprocess process;          // last, so that it is ended before its descriptors close
};

using Workers = std::vector<std::unique_ptr<Worker>>;

// A new pipe whose read end, made non-blocking, is `readEnd`: what a worker has written is taken
// without waiting for the rest, and a pipe held open by what a piece left running never stalls
// us. Returns the write end, or nothing.
std::optional<Descriptor> openOutputPipe(Descriptor& readEnd) {
    std::optional<PipeEnds> pipe = openPipe();
    if (!pipe)
        return std::nullopt;
    readEnd = std::move(pipe->read);
    if (!setNonBlocking(readEnd))
        return std::nullopt;
    return std::move(pipe->write);
}

// Everything a run of pieces works from.
struct Pool {
    size_t count;
    int parallel;
    const std::function<int(size_t, const Secret&)>& run;
    const WorkerPlan& plan;
    const SignalForwarding& signals;
    std::vector<PieceState> pieces;
    std::list<size_t> waiting; // the pieces not yet handed out, in their order
    Workers workers;
    bool stopSent = false; // the workers running at plan.stopAt were sent SIGTERM
};

// Starts `worker`, which waits for its first piece. In the worker, the descriptors of this side
// (its own channel's end and every other worker's) are closed, so that it sees its channel end
// when this process does. Returns 0, or the errno that kept it from starting.
int startWorker(Pool& pool, Worker& worker) {
    std::optional<Descriptor> output = openOutputPipe(worker.output);
    std::optional<Descriptor> errors = output ? openOutputPipe(worker.errors) : std::nullopt;
    int ends[2];
    if (!errors || socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        return errno;
    worker.channel.reset(ends[0]);
    const Descriptor workerEnd(ends[1]);
    StartOptions options;
    options.output = output->get();
    options.errors = errors->get();
    // Its own group, so that what a piece leaves running can be killed with it when it has ended.
    options.ownGroup = true;
    options.endSignal = SIGTERM;
    options.setupFailedStatus = kPieceFailed;
    return worker.process.fork(options, [&] {
        pool.signals.undoInChild();
        for (std::unique_ptr<Worker>& other : pool.workers)
            for (Descriptor* end : {&other->channel, &other->output, &other->errors})
                end->reset();
        for (Descriptor* end :
             {&worker.channel, &worker.output, &worker.errors, &*output, &*errors})
            end->reset(); // standard output and error are the pipes' write ends now
        return serve(pool.count, workerEnd, pool.run, pool.plan.forget);
    });
}

// Gives `piece` and its secret to a worker that waits for one. Returns 0, EMSGSIZE for a secret
// beyond kMaxHandedSecret (the piece cannot start), or another errno when the worker is gone.
int give(Pool& pool, Worker& worker, size_t piece) {
    Secret message;
    const PieceNumber number = piece;
    message.assign({reinterpret_cast<const char*>(&number), sizeof number});
    if (pool.plan.handOver) {
        const Secret secret = pool.plan.handOver(piece);
        if (secret.size() > kMaxHandedSecret)
            return EMSGSIZE;
        message.append(secret.view());
    }
    if (send(worker.channel.get(), message.data(), message.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(message.size()))
        return errno != 0 && errno != EMSGSIZE ? errno : EPIPE;
    worker.piece = piece;
    return 0;
}

// Tells a waiting worker that no piece will come: it exits.
void release(Worker& worker) {
    if (worker.channel.isOpen())
        shutdown(worker.channel.get(), SHUT_WR);
    worker.released = true;
}

// The most of one read of a worker's output: one page per wake-up of the wait, so that a worker
// that writes without pause does not keep the others waiting.
constexpr size_t kWorkerReadPiece = 4096;

// Reads what `pipe` holds into `text`, at most `most` bytes; closes the pipe at its end. Output
// that comes while the worker runs no piece (nothing of ours writes then) is dropped.
void take(Descriptor& pipe, size_t most, CapturedOutput* text) {
    readPipe(pipe, most, [&](std::string_view piece) {
        if (text != nullptr)
            text->append(piece);
    });
}

// Reads the bytes `pipe` holds at this moment into `text`, and closes it. Only those: a process
// that escaped the worker's group (a password command's background job) may go on writing for
// ever, and the piece must still end.
void takeWhatIsThere(Descriptor& pipe, CapturedOutput* text) {
    int there = 0;
    if (pipe.isOpen() && ioctl(pipe.get(), FIONREAD, &there) == 0 && there > 0)
        take(pipe, static_cast<size_t>(there), text);
    pipe.reset();
}

// Takes a worker's word that its piece has ended, when it has sent one: the piece's output is then
// read whole (the worker wrote it before the word) and its status kept, and the worker waits for
// the next piece. At the channel's end the worker is ending, and is collected when it has.
void takeStatus(Worker& worker, std::vector<PieceState>& pieces) {
    if (!worker.channel.isOpen() || !worker.piece)
        return;
    PieceStatus status = 0;
    const ssize_t got = recv(worker.channel.get(), &status, sizeof status, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
        worker.channel.reset();
    if (got != sizeof status)
        return;
    PieceState& piece = pieces[*worker.piece];
    take(worker.output, SIZE_MAX, &piece.output);
    take(worker.errors, SIZE_MAX, &piece.errors);
    piece.finish(status >= 0 && status < kPieceFailed ? status : kPieceFailed);
    worker.piece.reset();
}

// Collects `worker` when its process has ended: what it left running in its group is killed, and
// a piece it was running ends with its status (kPieceFailed when a signal ended it) and what it
// and its group wrote until then. Its pipes are closed without waiting for their end (a process
// the piece left behind may hold them for as long as it likes).
void collectIfEnded(Worker& worker, std::vector<PieceState>& pieces) {
    // The ended worker stays a zombie until reaped, so that its number, which is its group's,
    // cannot go to another process before the group has been killed.
    if (!worker.process.hasEnded())
        return;
    takeStatus(worker, pieces); // a word sent before it ended
    worker.process.signal(SIGKILL);
    const ExitStatus status = worker.process.reap();
    PieceState* piece = worker.piece ? &pieces[*worker.piece] : nullptr;
    takeWhatIsThere(worker.output, piece != nullptr ? &piece->output : nullptr);
    takeWhatIsThere(worker.errors, piece != nullptr ? &piece->errors : nullptr);
    if (piece != nullptr) {
        const bool killed = status.how == ExitStatus::How::Killed;
        piece->finish(status.how == ExitStatus::How::Exited ? status.number : kPieceFailed);
        piece->signal = killed ? status.number : 0;
        // Ended by what this side sent it (an ending signal passed on, or the stop at
        // plan.stopAt), the piece did not crash; a worker that exits with kPieceFailed (a piece
        // that threw) did.
        const bool sentByUs =
            piece->stopped || (killed && status.number == SignalForwarding::endingSignal());
        piece->crashed = !sentByUs && (killed || status.how == ExitStatus::How::Unknown ||
                                       status.number == kPieceFailed);
    }
    worker.piece.reset();
    worker.channel.reset();
    worker.ended = true;
}

// How long the wait may last: until the plan's next moment (its `until` while pieces wait, its
// `stopAt` while pieces run), or for ever (nullopt).
std::optional<timespec> waitLimit(const Pool& pool) {
    int milliseconds = -1;
    const auto sooner = [&](const Deadline& deadline) {
        const int left = deadline.remainingMilliseconds();
        if (left >= 0 && (milliseconds < 0 || left < milliseconds))
            milliseconds = left;
    };
    if (!pool.waiting.empty())
        sooner(pool.plan.until);
    if (!pool.stopSent && std::any_of(pool.workers.begin(), pool.workers.end(),
                                      [](const auto& worker) { return worker->piece.has_value(); }))
        sooner(pool.plan.stopAt);
    if (milliseconds < 0)
        return std::nullopt;
    constexpr int kPerSecond = 1000, kNanosecondsPerMillisecond = 1000000;
    return timespec{milliseconds / kPerSecond,
                    static_cast<long>(milliseconds % kPerSecond) * kNanosecondsPerMillisecond};
}

// Waits for the workers: reads what they wrote and the statuses they sent, and collects those
// whose processes have ended, or until the plan's next moment. An ending signal that arrives
// meanwhile is passed on to every worker still running.
void await(Pool& pool) {
    std::vector<pollfd> fds;
    struct Source {
        Worker* worker;
        Descriptor* pipe; // null: the channel
        CapturedOutput* text;
    };
    std::vector<Source> sources;
    for (std::unique_ptr<Worker>& worker : pool.workers) {
        PieceState* piece = worker->piece ? &pool.pieces[*worker->piece] : nullptr;
        for (auto [pipe, text] : {std::pair{&worker->output, piece ? &piece->output : nullptr},
                                  {&worker->errors, piece ? &piece->errors : nullptr}})
            if (pipe->isOpen()) {
                fds.push_back({pipe->get(), POLLIN, 0});
                sources.push_back({worker.get(), pipe, text});
            }
        if (worker->piece && worker->channel.isOpen()) {
            fds.push_back({worker->channel.get(), POLLIN, 0});
            sources.push_back({worker.get(), nullptr, nullptr});
        }
    }
    // SIGCHLD ends the wait when a worker ends, whether or not its pipes have.
    const std::optional<timespec> limit = waitLimit(pool);
    if (ppoll(fds.data(), fds.size(), limit ? &*limit : nullptr, pool.signals.waitMask()) > 0)
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0)
                continue;
            if (sources[i].pipe != nullptr)
                take(*sources[i].pipe, kWorkerReadPiece, sources[i].text);
            else
                takeStatus(*sources[i].worker, pool.pieces);
        }
    if (const int signal = SignalForwarding::endingSignal(); signal != 0)
        for (const std::unique_ptr<Worker>& worker : pool.workers)
            worker->process.signalChild(signal);
    // SIGCHLD is blocked outside ppoll: one for a worker that ends from here on ends the next
    // wait at once and sets the note again.
    if (!SignalForwarding::takeChildEnded())
        return;
    for (std::unique_ptr<Worker>& worker : pool.workers)
        collectIfEnded(*worker, pool.pieces);
    std::erase_if(pool.workers,
                  [](const std::unique_ptr<Worker>& worker) { return worker->ended; });
}

// The first waiting piece that may start now: none of the pieces running shares its key.
std::optional<std::list<size_t>::iterator> nextReady(Pool& pool) {
    const std::vector<std::string>& keys = pool.plan.exclusive;
    if (keys.empty())
        return pool.waiting.empty() ? std::nullopt : std::optional(pool.waiting.begin());
    std::set<std::string_view> busy;
    for (const std::unique_ptr<Worker>& worker : pool.workers)
        if (worker->piece && !keys[*worker->piece].empty())
            busy.insert(keys[*worker->piece]);
    for (auto piece = pool.waiting.begin(); piece != pool.waiting.end(); ++piece)
        if (!busy.contains(keys[*piece]))
            return piece;
    return std::nullopt;
}

// Hands the waiting piece at `ready` to `worker`. False when the worker is gone (it did not take
// the piece, which still waits) and `failIfGone` is false; otherwise the piece is no longer
// waiting: it runs, or, when it could not be given, it ended failed with the errno that kept it.
bool handTo(Pool& pool, Worker& worker, std::list<size_t>::iterator ready, bool failIfGone) {
    const size_t piece = *ready;
    const int error = give(pool, worker, piece);
    if (error != 0 && error != EMSGSIZE && !failIfGone)
        return false;
    pool.waiting.erase(ready);
    PieceState& state = pool.pieces[piece];
    state.started = true;
    state.began = Clock::now();
    if (error != 0) {
        state.startError = error;
        state.finish(kPieceFailed);
    }
    return true;
}

// Hands out the waiting pieces that may start: first to the workers that wait for one, then to new
// workers while fewer than `parallel` run. A worker that cannot take its piece is let go; a new
// one that cannot fails it, so that a worker that dies at once never has pieces handed round.
void handOut(Pool& pool) {
    for (std::unique_ptr<Worker>& worker : pool.workers) {
        if (worker->piece || worker->released)
            continue;
        const auto ready = nextReady(pool);
        if (!ready)
            return;
        handTo(pool, *worker, *ready, false);
        if (!worker->piece)
            release(*worker); // it is ending; collected when it has
    }
    while (std::ssize(pool.workers) < pool.parallel) {
        const auto ready = nextReady(pool);
        if (!ready)
            return;
        auto worker = std::make_unique<Worker>();
        if (const int error = startWorker(pool, *worker); error != 0) {
            PieceState& state = pool.pieces[**ready];
            pool.waiting.erase(*ready);
            state.started = true;
            state.began = Clock::now();
            state.startError = error;
            state.finish(kPieceFailed);
            continue;
        }
        handTo(pool, *worker, *ready, true);
        if (!worker->piece)
            release(*worker);
        pool.workers.push_back(std::move(worker));
    }
}

// What the plan's moments and an ending signal mean for the pieces not yet ended: after a signal,
// those waiting never start; after `until`, they end as late; at `stopAt`, the workers still
// running a piece are sent SIGTERM.
void keepTime(Pool& pool) {
    if (SignalForwarding::endingSignal() != 0 || pool.plan.until.hasPassed()) {
        for (const size_t piece : pool.waiting) {
            PieceState& state = pool.pieces[piece];
            if (SignalForwarding::endingSignal() != 0) {
                state.skipped = true;
            } else {
                state.late = true;
                state.finish(kPieceFailed);
            }
        }
        pool.waiting.clear();
    }
    if (!pool.stopSent && pool.plan.stopAt.hasPassed()) {
        pool.stopSent = true;
        for (const std::unique_ptr<Worker>& worker : pool.workers)
            if (worker->piece) {
                pool.pieces[*worker->piece].stopped = true;
                worker->process.signal(SIGTERM);
            }
    }
}

} // namespace

std::optional<std::vector<int>> runInWorkers(size_t count, int parallel,
                                             const std::function<int(size_t, const Secret&)>& run,
                                             const std::function<void(size_t, PieceEnd&)>& ended,
                                             const WorkerPlan& plan) {
    const SignalForwarding signals;
    Pool pool{count, parallel, run, plan, signals, std::vector<PieceState>(count), {}, {}};
    for (size_t piece = 0; piece < count; ++piece)
        pool.waiting.push_back(piece);
    std::vector<int> statuses(count, kPieceFailed);
    size_t handed = 0;
    for (;;) {
        keepTime(pool);
        handOut(pool);
        if (pool.waiting.empty())
            for (std::unique_ptr<Worker>& worker : pool.workers)
                if (!worker->piece && !worker->released)
                    release(*worker);
        for (; handed < count && (pool.pieces[handed].status || pool.pieces[handed].skipped);
             ++handed) {
            PieceState& piece = pool.pieces[handed];
            if (piece.skipped)
                continue;
            PieceEnd end{piece.output.text(), piece.errors.text(), *piece.status, piece.startError};
            end.signal = piece.signal;
            end.crashed = piece.crashed;
            end.stopped = piece.stopped;
            end.late = piece.late;
            if (piece.started)
                end.seconds = std::chrono::duration<double>(piece.ended - piece.began).count();
            ended(handed, end);
            statuses[handed] = end.status;
        }
        if (handed == count && pool.workers.empty())
            break;
        await(pool);
    }
    if (SignalForwarding::endingSignal() != 0)
        return std::nullopt; // raised again as `signals` goes
    return statuses;
}

std::optional<std::vector<int>> runInWorkers(size_t count, int parallel,
                                             const std::function<int(size_t)>& run,
                                             const std::function<void(size_t, PieceEnd&)>& ended,
                                             const WorkerPlan& plan) {
    return runInWorkers(
        count, parallel, [&](size_t piece, const Secret&) { return run(piece); }, ended, plan);
}

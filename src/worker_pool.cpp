#include "worker_pool.h"

#include "captured_run.h"
#include "descriptor.h"
#include "subprocess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <memory>
#include <utility>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The signals that end a run of several pieces. Each is passed on to every worker, so that
// `kill` of a cron job stops its mailboxes too instead of leaving them to run on unseen (a
// terminal's Ctrl-C reaches the whole process group anyway, and a second one does no harm).
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The last ending signal that arrived; 0: none. A signal handler can only leave a note.
volatile sig_atomic_t endingSignal = 0;

extern "C" void noteEndingSignal(int signal) {
    endingSignal = signal;
}

// Set when SIGCHLD came: some worker may have ended. It interrupts the wait for output (ppoll), so
// that a worker that has ended is collected even while what it left running holds its pipes
// open, and spares a look at every worker after each wake-up that was only output.
volatile sig_atomic_t childEnded = 0;

extern "C" void noteChildEnded(int) {
    childEnded = 1;
}

// While it lives, the ending signals and SIGCHLD are blocked except inside waitMask() (ppoll takes
// them there, so none slips in between a check and the wait) and only noted. A signal the program
// was started with ignored (nohup's SIGHUP) stays ignored. Undone when it goes: what was there
// before is put back, and a noted signal is raised again, so that the run ends as that signal says
// (128 + its number to the shell) once the workers have been waited for and the pieces' output
// handed on.
class SignalForwarding {
  public:
    SignalForwarding() {
        endingSignal = 0;
        childEnded = 0;
        sigset_t block;
        sigemptyset(&block);
        for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
            struct sigaction noting = {};
            noting.sa_handler = noteEndingSignal;
            sigemptyset(&noting.sa_mask);
            sigaction(kEndingSignals[i], nullptr, &before_[i]);
            if (before_[i].sa_handler == SIG_IGN)
                continue;
            sigaction(kEndingSignals[i], &noting, nullptr);
            sigaddset(&block, kEndingSignals[i]);
        }
        struct sigaction noteEnd = {};
        noteEnd.sa_handler = noteChildEnded;
        noteEnd.sa_flags = SA_NOCLDSTOP;
        sigemptyset(&noteEnd.sa_mask);
        sigaction(SIGCHLD, &noteEnd, &childBefore_);
        sigaddset(&block, SIGCHLD);
        sigprocmask(SIG_BLOCK, &block, &maskBefore_);
        waitMask_ = maskBefore_;
        for (int signal : kEndingSignals)
            sigdelset(&waitMask_, signal);
        sigdelset(&waitMask_, SIGCHLD);
    }
    ~SignalForwarding() {
        undoInChild();
        if (const int signal = endingSignal; signal != 0)
            raise(signal);
    }
    SignalForwarding(const SignalForwarding&) = delete;
    SignalForwarding& operator=(const SignalForwarding&) = delete;

    // The mask to wait under: the ending signals let through.
    const sigset_t* waitMask() const { return &waitMask_; }

    // In a worker just forked: the signals as the program found them, so that a piece ends at a
    // signal the way a single run does (nothing sent after it, so nothing deleted).
    void undoInChild() const {
        for (size_t i = 0; i < std::size(kEndingSignals); ++i)
            sigaction(kEndingSignals[i], &before_[i], nullptr);
        sigaction(SIGCHLD, &childBefore_, nullptr);
        sigprocmask(SIG_SETMASK, &maskBefore_, nullptr);
    }

  private:
    struct sigaction before_[std::size(kEndingSignals)] = {};
    struct sigaction childBefore_ = {};
    sigset_t maskBefore_ = {};
    sigset_t waitMask_ = {};
};

// The two words of a worker's channel (a SOCK_SEQPACKET pair, so each comes whole or not at all):
// the number of the piece to run next, to the worker; the exit status of the piece it ran, back.
// The channel's end from this side (shutdown for writing) tells a waiting worker that no piece
// will come; the worker's end, when it exits, tells this side that no status will.
using PieceNumber = std::uint64_t;
using PieceStatus = std::int32_t;

// The exit status of a worker that ends waiting, without a piece: were it taken for a piece's
// (it never is), it would say that the piece failed.
constexpr int kWorkerIdle = kPieceFailed;

// The worker's life: runs `first`, then every piece it is given, until it is told that none will
// come or a piece started a process. The pieces' output goes out before each status, so that this
// side holds it whole when the status comes.
int serve(size_t first, size_t count, const Descriptor& channel,
          const std::function<int(size_t)>& run) {
    size_t piece = first;
    for (;;) {
        const unsigned long startedBefore = processesStarted();
        const int status = run(piece);
        std::fflush(stdout);
        std::fflush(stderr);
        // What the piece started (a filter's background job) may still run: the worker ends with
        // the piece, its status is the piece's, and what is left in its group is killed.
        if (processesStarted() != startedBefore)
            return status;
        const PieceStatus said = status;
        if (send(channel.get(), &said, sizeof said, MSG_NOSIGNAL) != sizeof said)
            return status;
        PieceNumber next = 0;
        ssize_t got;
        do {
            got = recv(channel.get(), &next, sizeof next, 0);
        } while (got < 0 && errno == EINTR);
        if (got != sizeof next || next >= count)
            return kWorkerIdle;
        piece = static_cast<size_t>(next);
    }
}

// What a piece has left so far.
struct PieceState {
    CapturedOutput output, errors;
    int startError = 0; // the errno that kept its worker from starting; then nothing ran
    std::optional<int> status;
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

// Starts `worker` on `piece`. In the worker, the descriptors of this side (its own channel's end
// and every other worker's) are closed, so that it sees its channel end when this process does.
// Returns 0, or the errno that kept it from starting.
int startWorker(size_t piece, size_t count, const std::function<int(size_t)>& run,
                const SignalForwarding& signals, Workers& workers, Worker& worker) {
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
    const int error = worker.process.fork(options, [&] {
        signals.undoInChild();
        for (std::unique_ptr<Worker>& other : workers)
            for (Descriptor* end : {&other->channel, &other->output, &other->errors})
                end->reset();
        for (Descriptor* end :
             {&worker.channel, &worker.output, &worker.errors, &*output, &*errors})
            end->reset(); // standard output and error are the pipes' write ends now
        return serve(piece, count, workerEnd, run);
    });
    if (error == 0)
        worker.piece = piece;
    return error;
}

// Gives `piece` to a worker that waits for one. False when the worker is gone.
bool give(Worker& worker, size_t piece) {
    const PieceNumber number = piece;
    if (send(worker.channel.get(), &number, sizeof number, MSG_NOSIGNAL) != sizeof number)
        return false;
    worker.piece = piece;
    return true;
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
    piece.status = status >= 0 && status < kPieceFailed ? status : kPieceFailed;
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
    if (piece != nullptr)
        piece->status = status.how == ExitStatus::How::Exited ? status.number : kPieceFailed;
    worker.piece.reset();
    worker.channel.reset();
    worker.ended = true;
}

// Waits for the workers: reads what they wrote and the statuses they sent, and collects those
// whose processes have ended. An ending signal that arrives meanwhile is passed on to every
// worker still running.
void await(Workers& workers, std::vector<PieceState>& pieces, const SignalForwarding& signals) {
    std::vector<pollfd> fds;
    struct Source {
        Worker* worker;
        Descriptor* pipe; // null: the channel
        CapturedOutput* text;
    };
    std::vector<Source> sources;
    for (std::unique_ptr<Worker>& worker : workers) {
        PieceState* piece = worker->piece ? &pieces[*worker->piece] : nullptr;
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
    if (ppoll(fds.data(), fds.size(), nullptr, signals.waitMask()) > 0)
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0)
                continue;
            if (sources[i].pipe != nullptr)
                take(*sources[i].pipe, kWorkerReadPiece, sources[i].text);
            else
                takeStatus(*sources[i].worker, pieces);
        }
    if (const int signal = endingSignal; signal != 0)
        for (const std::unique_ptr<Worker>& worker : workers)
            worker->process.signalChild(signal);
    // SIGCHLD is blocked outside ppoll: one for a worker that ends from here on ends the next
    // wait at once and sets the note again.
    if (childEnded == 0)
        return;
    childEnded = 0;
    for (std::unique_ptr<Worker>& worker : workers)
        collectIfEnded(*worker, pieces);
    std::erase_if(workers, [](const std::unique_ptr<Worker>& worker) { return worker->ended; });
}

// Hands pieces out from `next` on: first to the workers that wait for one, then to new workers
// while fewer than `parallel` run. Returns the first piece not handed out.
size_t handOut(size_t next, size_t count, int parallel, const std::function<int(size_t)>& run,
               const SignalForwarding& signals, Workers& workers, std::vector<PieceState>& pieces) {
    for (std::unique_ptr<Worker>& worker : workers)
        if (next < count && !worker->piece && !worker->released) {
            if (give(*worker, next))
                ++next;
            else
                release(*worker); // it is ending; collected when it has
        }
    while (next < count && std::ssize(workers) < parallel) {
        auto worker = std::make_unique<Worker>();
        if (const int error = startWorker(next, count, run, signals, workers, *worker);
            error != 0) {
            pieces[next].startError = error;
            pieces[next].status = kPieceFailed;
        } else {
            workers.push_back(std::move(worker));
        }
        ++next;
    }
    return next;
}

} // namespace

std::optional<std::vector<int>> runInWorkers(size_t count, int parallel,
                                             const std::function<int(size_t)>& run,
                                             const std::function<void(size_t, PieceEnd&)>& ended) {
    const SignalForwarding signals;
    std::vector<PieceState> pieces(count);
    std::vector<int> statuses(count, kPieceFailed);
    Workers workers;
    size_t started = 0, handed = 0;
    for (;;) {
        if (endingSignal == 0)
            started = handOut(started, count, parallel, run, signals, workers, pieces);
        if (started == count || endingSignal != 0)
            for (std::unique_ptr<Worker>& worker : workers)
                if (!worker->piece && !worker->released)
                    release(*worker);
        for (; handed < started && pieces[handed].status; ++handed) {
            PieceState& piece = pieces[handed];
            PieceEnd end{piece.output.text(), piece.errors.text(), *piece.status, piece.startError};
            ended(handed, end);
            statuses[handed] = end.status;
        }
        if (handed == started && workers.empty() && (started == count || endingSignal != 0))
            break;
        await(workers, pieces, signals);
    }
    if (endingSignal != 0)
        return std::nullopt; // raised again as `signals` goes
    return statuses;
}

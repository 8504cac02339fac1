// Longer than the other units: every way of walking a mailbox (one command at a time, pipelined,
// with parallel filters) is the one state machine here, so that each of them prints the same lines
// from the same place and ends the same way; split up, its parts would share most of its state.
#include "pipeline.h"

#include "filter.h"
#include "message_runs.h"
#include "reply.h"
#include "terminal.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace {

// What is outstanding in a pipelined walk is bounded by the bytes of the replies it expects, not
// by a count of commands: the replies not yet read wait in the socket buffers (ours, which Linux
// grows to 6 MiB by default for a reader that keeps up, and the server's, up to 4 MiB), and a
// server whose replies find no room there stops reading our commands until we catch up. A
// mebibyte keeps a 20 ms round trip full of heads at the speed a server serves them from an
// indexed mailbox (some 1,500 heads of 700 bytes, measured with bench/), and stays well inside
// what the buffers hold. Since the walk never blocks on a send (see queueLines), a reckoning that
// falls short costs the server some waiting, never a deadlock.
constexpr size_t kRepliesInFlightBytes = 1024 * 1024;
// A DELE's reply is one status line, some 30 bytes ("+OK Marked to be deleted."), reckoned here
// with room to spare.
constexpr size_t kDeleReplyReckoned = 64;
// A TOP's reply is reckoned at the mean of the replies read so far in this walk, and before the
// first one at a head with a few Received lines (a wrong guess costs the first round trip at
// most). A reckoning below the least would let a server of tiny replies fill the walk with
// commands for nothing.
constexpr size_t kTopReplyFirstGuess = 2048;
constexpr size_t kTopReplyLeast = 256;
// However small the replies, no more commands than this are outstanding: it bounds the walk's
// records (one per command, and one per message awaiting its DELE's reply) and the queue of
// commands not yet taken by the socket (some 12 bytes each). 2,048 DELEs in flight keep a 20 ms
// round trip busy at 100,000 deletions a second, more than any server expunges.
constexpr size_t kMaxCommandsInFlight = 2048;
// The walk tops up what is outstanding when there is room for this many more commands at least
// (fewer for large replies; or when nothing is outstanding): a few commands per send instead of
// one send per reply read.
constexpr size_t kRefillBatch = 16;

// Known stands for a message settled without asking the server (picked beforehand, or not): it
// waits its turn with the commands so that verdicts and DELEs stay in message order.
enum class Kind { Top, Dele, Known };

// A command sent whose reply has not been read yet. Replies come back in the order sent.
struct Command {
    Kind kind;
    int number;
    size_t reckoned; // the bytes of its reply counted against kRepliesInFlightBytes
};

// A message being judged or deleted. Its output lines wait in `log` until every message before
// it is settled, so that they come out in message order whatever runs in parallel.
struct Message {
    int number = 0;
    std::string log;
    std::optional<FilterProcess> filter; // running, its input closed, verdict not yet taken
    std::optional<FilterResult> verdict; // known once the filter was waited for
    bool awaitingDele = false;           // DELE sent, reply not yet read
    bool deleteAccepted = false;         // the server accepted its DELE
    std::optional<HeadFields> head;      // for an observer: the fields of its head, once read
};

// The command that deletes message `number`: one place for the walk and its undo alike.
std::string deleCommand(int number) {
    char command[32];
    std::snprintf(command, sizeof command, "DELE %d\r\n", number);
    return command;
}

// One per-message line ("deleting msg #%d" and the like), formatted once for every walk.
std::string formatLine(const char* format, int number, const char* text = "") {
    char line[96];
    std::snprintf(line, sizeof line, format, number, text);
    return line;
}

// How many DELEs are in flight in a row from `inFlight[from]` on: the single-line replies that come
// next, before a TOP's (a Known entry asks nothing and waits its turn among them).
size_t delesAhead(const std::deque<Command>& inFlight, size_t from) {
    size_t deles = 0;
    for (size_t i = from; i < inFlight.size() && inFlight[i].kind != Kind::Top; ++i)
        deles += inFlight[i].kind == Kind::Dele ? 1 : 0;
    return deles;
}

struct Walk {
    Walk(Connection& connection, const WalkPlan& walkPlan, FILE* stream)
        : conn(connection), plan(walkPlan), errStream(stream) {}

    Connection& conn;
    const WalkPlan& plan;
    FILE* errStream;
    // One command in flight and one filter at a time: each message is judged, and deleted, before
    // the next is asked about, and its lines are printed as they come about (nothing can come
    // before them). The filter is started before its TOP is sent, so that a filter that cannot
    // run costs the server no command; a filter that starts sees its head right away.
    const bool oneAtATime = !plan.pipelined && plan.jobs <= 1;

    std::deque<Command> inFlight;
    size_t repliesExpected = 0;  // the reckoned bytes of the replies to the commands in flight
    uint64_t topReplyBytes = 0;  // the bytes of the TOP replies read so far...
    uint64_t topRepliesRead = 0; // ... and their number: their mean reckons the next ones
    std::deque<Message> pending; // in message order, until settled and printed
    std::deque<int> toDelete;    // selected by their filter, DELE not yet sent
    MessageRuns::Cursor toAsk{*plan.messages}; // the messages not asked about yet
    int last = INT_MAX;        // the last message to judge: lowered when the filter cannot run
    int settled = 0;           // the last message whose lines were printed
    int running = 0;           // filters whose verdict has not been taken
    MessageRuns deleted;       // messages whose DELE the server accepted, in order
    bool refused = false;      // a DELE was refused: the walk ends
    bool filterNotRun = false; // the filter command could not be run: the walk ends at `last`
    std::array<char, kExchangeSize> reply{};
    // The DELE replies that arrived together, taken in one batch: only replies to the DELEs at the
    // front of what is in flight, so that none is held when a TOP's reply comes next.
    ReplyBatch replies;
    std::string outbox; // commands gathered for the next queueLines

    // Gathers a command for the next send; its reply is now awaited.
    void queue(Kind kind, int number, const std::string& command, size_t reckoned) {
        outbox += command;
        inFlight.push_back({kind, number, reckoned});
        repliesExpected += reckoned;
    }

    // The oldest command in flight, whose reply comes next, is done with.
    Command takeOldest() {
        const Command oldest = inFlight.front();
        inFlight.pop_front();
        repliesExpected -= oldest.reckoned;
        return oldest;
    }

    // A line of `message`'s: printed now in a walk one message at a time, otherwise held until
    // every message before it is settled.
    void say(Message& message, const std::string& line) {
        if (oneAtATime)
            std::fputs(line.c_str(), stdout);
        else
            message.log += line;
    }

    void queueDele(int number) {
        queue(Kind::Dele, number, deleCommand(number), kDeleReplyReckoned);
    }

    // Says at -v that `message` is (or in a dry run, would be) deleted.
    void sayDeleting(Message& message) {
        if (plan.verbose)
            say(message, formatLine("deleting msg #%d\n", message.number));
    }

    size_t topReckoned() const {
        if (topRepliesRead == 0)
            return kTopReplyFirstGuess;
        const uint64_t mean = topReplyBytes / topRepliesRead;
        return static_cast<size_t>(
            std::clamp<uint64_t>(mean, kTopReplyLeast, kRepliesInFlightBytes));
    }

    // Whether a command whose reply is reckoned at `reckoned` bytes may go out now. Without
    // pipelining only when nothing is in flight, since such a server may take one command at a
    // time only; with it, while the replies expected and the commands stay within their bounds.
    bool roomFor(size_t reckoned, size_t commands = 1) const {
        if (inFlight.empty())
            return true;
        return plan.pipelined && inFlight.size() + commands <= kMaxCommandsInFlight &&
               repliesExpected + reckoned * commands <= kRepliesInFlightBytes;
    }

    // Keeps commands outstanding: TOP for the messages ahead in a filtered walk, DELE in a plain
    // one. A selected message's DELE goes out first, at once when pipelining (its reply is small,
    // and the messages awaiting one are bounded by the TOPs before them). The rest is topped up
    // when there is room for kRefillBatch commands at least, in one send.
    bool topUp() {
        while (!toDelete.empty() && (plan.pipelined || inFlight.empty())) {
            queueDele(toDelete.front());
            toDelete.pop_front();
        }
        const bool filtered = plan.selection.filtered();
        const size_t reckoned = filtered ? topReckoned() : kDeleReplyReckoned;
        // Large replies refill fewer at a time, so that a refill never waits for the walk to run
        // dry.
        const size_t batch =
            std::clamp<size_t>(kRepliesInFlightBytes / reckoned / 4, 1, kRefillBatch);
        const bool refill = roomFor(reckoned, plan.pipelined ? batch : 1);
        while (refill && !refused && !filterNotRun && !toAsk.atEnd() && roomFor(reckoned)) {
            const int n = toAsk.next();
            if (filtered) {
                if (plan.selection.settledWithoutHead(n))
                    inFlight.push_back({Kind::Known, n, 0});
                else if (oneAtATime)
                    inFlight.push_back({Kind::Top, n, 0}); // sent by judgeAlone
                else
                    queue(Kind::Top, n, topCommand(n, plan.bodyLines), reckoned);
                continue;
            }
            Message& message = pending.emplace_back();
            message.number = n;
            message.verdict = FILTER_DELETE;
            message.awaitingDele = true;
            sayDeleting(message);
            queueDele(n);
        }
        const bool sent = outbox.empty() || queueLines(outbox, conn);
        outbox.clear();
        return sent;
    }

    // Relays one TOP reply (see relayTop) and learns its size, which reckons the TOPs to come.
    // An observer gets the head's fields of `message` through a tap on the way to `sink`.
    Relay relayCounted(HeadSink* sink, int verbose, std::string* echo, Message* message) {
        const uint64_t before = conn.bytesReceived;
        std::optional<HeadTap> tap;
        if (plan.observer != nullptr && sink != nullptr && message != nullptr)
            sink = &tap.emplace(*sink, message->head.emplace());
        const Relay relay = relayTop(conn, sink, verbose, echo);
        topReplyBytes += conn.bytesReceived - before;
        ++topRepliesRead;
        return relay;
    }

    // Prints the lines of every message at the front that needs nothing more.
    void printSettled() {
        while (!pending.empty() && pending.front().verdict && !pending.front().awaitingDele) {
            tellObserver(pending.front());
            std::fputs(pending.front().log.c_str(), stdout);
            settled = pending.front().number;
            pending.pop_front();
        }
        if (plan.progress != nullptr)
            plan.progress->update(settled, static_cast<long>(deleted.count()));
    }

    // Tells the observer, if any, that `message` is settled.
    void tellObserver(const Message& message) {
        if (plan.observer != nullptr)
            plan.observer->settled(message.number, message.verdict.value_or(FILTER_ERROR),
                                   message.deleteAccepted, message.head ? &*message.head : nullptr);
    }

    // Takes the progress line off the terminal before a line of its own is printed.
    void eraseProgress() {
        if (plan.progress != nullptr)
            plan.progress->erase();
    }

    void sayVerdict(Message& message, FilterResult verdict) {
        if (plan.verbose)
            say(message, formatLine("Filter result for msg %d: %s\n", message.number,
                                    filterResultNames[verdict]));
    }

    // Records a verdict and acts on it: a selected message is deleted (with deleteMessages), a
    // filter that could not run ends the walk.
    bool decide(Message& message, FilterResult verdict, const std::string& whyNotRun = {}) {
        message.verdict = verdict;
        sayVerdict(message, verdict);
        if (verdict == FILTER_NOT_RUN)
            stopAfter(message, whyNotRun);
        if (verdict == FILTER_DELETE) {
            if (plan.record != nullptr)
                plan.record->selected.add(message.number);
            sayDeleting(message);
            if (plan.deleteMessages) {
                message.awaitingDele = true;
                toDelete.push_back(message.number);
            }
        }
        printSettled();
        return true;
    }

    // The filter could not be run on `message`: the walk ends there, since it could not run on any
    // later message either.
    // Verdicts are taken in message order, so every DELE sent or waiting to be sent is for an
    // earlier message and stands; the messages after this one are dropped unjudged (their filters
    // are waited for) and the TOPs already asked for them are read and dropped.
    void stopAfter(const Message& message, const std::string& whyNotRun) {
        filterNotRun = true;
        last = message.number;
        while (!pending.empty() && pending.back().number > last) {
            if (pending.back().filter)
                --running;
            pending.pop_back();
        }
        printSettled();
        eraseProgress();
        reportFilterNotRun(errStream, *plan.selection.command, whyNotRun);
    }

    // Waits for the message's filter, lets it go and acts on its verdict; `fed` is false when
    // the filter did not get the whole head, which judges the message "error" unless the filter
    // could not be run at all.
    bool reap(Message& message, bool fed) {
        const FilterResult verdict = message.filter->wait();
        const std::string whyNotRun = message.filter->whyNotRun();
        message.filter.reset();
        return decide(message, fed || verdict == FILTER_NOT_RUN ? verdict : FILTER_ERROR,
                      whyNotRun);
    }

    // Waits for the oldest filter still running and acts on its verdict.
    bool takeNextVerdict() {
        for (Message& message : pending) {
            if (message.verdict)
                continue;
            --running;
            return reap(message, true);
        }
        return true;
    }

    // Settles message `n` without its head: selected when it was picked beforehand.
    bool settleKnown(int n) {
        Message& message = pending.emplace_back();
        message.number = n;
        return decide(message, plan.selection.isPicked(n) ? FILTER_DELETE : FILTER_KEEP);
    }

    // Judges the TOP reply of message `n` with the header rules, here and now.
    bool judgeByRules(Message& message) {
        RulesSink sink(*plan.selection.rules, conn.limits.runEnds);
        const Relay relay =
            relayCounted(&sink, plan.verbose, plan.verbose > 2 ? &message.log : nullptr, &message);
        if (sink.ranOutOfTime()) {
            giveUpAtRunEnd(conn); // the message stays unjudged, and so kept
            return false;
        }
        if (relay == Relay::Lost)
            return false;
        return decideByRules(message, relay, sink);
    }

    // Relays the TOP reply of message `n` into a filter of its own, which then runs on while
    // the walk goes on; or, for header rules, judges it at once. The reply to a TOP asked for
    // beyond the end of the walk is only read.
    //
    // At a verbosity above 2 the command and the whole reply are echoed as they come, not held
    // in the message's log: heads of any size may be in flight for every message of the window,
    // and holding them until their message is settled would make the walk's memory grow with
    // them. The per-message lines (verdicts, deletions) still come out in message order; the
    // echo of a head may come out ahead of the verdicts on messages before it.
    bool judge(int n) {
        if (n > last)
            return relayCounted(nullptr, 0, nullptr, nullptr) != Relay::Lost;
        Message& message = pending.emplace_back();
        message.number = n;
        if (oneAtATime)
            return judgeAlone(message);
        if (plan.verbose > 2)
            std::fputs(sentLine(n).c_str(), stdout);
        else if (plan.verbose > 1)
            message.log += sentLine(n);
        if (plan.selection.rules != nullptr)
            return judgeByRules(message);
        std::fflush(stdout); // the filter shares standard output: our lines go first
        message.filter.emplace(*plan.selection.command, conn.limits.runEnds);
        FilterProcess* filter = message.filter->started() ? &*message.filter : nullptr;
        const Relay relay = relayCounted(filter, plan.verbose, nullptr, &message);
        if (relay == Relay::Lost)
            return false;
        if (relay != Relay::Complete)
            return reap(message, false);
        message.filter->closeInput();
        ++running;
        return true;
    }

    // The connection broke off during the head of `message`: the verdict reached on what came is
    // said, and the walk ends there (nothing is deleted without a QUIT to follow).
    bool lostAfter(Message& message, FilterResult verdict) {
        sayVerdict(message, verdict);
        return false;
    }

    // Says at -vv which TOP was sent; the reply follows at -vvv.
    void saySent(int n) const {
        if (plan.verbose > 1)
            std::fputs(sentLine(n).c_str(), stdout);
    }

    // The -vv line that names the TOP sent for message `n`.
    std::string sentLine(int n) const { return "Sent command: " + topCommand(n, plan.bodyLines); }

    // Judges `message` with nothing else in flight and no filter running, and takes the verdict at
    // once, so that the message's DELE goes out before the next message's TOP.
    bool judgeAlone(Message& message) {
        return plan.selection.rules != nullptr ? checkRules(message) : checkFilter(message);
    }

    // Judges `message` by the header rules: sends its TOP and hands the reply to them.
    bool checkRules(Message& message) {
        const int n = message.number;
        putLine(topCommand(n, plan.bodyLines), conn); // a failed send: no reply either
        saySent(n);
        RulesSink sink(*plan.selection.rules, conn.limits.runEnds);
        const Relay relay = relayCounted(&sink, plan.verbose, nullptr, &message);
        if (sink.ranOutOfTime()) {
            giveUpAtRunEnd(conn); // the message stays unjudged, and so kept
            return lostAfter(message, FILTER_KEEP);
        }
        if (relay == Relay::Lost)
            return lostAfter(message, sink.verdict());
        return decideByRules(message, relay, sink);
    }

    // Takes the header rules' verdict on a relayed head (a refused TOP: "error", and kept). At -v
    // a message the age rule could not date says why before its verdict.
    bool decideByRules(Message& message, Relay relay, RulesSink& sink) {
        if (relay != Relay::Complete)
            return decide(message, FILTER_ERROR);
        const FilterResult verdict = sink.verdict();
        if (plan.verbose && verdict == FILTER_KEEP)
            if (const std::string why = sink.whyNoAge(); !why.empty())
                say(message, "msg #" + std::to_string(message.number) +
                                 " is not selected by age: " + why + "\n");
        return decide(message, verdict);
    }

    // Judges `message` by the filter command: starts it, then sends the TOP, so that it sees the
    // head as it comes (and a filter that cannot run costs no TOP), relays the reply into its
    // standard input and reads the verdict from how it ends.
    bool checkFilter(Message& message) {
        const int n = message.number;
        std::fflush(stdout); // the filter shares standard output: our lines go first
        message.filter.emplace(*plan.selection.command, conn.limits.runEnds);
        // No TOP is sent for a filter that cannot run.
        if (!message.filter->started())
            return reap(message, false);
        putLine(topCommand(n, plan.bodyLines), conn); // a failed send: no reply either
        saySent(n);
        const Relay relay = relayCounted(&*message.filter, plan.verbose, nullptr, &message);
        if (relay == Relay::Lost) {
            const FilterResult verdict = message.filter->wait();
            message.filter.reset();
            return lostAfter(message, verdict);
        }
        return reap(message, relay == Relay::Complete);
    }

    // Reads the reply to DELE `n`, which belongs to the oldest unsettled message: verdicts are
    // taken and DELEs sent in message order.
    bool readDeleReply(int n) {
        const size_t awaited = replies.holding() ? 1 : 1 + delesAhead(inFlight, 0);
        if (replies.next(reply, conn, awaited) == nullptr || pending.empty() ||
            pending.front().number != n)
            return false;
        Message& message = pending.front();
        message.awaitingDele = false;
        if (reply[0] == '+') {
            message.deleteAccepted = true;
            deleted.add(n);
            printSettled();
            return true;
        }
        eraseProgress();
        tellObserver(message);
        std::fputs(message.log.c_str(), stdout);
        std::printf("Error deleting msg #%d: %s", n, shownText(stdout, reply.data()).c_str());
        pending.clear();
        refused = true;
        return true;
    }

    // One step of the walk: a reply read, a verdict taken, or a message settled by its size. The
    // last asks the server nothing, so the run's end is checked here too, as a wait checks it.
    bool step() {
        if (runTimeIsUp(conn) || !topUp())
            return false;
        if (inFlight.empty())
            return takeNextVerdict();
        if (inFlight.front().kind == Kind::Top && running >= plan.jobs)
            return takeNextVerdict(); // make room before starting another filter
        const Command head = takeOldest();
        switch (head.kind) {
        case Kind::Top:
            return judge(head.number);
        case Kind::Dele:
            return readDeleReply(head.number);
        case Kind::Known:
            return settleKnown(head.number);
        }
        return false;
    }

    bool done() const {
        return refused || ((filterNotRun || toAsk.atEnd()) && inFlight.empty() && pending.empty());
    }
};

// Reads and drops the replies to the commands still in flight after a refusal. Returns whether
// any DELE was among them, or nullopt when the connection broke off.
std::optional<bool> drainInFlight(Walk& walk) {
    bool deleSent = false;
    for (size_t i = 0; i < walk.inFlight.size(); ++i) {
        const Command& command = walk.inFlight[i];
        if (command.kind == Kind::Known)
            continue;
        if (command.kind == Kind::Top) {
            if (relayTop(walk.conn, nullptr, 0, nullptr) == Relay::Lost)
                return std::nullopt;
            continue;
        }
        deleSent = true;
        const size_t awaited = walk.replies.holding() ? 1 : delesAhead(walk.inFlight, i);
        if (walk.replies.next(walk.reply, walk.conn, awaited) == nullptr)
            return std::nullopt;
    }
    walk.inFlight.clear();
    return deleSent;
}

// The refused DELE left messages after it marked for deletion: RSET clears every mark, then the
// deletions the sequential walk would have made are sent again.
WalkEnd undoLaterDeletions(Walk& walk) {
    std::array<char, kExchangeSize>& reply = walk.reply;
    if (!putLine("RSET\r\n", walk.conn) || getReply(reply, walk.conn) == nullptr)
        return WalkEnd::ConnectionLost;
    if (reply[0] != '+') {
        std::fprintf(walk.errStream,
                     "The server refused RSET: %sClosing without QUIT, so nothing is deleted\n",
                     shownText(walk.errStream, reply.data()).c_str());
        return WalkEnd::UndoFailed;
    }
    // The deletions of an earlier walk of the session go first: RSET took them back too.
    MessageRuns replayed;
    if (walk.plan.deletedBefore != nullptr)
        replayed = *walk.plan.deletedBefore;
    for (MessageRuns::Cursor mine(walk.deleted); !mine.atEnd();)
        replayed.add(mine.next());
    // Two readers of the same numbers: one for the DELEs sent, one for the replies read. Only a
    // pipelined walk leaves later DELEs in flight, so the replay is pipelined, bounded as the
    // walk's DELEs are (and one at a time should another walk ever get here).
    MessageRuns::Cursor toSend(replayed), toAnswer(replayed);
    const size_t most = walk.plan.pipelined ? kMaxCommandsInFlight : 1;
    size_t inFlight = 0;
    std::string commands;
    while (!toAnswer.atEnd()) {
        for (; !toSend.atEnd() && inFlight < most; ++inFlight)
            commands += deleCommand(toSend.next());
        if (!commands.empty() && !queueLines(commands, walk.conn))
            return WalkEnd::ConnectionLost;
        commands.clear();
        if (walk.replies.next(reply, walk.conn, inFlight) == nullptr)
            return WalkEnd::ConnectionLost;
        const int number = toAnswer.next();
        --inFlight;
        if (reply[0] != '+') {
            std::fprintf(walk.errStream,
                         "The server refused to delete msg #%d again: %sClosing without QUIT, so "
                         "nothing is deleted\n",
                         number, shownText(walk.errStream, reply.data()).c_str());
            return WalkEnd::UndoFailed;
        }
    }
    return WalkEnd::Finished;
}

} // namespace

WalkEnd runWalk(Connection& conn, const WalkPlan& plan, FILE* errStream) {
    Walk walk(conn, plan, errStream);
    while (!walk.done()) {
        if (!walk.step()) {
            walk.eraseProgress();
            return WalkEnd::ConnectionLost;
        }
    }
    walk.eraseProgress();
    if (plan.record != nullptr) {
        plan.record->deleted = walk.deleted;
        plan.record->deleteRefused = walk.refused;
    }
    if (!walk.refused)
        return walk.filterNotRun ? WalkEnd::FilterNotRun : WalkEnd::Finished;

    const auto laterDeleSent = drainInFlight(walk);
    walk.pending.clear(); // waits for any filter still running; their verdicts no longer count
    walk.toDelete.clear();
    if (!laterDeleSent)
        return WalkEnd::ConnectionLost;
    return *laterDeleSent ? undoLaterDeletions(walk) : WalkEnd::Finished;
}

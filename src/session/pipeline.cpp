// The walk's state machine: every way of walking a mailbox (one command at a time, pipelined,
// with parallel filters) is the one loop here, so that each of them prints the same lines from the
// same place and ends the same way. What it counts (walk_window), the lines it holds in message
// order (walk_messages) and the undo after a refused DELE (walk_undo) are units of their own.
#include "session/pipeline.h"

#include "base/message_runs.h"
#include "judge/filter.h"
#include "session/reply.h"
#include "session/walk_messages.h"
#include "session/walk_undo.h"
#include "session/walk_window.h"

#include <array>
#include <climits>
#include <cstdint>
#include <deque>
#include <optional>

namespace {

// One per-message line ("deleting msg #%d" and the like), formatted once for every walk.
std::string formatLine(const char* format, int number, const char* text = "") {
    char line[96];
    std::snprintf(line, sizeof line, format, number, text);
    return line;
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

    WalkWindow inFlight{plan.pipelined};
    WalkMessages messages{plan.out, oneAtATime, plan.progress, plan.observer};
    std::deque<int> toDelete;                  // selected by their filter, DELE not yet sent
    MessageRuns::Cursor toAsk{*plan.messages}; // the messages not asked about yet
    int last = INT_MAX;        // the last message to judge: lowered when the filter cannot run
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
        inFlight.push(kind, number, reckoned);
    }

    void queueDele(int number) {
        queue(Kind::Dele, number, deleCommand(number), kDeleReplyReckoned);
    }

    // Says at -v that `message` is (or in a dry run, would be) deleted.
    void sayDeleting(Message& message) {
        if (plan.verbose)
            messages.say(message, formatLine("deleting msg #%d\n", message.number));
    }

    // Our lines come out before a filter starts: it writes to the process's standard output,
    // which the walk's output may be, or share a pipe with.
    void flushOutput() {
        std::fflush(plan.out);
        std::fflush(stdout);
    }

    // Keeps commands outstanding: TOP for the messages ahead in a filtered walk, DELE in a plain
    // one. A selected message's DELE goes out first, at once when pipelining (its reply is small,
    // and the messages awaiting one are bounded by the TOPs before them). The rest is topped up
    // when there is room for a refill batch at least, in one send.
    bool topUp() {
        while (!toDelete.empty() && (plan.pipelined || inFlight.empty())) {
            queueDele(toDelete.front());
            toDelete.pop_front();
        }
        const bool filtered = plan.selection.filtered();
        const size_t reckoned = filtered ? inFlight.topReckoned() : kDeleReplyReckoned;
        const bool refill = inFlight.roomFor(reckoned, inFlight.refillBatch(reckoned));
        while (refill && !refused && !filterNotRun && !toAsk.atEnd() &&
               inFlight.roomFor(reckoned)) {
            const int n = toAsk.next();
            if (filtered) {
                if (plan.selection.settledWithoutHead(n))
                    inFlight.push(Kind::Known, n, 0);
                else if (oneAtATime)
                    inFlight.push(Kind::Top, n, 0); // sent by checkFilter
                else
                    queue(Kind::Top, n, topCommand(n, plan.bodyLines), reckoned);
                continue;
            }
            Message& message = messages.add(n);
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
        const Relay relay = relayTop(conn, sink, verbose, echo, plan.out);
        inFlight.countTopReply(conn.bytesReceived - before);
        return relay;
    }

    void printSettled() { messages.printSettled(static_cast<long>(deleted.count())); }

    void sayVerdict(Message& message, FilterResult verdict) {
        if (plan.verbose)
            messages.say(message, formatLine("Filter result for msg %d: %s\n", message.number,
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
        running -= messages.dropAfter(last);
        printSettled();
        messages.eraseProgress();
        flushOutput(); // what was said before comes first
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
        Message* message = messages.firstUnjudged();
        if (message == nullptr)
            return true;
        --running;
        return reap(*message, true);
    }

    // Settles message `n` without its head: selected when it was picked beforehand.
    bool settleKnown(int n) {
        Message& message = messages.add(n);
        return decide(message, plan.selection.isPicked(n) ? FILTER_DELETE : FILTER_KEEP);
    }

    // The TOP of message `n` comes next. Beyond the end of the walk its reply is only read.
    bool judge(int n) {
        if (n > last)
            return relayCounted(nullptr, 0, nullptr, nullptr) != Relay::Lost;
        Message& message = messages.add(n);
        return oneAtATime ? checkFilter(message) : judgeHead(message, false);
    }

    // Judges `message` with nothing else in flight and no filter running, and takes the verdict at
    // once, so that the message's DELE goes out before the next message's TOP.
    bool checkFilter(Message& message) { return judgeHead(message, true); }

    // Judges the head of `message` with the selection's judge: the header rules here and now, or
    // the filter command, which is relayed the reply on its standard input and whose verdict is
    // read from how it ends. `alone`: nothing else is in flight and its TOP is sent here, after the
    // filter has started, so that the filter sees the head as it comes (and one that cannot run
    // costs no TOP), and the verdict is taken at once. Otherwise the TOP went out with the window,
    // and a filter fed the whole head runs on while the walk goes on.
    //
    // At a verbosity above 2 the command and a filter's whole reply are echoed as they come, not
    // held in the message's log: heads of any size may be in flight for every message of the
    // window, and holding them until their message is settled would make the walk's memory grow
    // with them. The per-message lines (verdicts, deletions) still come out in message order; the
    // echo of a head may come out ahead of the verdicts on messages before it. The rules judge
    // the head at once, so their echo waits with the message's lines.
    bool judgeHead(Message& message, bool alone) {
        if (!alone)
            saySent(message);
        std::optional<RulesSink> rules;
        HeadSink* sink = nullptr;
        if (plan.selection.rules != nullptr) {
            sink = &rules.emplace(*plan.selection.rules, conn.limits.runEnds);
        } else {
            flushOutput(); // the filter shares standard output: our lines go first
            message.filter.emplace(*plan.selection.command, conn.limits.runEnds);
            if (message.filter->started())
                sink = &*message.filter;
            else if (alone)
                return reap(message, false); // no TOP is sent for a filter that cannot run
        }
        if (alone) {
            putLine(topCommand(message.number, plan.bodyLines), conn); // a failed send: no reply
            saySent(message);
        }
        const Relay relay =
            relayCounted(sink, plan.verbose, rules && !alone ? &message.log : nullptr, &message);
        if (rules)
            return takeRulesVerdict(message, relay, *rules);
        if (relay == Relay::Lost) { // the filter is waited for now, as the walk's end would
            const FilterResult verdict = message.filter->wait();
            message.filter.reset();
            return lostAfter(message, verdict);
        }
        if (alone || relay != Relay::Complete)
            return reap(message, relay == Relay::Complete);
        message.filter->closeInput();
        ++running;
        return true;
    }

    // Takes the header rules' verdict on a relayed head (a refused TOP: "error", and kept). At -v
    // a message the age rule could not date says why before its verdict.
    bool takeRulesVerdict(Message& message, Relay relay, RulesSink& sink) {
        if (sink.ranOutOfTime()) {
            giveUpAtRunEnd(conn); // the message stays unjudged, and so kept
            return lostAfter(message, FILTER_KEEP);
        }
        if (relay == Relay::Lost)
            return lostAfter(message, sink.verdict());
        if (relay != Relay::Complete)
            return decide(message, FILTER_ERROR);
        const FilterResult verdict = sink.verdict();
        if (plan.verbose && verdict == FILTER_KEEP)
            if (const std::string why = sink.whyNoAge(); !why.empty())
                messages.say(message, "msg #" + std::to_string(message.number) +
                                          " is not selected by age: " + why + "\n");
        return decide(message, verdict);
    }

    // The connection broke off during the head of `message`: the verdict reached on what came is
    // said (held lines are dropped with the walk), and the walk ends there (nothing is deleted
    // without a QUIT to follow).
    bool lostAfter(Message& message, FilterResult verdict) {
        sayVerdict(message, verdict);
        return false;
    }

    // Says at -vv which TOP was sent for `message`; the reply follows at -vvv, where the line is
    // printed at once with the echo that follows it.
    void saySent(Message& message) {
        const std::string line = "Sent command: " + topCommand(message.number, plan.bodyLines);
        if (plan.verbose > 2)
            std::fputs(line.c_str(), plan.out);
        else if (plan.verbose > 1)
            messages.say(message, line);
    }

    // Reads the reply to DELE `n`, which belongs to the oldest unsettled message: verdicts are
    // taken and DELEs sent in message order.
    bool readDeleReply(int n) {
        const size_t awaited = replies.holding() ? 1 : 1 + inFlight.delesAhead(0);
        Message* message = messages.oldest();
        if (replies.next(reply, conn, awaited) == nullptr || message == nullptr ||
            message->number != n)
            return false;
        message->awaitingDele = false;
        if (reply[0] == '+') {
            message->deleteAccepted = true;
            deleted.add(n);
            printSettled();
            return true;
        }
        messages.printRefused(reply.data());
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
        const Command head = inFlight.takeOldest();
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
        return refused || ((filterNotRun || toAsk.atEnd()) && inFlight.empty() && messages.empty());
    }
};

} // namespace

WalkEnd runWalk(Connection& conn, const WalkPlan& plan, FILE* errStream) {
    Walk walk(conn, plan, errStream);
    while (!walk.done()) {
        if (!walk.step()) {
            walk.messages.eraseProgress();
            return WalkEnd::ConnectionLost;
        }
    }
    walk.messages.eraseProgress();
    if (plan.record != nullptr) {
        plan.record->deleted = walk.deleted;
        plan.record->deleteRefused = walk.refused;
    }
    if (!walk.refused)
        return walk.filterNotRun ? WalkEnd::FilterNotRun : WalkEnd::Finished;

    const auto laterDeleSent = drainInFlight(conn, walk.inFlight, walk.replies, walk.reply);
    walk.messages.clear(); // waits for any filter still running; their verdicts no longer count
    walk.toDelete.clear();
    if (!laterDeleSent)
        return WalkEnd::ConnectionLost;
    const UndoPlan undo{plan.deletedBefore, &walk.deleted, plan.pipelined};
    return *laterDeleSent ? undoLaterDeletions(conn, walk.replies, walk.reply, undo, errStream)
                          : WalkEnd::Finished;
}

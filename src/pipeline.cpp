#include "pipeline.h"

#include "filter.h"
#include "message_runs.h"
#include "reply.h"
#include "terminal.h"

#include <algorithm>
#include <array>
#include <deque>
#include <optional>
#include <vector>

namespace {

// How many commands refill the window at once (see topUp).
constexpr size_t kRefillBatch = 10;

// Known stands for a message settled without asking the server (by its LIST size): it waits its
// turn with the commands so that verdicts and DELEs stay in message order.
enum class Kind { Top, Dele, Known };

// A command sent whose reply has not been read yet. Replies come back in the order sent.
struct Command {
    Kind kind;
    int number;
};

// A message being judged or deleted. Its output lines wait in `log` until every message before
// it is settled, so that they come out in message order whatever runs in parallel.
struct Message {
    int number = 0;
    std::string log;
    std::optional<FilterProcess> filter; // running, its input closed, verdict not yet taken
    std::optional<FilterResult> verdict; // known once the filter was waited for
    bool awaitingDele = false;           // DELE sent, reply not yet read
};

void appendf(std::string& log, const char* format, int number, const char* text = "") {
    char line[96];
    std::snprintf(line, sizeof line, format, number, text);
    log += line;
}

struct Walk {
    Walk(Connection& connection, const WalkPlan& walkPlan, FILE* stream)
        : conn(connection), plan(walkPlan), errStream(stream) {}

    Connection& conn;
    const WalkPlan& plan;
    FILE* errStream;

    std::deque<Command> inFlight;
    std::deque<Message> pending; // in message order, until settled and printed
    std::deque<int> toDelete;    // selected by their filter, DELE not yet sent
    int last = plan.last;        // the last message to judge: lowered when the filter cannot run
    int nextToAsk = 1;
    int settled = 0;           // the last message whose lines were printed
    int running = 0;           // filters whose verdict has not been taken
    MessageRuns deleted;       // messages whose DELE the server accepted, in order
    bool refused = false;      // a DELE was refused: the walk ends
    bool filterNotRun = false; // the filter command could not be run: the walk ends at `last`
    std::array<char, kExchangeSize> reply{};
    std::string outbox; // commands queued for the next send
    // Queues a command for the next send; its reply is now awaited.
    void queue(Kind kind, int number, const std::string& command) {
        outbox += command;
        inFlight.push_back({kind, number});
    }

    void queueDele(int number) {
        char command[32];
        std::snprintf(command, sizeof command, "DELE %d\r\n", number);
        queue(Kind::Dele, number, command);
    }

    // Keeps the window full: TOP for the messages ahead in a filtered walk, DELE in a plain one.
    // A selected message's DELE goes out first, at once when pipelining; without pipelining only
    // when nothing else is in flight, since such a server may take one command at a time only.
    // The window is refilled kRefillBatch commands at a time, in one send: far fewer system calls
    // and packets, with the window never below plan.window - kRefillBatch deep.
    bool topUp() {
        while (!toDelete.empty() && (plan.window > 1 || inFlight.empty())) {
            queueDele(toDelete.front());
            toDelete.pop_front();
        }
        const size_t batch = std::min(kRefillBatch, plan.window);
        const bool refill = inFlight.empty() || inFlight.size() + batch <= plan.window;
        while (refill && !refused && nextToAsk <= last && inFlight.size() < plan.window) {
            const int n = nextToAsk++;
            if (plan.selection.filtered()) {
                if (plan.selection.settledWithoutHead(n))
                    inFlight.push_back({Kind::Known, n});
                else
                    queue(Kind::Top, n, topCommand(n, plan.bodyLines));
                continue;
            }
            Message& message = pending.emplace_back();
            message.number = n;
            message.verdict = FILTER_DELETE;
            message.awaitingDele = true;
            if (plan.verbose)
                appendf(message.log, "deleting msg #%d\n", n);
            queueDele(n);
        }
        const bool sent = outbox.empty() || putLine(outbox, conn);
        outbox.clear();
        return sent;
    }

    // Prints the lines of every message at the front that needs nothing more.
    void printSettled() {
        while (!pending.empty() && pending.front().verdict && !pending.front().awaitingDele) {
            std::fputs(pending.front().log.c_str(), stdout);
            settled = pending.front().number;
            pending.pop_front();
        }
        if (plan.progress != nullptr)
            plan.progress->update(settled, static_cast<long>(deleted.count()));
    }

    // Takes the progress line off the terminal before a line of its own is printed.
    void eraseProgress() {
        if (plan.progress != nullptr)
            plan.progress->erase();
    }

    // Records a verdict and acts on it as the sequential walk does.
    bool decide(Message& message, FilterResult verdict, const std::string& whyNotRun = {}) {
        message.verdict = verdict;
        if (plan.verbose)
            appendf(message.log, "Filter result for msg %d: %s\n", message.number,
                    filterResultNames[verdict]);
        if (verdict == FILTER_NOT_RUN)
            stopAfter(message, whyNotRun);
        if (verdict == FILTER_DELETE) {
            if (plan.verbose)
                appendf(message.log, "deleting msg #%d\n", message.number);
            if (plan.deleteMessages) {
                message.awaitingDele = true;
                toDelete.push_back(message.number);
            }
        }
        printSettled();
        return true;
    }

    // The filter could not be run on `message`: the walk ends there, as the sequential walk does.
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

    // Settles message `n` by its size alone.
    bool settleKnown(int n) {
        Message& message = pending.emplace_back();
        message.number = n;
        return decide(message, plan.selection.isLarge(n) ? FILTER_DELETE : FILTER_KEEP);
    }

    // Judges the TOP reply of message `n` with the header rules, here and now.
    bool judgeByRules(Message& message) {
        RulesSink sink(*plan.selection.rules);
        const Relay relay =
            relayTop(conn, &sink, plan.verbose, plan.verbose > 2 ? &message.log : nullptr);
        if (relay == Relay::Lost)
            return false;
        return decide(message, relay == Relay::Complete ? sink.verdict() : FILTER_ERROR);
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
            return relayTop(conn, nullptr, 0, nullptr) != Relay::Lost;
        Message& message = pending.emplace_back();
        message.number = n;
        if (plan.verbose > 2)
            std::printf("Sent command: %s", topCommand(n, plan.bodyLines).c_str());
        else if (plan.verbose > 1)
            message.log += "Sent command: " + topCommand(n, plan.bodyLines);
        if (plan.selection.rules != nullptr)
            return judgeByRules(message);
        std::fflush(stdout); // the filter shares standard output: our lines go first
        message.filter.emplace(*plan.selection.command);
        FilterProcess* filter = message.filter->started() ? &*message.filter : nullptr;
        const Relay relay = relayTop(conn, filter, plan.verbose, nullptr);
        if (relay == Relay::Lost)
            return false;
        if (relay != Relay::Complete)
            return reap(message, false);
        message.filter->closeInput();
        ++running;
        return true;
    }

    // Reads the reply to DELE `n`, which belongs to the oldest unsettled message: verdicts are
    // taken and DELEs sent in message order.
    bool readDeleReply(int n) {
        if (getReply(reply, conn) == nullptr || pending.empty() || pending.front().number != n)
            return false;
        Message& message = pending.front();
        message.awaitingDele = false;
        if (reply[0] == '+') {
            deleted.add(n);
            printSettled();
            return true;
        }
        eraseProgress();
        std::fputs(message.log.c_str(), stdout);
        std::printf("Error deleting msg #%d: %s", n, shownText(stdout, reply.data()).c_str());
        pending.clear();
        refused = true;
        return true;
    }

    bool step() {
        if (!topUp())
            return false;
        if (inFlight.empty())
            return takeNextVerdict();
        const Command head = inFlight.front();
        if (head.kind == Kind::Top && running >= plan.jobs)
            return takeNextVerdict(); // make room before starting another filter
        inFlight.pop_front();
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
        return refused || (nextToAsk > last && inFlight.empty() && pending.empty());
    }
};

// Reads and drops the replies to the commands still in flight after a refusal. Returns whether
// any DELE was among them, or nullopt when the connection broke off.
std::optional<bool> drainInFlight(Walk& walk) {
    bool deleSent = false;
    for (const Command& command : walk.inFlight) {
        if (command.kind == Kind::Known)
            continue;
        if (command.kind == Kind::Top) {
            if (relayTop(walk.conn, nullptr, 0, nullptr) == Relay::Lost)
                return std::nullopt;
            continue;
        }
        deleSent = true;
        if (getReply(walk.reply, walk.conn) == nullptr)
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
    // Two readers of the same numbers: one for the DELEs sent, one for the replies read.
    MessageRuns::Cursor toSend(walk.deleted), toAnswer(walk.deleted);
    size_t inFlight = 0;
    while (!toAnswer.atEnd()) {
        while (!toSend.atEnd() && inFlight < walk.plan.window) {
            char command[32];
            std::snprintf(command, sizeof command, "DELE %d\r\n", toSend.next());
            if (!putLine(command, walk.conn))
                return WalkEnd::ConnectionLost;
            ++inFlight;
        }
        if (getReply(reply, walk.conn) == nullptr)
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
    if (!walk.refused)
        return walk.filterNotRun ? WalkEnd::FilterNotRun : WalkEnd::Finished;

    const auto laterDeleSent = drainInFlight(walk);
    walk.pending.clear(); // waits for any filter still running; their verdicts no longer count
    walk.toDelete.clear();
    if (!laterDeleSent)
        return WalkEnd::ConnectionLost;
    return *laterDeleSent ? undoLaterDeletions(walk) : WalkEnd::Finished;
}

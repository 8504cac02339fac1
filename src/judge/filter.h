// Message judges: the relay of one TOP reply (RFC 1939) off the session's connection into a judge,
// an outside filter command's standard input (filter_process) or the header rules (match), and
// how a walk chooses the messages to delete (Selection). The walk (pipeline) sends the TOPs and
// takes the verdicts: a filter's exit status 0 deletes, anything else keeps.
#pragma once

#include "base/deadline.h"
#include "base/message_runs.h"
#include "judge/filter_process.h" // FilterProcess, FilterResult, HeadSink, which the relay feeds
#include "judge/match.h"
#include "judge/shell_words.h" // shellCommandLine, plainWords, for the units that run a filter
#include "net/connection.h"

#include <cstdio>
#include <string>

// The line buffer of the relay and its read limit: two below the buffer's size. A longer line of
// the reply reaches the filter in pieces of at most respLen bytes. RFC 5322, section 2.1.1, caps a
// line at 998 characters, but mail breaks the rule (unwrapped HTML, unfolded headers); a buffer
// just under the 64 KiB a Linux pipe holds takes such lines whole and hands many short ones over
// in a single read.
constexpr int kResponseSize = 65000;
constexpr int respLen = kResponseSize - 2;

// How the relay of one TOP reply ended.
enum class Relay {
    Complete,    // the whole reply, up to its terminating line, reached the filter
    Refused,     // the status line was negative; POP3 sends nothing after it
    WriteFailed, // the filter could not be fed (not: stopped reading); the rest was read and
                 // dropped
    Lost,        // the connection broke off; it has been closed
};

// Reads one TOP reply from `conn` and writes it, status line first, to `sink` (a filter, header
// rules; nullptr: the reply is only drained), byte for byte and NULs included, leaving out the
// terminating line. A line longer than respLen arrives in pieces; only a whole line ".\r\n" ends
// the reply. A negative status line is read to its end, however long. At a verbosity above 2 every
// piece received is echoed as "Received response: %s", shown as for `out` and appended to `echo`
// or, when it is null, printed to `out`. The reply is untrusted.
Relay relayTop(Connection& conn, HeadSink* sink, int verbose, std::string* echo,
               FILE* out = stdout);

// The command that asks for message `msgNo`'s head and `bodyLines` lines of its body.
std::string topCommand(int msgNo, int bodyLines);

// Says on `errStream`, once for the whole walk, that the filter command could not be run and that
// the walk ends without judging or deleting anything more.
void reportFilterNotRun(FILE* errStream, const std::string& filterCmd, const std::string& why);

// Header rules (--match) judging a relayed TOP reply inside the program: the status line is
// skipped, the rest goes to a HeadJudge, which stops judging at `runEnds` (--max-time).
class RulesSink final : public HeadSink {
  public:
    explicit RulesSink(const HeadRules& rules, Deadline runEnds = {});
    // Takes the bytes; false once the run's time ran out while judging them.
    bool write(const char* data, size_t size) override;
    // FILTER_DELETE when a rule matched a line of what was written, FILTER_KEEP otherwise (also
    // when the run's time ran out first).
    FilterResult verdict() { return judge_.finish() ? FILTER_DELETE : FILTER_KEEP; }
    // Whether the run's time ran out before the head was judged: the run ends, see
    // giveUpAtRunEnd.
    bool ranOutOfTime() const { return judge_.ranOutOfTime(); }
    // After verdict(): why the age rule could not date the message (see HeadJudge::whyNoAge).
    std::string whyNoAge() const { return judge_.whyNoAge(); }

  private:
    HeadJudge judge_;
    bool statusLineRead_ = false;
};

// How a filtered walk chooses the messages to delete. Any of the three may be given; -e is never
// given with the other two.
struct Selection {
    const std::string* command = nullptr; // -e: an outside command judges each head
    const HeadRules* rules = nullptr; // --match, --older-than: rules judge each head, in-process
    // The messages selected without a look at their head, added in ascending order: by their LIST
    // size (--larger-than), their first-seen age, to bring the mailbox under --keep-under, or
    // every message a --keep-newest guard leaves.
    const MessageRuns* picked = nullptr;

    bool filtered() const { return command != nullptr || rules != nullptr || picked != nullptr; }
    bool isPicked(int msgNo) const;
    // True when message `msgNo` is settled without a TOP: picked, or kept because nothing that
    // reads heads is given.
    bool settledWithoutHead(int msgNo) const {
        return isPicked(msgNo) || (command == nullptr && rules == nullptr);
    }
};

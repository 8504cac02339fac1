// The window of a walk: the commands sent whose replies have not been read yet, and the reckoning
// of whether there is room for more. What is outstanding in a pipelined walk (RFC 2449,
// PIPELINING) is bounded by the bytes of the replies it expects and by a count of commands;
// without pipelining one command at a time is in flight. No socket here: the walk sends and reads,
// the window only counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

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

// The command that deletes message `number`: one place for the walk and its undo alike.
std::string deleCommand(int number);

// The commands in flight, oldest first, and what their replies are reckoned at.
class WalkWindow {
  public:
    // `pipelined`: the server takes pipelined commands; otherwise one command at a time.
    explicit WalkWindow(bool pipelined) : pipelined_(pipelined) {}

    // A command has gone out (or, for Known, taken its place in line): its reply, reckoned at
    // `reckoned` bytes (0 for Known), is now awaited.
    void push(Kind kind, int number, size_t reckoned);
    // The oldest command, whose reply comes next, is done with. Not on an empty window.
    Command takeOldest();
    // Forgets every command in flight, once their replies have been read.
    void clear();

    bool empty() const { return commands_.empty(); }
    size_t size() const { return commands_.size(); }
    const Command& operator[](size_t i) const { return commands_[i]; }
    const Command& front() const { return commands_.front(); }

    // Learns the size of a TOP reply read, which reckons the TOPs to come.
    void countTopReply(uint64_t bytes);
    // What the next TOP's reply is reckoned at: kTopReplyFirstGuess before any was read, then the
    // mean of those read, clamped between kTopReplyLeast and kRepliesInFlightBytes.
    size_t topReckoned() const;
    // Whether `commands` commands whose replies are reckoned at `reckoned` bytes each may go out
    // now. Without pipelining only when nothing is in flight, since such a server may take one
    // command at a time only; with it, while the replies expected and the commands stay within
    // kRepliesInFlightBytes and kMaxCommandsInFlight.
    bool roomFor(size_t reckoned, size_t commands = 1) const;
    // How many commands whose replies are reckoned at `reckoned` bytes (more than 0) must fit
    // before the walk tops up: kRefillBatch, fewer for large replies (down to 1), so that a
    // refill never waits for the walk to run dry. One without pipelining.
    size_t refillBatch(size_t reckoned) const;
    // How many DELEs are in flight in a row from the `from`th command on: the single-line replies
    // that come next, before a TOP's (a Known entry asks nothing and waits its turn among them).
    size_t delesAhead(size_t from) const;

  private:
    bool pipelined_;
    std::deque<Command> commands_;
    size_t repliesExpected_ = 0;  // the reckoned bytes of the replies to the commands in flight
    uint64_t topReplyBytes_ = 0;  // the bytes of the TOP replies read so far...
    uint64_t topRepliesRead_ = 0; // ... and their number: their mean reckons the next ones
};

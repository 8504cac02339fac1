// A piece of the program run in a child process whose standard output is a pipe to this one, so
// that what it prints can be shown after a line that says how it ended. The CGI result page runs
// the session this way.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// What a run prints is kept up to kCapturedHead bytes; beyond that the first kCapturedHead and
// the last kCapturedTail bytes, with a line saying how many were left out between them. A verbose
// deletion of a large mailbox prints a line per message: the page stays readable and the memory
// bounded, and the end of the output, where a refusal shows, is kept.
constexpr size_t kCapturedHead = 32768;
constexpr size_t kCapturedTail = 8192;

// Output kept as said above: the head whole, then the tail, what lies between counted.
class CapturedOutput {
  public:
    // Adds bytes read from the child. `data` is untrusted.
    void append(std::string_view data);
    // The kept output, with a line saying how much was left out between head and tail.
    std::string text();

  private:
    void trimTail();
    std::string head_, tail_;
    size_t omitted_ = 0;
};

struct CapturedRun {
    std::optional<int> exitStatus; // what `body` returned; nothing when it did not end normally
    std::string output;            // what it printed on standard output, bounded as above
};

// Runs `body` in a child process with standard output into a pipe, reads the pipe to its end and
// waits for the child. The child flushes standard output and ends with `body`'s value, which must
// lie from 0 to 254. Standard output is flushed before the child starts, so nothing buffered goes
// out twice.
CapturedRun runInChild(const std::function<int()>& body);

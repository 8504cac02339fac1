// A piece of the program run in a child process whose standard output is a pipe to this one, so
// that what it prints can be shown after a line that says how it ended. The CGI result page runs
// the session this way.
#pragma once

#include <cstddef>
#include <functional>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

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

// The same, with a record beside the output: `record.size()` bytes of memory shared with the
// child, zeroed, that `body` is given to fill in. They are copied to `record` only when the child
// ended normally; otherwise `record` is left as it was, whatever the child had written. A record
// that cannot be had makes a run that did not end normally.
CapturedRun runInChild(const std::function<int(std::span<std::byte> shared)>& body,
                       std::span<std::byte> record);

// A structured record of plain data, such as the counts of a run, that the child fills in and the
// parent reads once the child has ended: `record` gets it only when the child ended normally.
template <typename Record>
requires std::is_trivially_copyable_v<Record> && std::is_default_constructible_v<Record>
    CapturedRun runInChild(const std::function<int(Record&)>& body, std::optional<Record>& record) {
    Record kept{};
    const CapturedRun run = runInChild(
        [&](std::span<std::byte> shared) {
            // Memory of its own, page-aligned: the child's record lives there.
            return body(*::new (static_cast<void*>(shared.data())) Record{});
        },
        std::as_writable_bytes(std::span(&kept, 1)));
    if (run.exitStatus)
        record = kept;
    return run;
}

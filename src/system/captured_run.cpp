/*
 * Runs a callable in a forked child whose standard output goes into a pipe, drains that pipe in
 * the parent through CapturedOutput, and only then reaps the child. CapturedOutput keeps the first
 * kCapturedHead bytes whole and a tail that is trimmed back to kCapturedTail, counting what it
 * drops. An anonymous shared mapping the size of the record lets the child fill it in; the parent
 * copies it out only after a normal exit whose status is not kChildFailed.
 */
#include "system/captured_run.h"

#include "system/descriptor.h"
#include "system/subprocess.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include <sys/mman.h>

namespace {

// The exit status of a child that could not run the session at all.
constexpr int kChildFailed = 255;

// Memory shared with the children this process forks (anonymous, MAP_SHARED), unmapped when the
// value goes.
class SharedMemory {
  public:
    explicit SharedMemory(size_t size) : size_(size) {
        if (size_ == 0)
            return;
        void* mapped =
            mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (mapped != MAP_FAILED)
            data_ = static_cast<std::byte*>(mapped); // zeroed by the kernel
    }
    ~SharedMemory() {
        if (data_ != nullptr)
            munmap(data_, size_);
    }
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    // A zero size needs no mapping, so it counts as success with a null pointer and an empty span.
    bool ok() const { return size_ == 0 || data_ != nullptr; }
    std::span<std::byte> bytes() const { return {data_, data_ == nullptr ? 0 : size_}; }

  private:
    size_t size_;
    std::byte* data_ = nullptr;
};

} // namespace

void CapturedOutput::append(std::string_view data) {
    // Example: with 32760 bytes already in the head and 20 arriving, toHead is 8 and the other 12
    // go to the tail; once the head is full, toHead is 0.
    const size_t toHead = std::min(data.size(), kCapturedHead - head_.size());
    head_.append(data.substr(0, toHead));
    tail_.append(data.substr(toHead));
    if (tail_.size() > 2 * kCapturedTail) // trimmed now and then, not at every read
        trimTail();
}

std::string CapturedOutput::text() {
    trimTail();
    if (omitted_ == 0)
        return head_ + tail_;
    return head_ + "\n[... " + std::to_string(omitted_) + " bytes left out ...]\n" + tail_;
}

void CapturedOutput::trimTail() {
    if (tail_.size() <= kCapturedTail)
        return;
    // Example: a 20000-byte tail adds 11808 to omitted_ and keeps its last 8192 bytes.
    omitted_ += tail_.size() - kCapturedTail;
    tail_.erase(0, tail_.size() - kCapturedTail);
}

CapturedRun runInChild(const std::function<int()>& body) {
    // No record, so the shared mapping has size 0 and the body is never given memory.
    return runInChild([&](std::span<std::byte>) { return body(); }, {});
}

CapturedRun runInChild(const std::function<int(std::span<std::byte> shared)>& body,
                       std::span<std::byte> record) {
    CapturedRun run;
    const SharedMemory shared(record.size());
    if (!shared.ok())
        return run;
    std::optional<PipeEnds> pipe = openPipe();
    if (!pipe)
        return run;
    StartOptions options;
    options.output = pipe->write.get();
    options.setupFailedStatus = kChildFailed;
    Subprocess child;
    // A nonzero result from fork leaves exitStatus empty and output blank.
    if (child.fork(options, [&] { return body(shared.bytes()); }) != 0)
        return run;
    // Until the parent's write end is closed, the read below would never see end of file.
    pipe->write.reset(); // the pipe ends when the child's copy goes
    CapturedOutput output;
    readPipe(pipe->read, SIZE_MAX, [&](std::string_view piece) { output.append(piece); });
    run.output = output.text();
    // Reaping only after the pipe is drained keeps a child that prints more than the pipe holds
    // from blocking on a full pipe.
    const ExitStatus status = child.reap();
    // A status of kChildFailed means the session never ran, so it is treated like an abnormal end
    // and the record is not copied.
    if (status.how == ExitStatus::How::Exited && status.number != kChildFailed) {
        run.exitStatus = status.number;
        if (!record.empty())
            std::memcpy(record.data(), shared.bytes().data(), record.size());
    }
    return run;
}

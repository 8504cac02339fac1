#include "captured_run.h"

#include "descriptor.h"
#include "subprocess.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

namespace {

// The exit status of a child that could not run the session at all.
constexpr int kChildFailed = 255;

} // namespace

void CapturedOutput::append(std::string_view data) {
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
    omitted_ += tail_.size() - kCapturedTail;
    tail_.erase(0, tail_.size() - kCapturedTail);
}

CapturedRun runInChild(const std::function<int()>& body) {
    CapturedRun run;
    std::optional<PipeEnds> pipe = openPipe();
    if (!pipe)
        return run;
    StartOptions options;
    options.output = pipe->write.get();
    options.setupFailedStatus = kChildFailed;
    Subprocess child;
    if (child.fork(options, body) != 0)
        return run;
    pipe->write.reset(); // the pipe ends when the child's copy goes
    CapturedOutput output;
    readPipe(pipe->read, SIZE_MAX, [&](std::string_view piece) { output.append(piece); });
    run.output = output.text();
    const ExitStatus status = child.reap();
    if (status.how == ExitStatus::How::Exited && status.number != kChildFailed)
        run.exitStatus = status.number;
    return run;
}

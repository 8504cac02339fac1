#include "system/descriptor.h"

#include <fcntl.h>
#include <unistd.h>

void Descriptor::reset(int fd) {
    // close(2) is not retried on EINTR: on Linux the descriptor is released even then, and a
    // second close could hit a number another thread has just been given.
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

std::optional<PipeEnds> openPipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return std::nullopt;
    return PipeEnds{Descriptor(ends[0]), Descriptor(ends[1])};
}

// Descriptor: the one owner of an open file descriptor (a socket, a pipe end, a pidfd, a file),
// closed on every path that has not handed it on. Every unit that opens a descriptor keeps it in
// one of these; nothing else calls close(2).
#pragma once

#include <optional>
#include <utility>

class Descriptor {
  public:
    Descriptor() = default;
    // Takes `fd` over; -1 (or any negative number) is no descriptor.
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other)
            reset(std::exchange(other.fd_, -1));
        return *this;
    }

    int get() const { return fd_; }
    bool isOpen() const { return fd_ >= 0; }

    // Closes what it holds, if anything, and takes `fd` over.
    void reset(int fd = -1);

    // Hands the descriptor on without closing it; leaves this empty.
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_ = -1;
};

// Both ends of a pipe, each closed on every path that has not handed it on.
struct PipeEnds {
    Descriptor read;
    Descriptor write;
};

// A new pipe with both ends close-on-exec (pipe2 with O_CLOEXEC: a child that is to inherit an
// end dup2s it onto its place, which clears the flag there). Nothing when pipe2 fails; errno
// says why.
std::optional<PipeEnds> openPipe();

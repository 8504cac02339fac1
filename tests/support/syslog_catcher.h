// A stand-in for the system log in the end-to-end tests (see SyslogCatcher).
#pragma once

#include "run_program.h"
#include "scratch_dir.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

// A datagram socket in a scratch folder that plays the system log: a program run through
// runLogged() finds it at /dev/log. The program runs in a mount namespace of its own (unshare -m,
// as root) whose /dev is a fresh tmpfs holding /dev/null and a link /dev/log to the socket: no
// preloaded library, and the machine's /dev is never touched.
class SyslogCatcher {
  public:
    SyslogCatcher() : scratch_("syslog") {
        path_ = scratch_.path() + "/log";
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path_.copy(address.sun_path, sizeof address.sun_path - 1);
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~SyslogCatcher() {
        if (fd_ >= 0)
            close(fd_);
    }
    SyslogCatcher(const SyslogCatcher&) = delete;
    SyslogCatcher& operator=(const SyslogCatcher&) = delete;

    bool ready() const { return bound_ && geteuid() == 0; }

    // Runs the built mailbroom with `args` in its own mount namespace, /dev/log being this
    // socket.
    RunResult runLogged(const std::vector<std::string>& args,
                        const RunOptions& options = {}) const {
        std::vector<std::string> argv = {
            "/usr/bin/unshare",
            "--mount",
            "--propagation",
            "private",
            "/bin/sh",
            "-c",
            "mount -t tmpfs none /dev && mknod -m 666 /dev/null c 1 3 && "
            "ln -s \"$0\" /dev/log && exec \"$@\"",
            path_,
            mailbroomPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProgram(argv, options);
    }

    // The datagrams received so far (the program has ended: all it sent is queued).
    std::vector<std::string> received() const {
        std::vector<std::string> lines;
        char buffer[4096];
        for (ssize_t n; (n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
            lines.emplace_back(buffer, static_cast<size_t>(n));
        return lines;
    }

  private:
    ScratchDir scratch_;
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

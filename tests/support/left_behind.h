// Processes that a command under test leaves running in the background ("sleep 30 &"), each
// noting its number in a file ("echo $! >>FILE"): the test asks whether the program killed them,
// and kills what is still there when the value goes, so that no test leaves a process behind.
#pragma once

#include "scratch_dir.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

class LeftBehind {
  public:
    // The file is `name` in `dir`.
    explicit LeftBehind(const ScratchDir& dir, const std::string& name = "left-behind")
        : path_(dir.path() + "/" + name) {}
    ~LeftBehind() {
        for (const pid_t pid : pids())
            if (isRunning(pid))
                kill(pid, SIGKILL);
    }
    LeftBehind(const LeftBehind&) = delete;
    LeftBehind& operator=(const LeftBehind&) = delete;

    // The file the commands append the numbers to.
    const std::string& path() const { return path_; }

    // The numbers noted so far.
    std::vector<pid_t> pids() const {
        std::vector<pid_t> found;
        std::ifstream file(path_);
        for (pid_t pid; file >> pid;)
            found.push_back(pid);
        return found;
    }

    // True when some process was noted and every noted one is still running: whoever started them
    // did not wait for them.
    bool allRunning() const {
        const std::vector<pid_t> noted = pids();
        for (const pid_t pid : noted)
            if (!isRunning(pid))
                return false;
        return !noted.empty();
    }

    // True when every noted process has ended within `seconds` (a SIGKILL takes effect a moment
    // after it is sent, longer on a busy machine); a zombie has ended. The wait ends as soon as
    // they have: its length is a hang guard, below the half minute of the shortest job noted.
    bool allEnded(int seconds = 20) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (const pid_t pid : pids())
            while (isRunning(pid)) {
                if (std::chrono::steady_clock::now() > deadline)
                    return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        return true;
    }

  private:
    // Running: it exists and is no zombie (the state after the command's name in /proc/PID/stat).
    static bool isRunning(pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        std::getline(stat, text);
        const size_t name = text.rfind(')');
        return name != std::string::npos && name + 2 < text.size() && text[name + 2] != 'Z' &&
               text[name + 2] != 'X';
    }

    std::string path_;
};

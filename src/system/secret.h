// Secret: the one holder of a secret in memory (a password, an access token, the PASS command, a
// SASL response, a password command's output, the form data of a CGI request). Its bytes are
// overwritten with explicit_bzero, which the compiler may not drop as a dead store, on every path
// that gives them up: destruction, being moved from, reassignment and growth.
//
// How std::string's own copies are handled: a Secret keeps its bytes in a std::string and never
// lets the string reallocate on its own. Before growing past the capacity it copies the bytes
// into new storage and wipes the old (a plain append would free the old buffer unwiped). A wipe
// covers the whole capacity, not just the size, so that bytes left behind by shrinking are caught
// too, and it covers the small-string buffer inside the object the same way. Moving a
// std::string with short contents copies them out of its in-object buffer: what a move leaves in
// the source is wiped as well.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

class Secret {
  public:
    Secret() = default;
    // Copies `bytes` into storage of just their size. `bytes` is untrusted and left as it is.
    explicit Secret(std::string_view bytes);
    // Takes the bytes of `bytes` and wipes what the move leaves in it, so that the string that
    // carried them (a function's result) keeps no copy.
    explicit Secret(std::string&& bytes);
    Secret(Secret&& other) noexcept;
    Secret& operator=(Secret&& other) noexcept;
    Secret(const Secret&) = delete; // a copy is a second place to wipe: make one with view()
    Secret& operator=(const Secret&) = delete;
    ~Secret();

    // Copies the NUL-terminated `text` and overwrites it with zeros where it lies (an argument in
    // argv, a value in the environment block), so that /proc/PID/cmdline and /proc/PID/environ no
    // longer show it. `text` is untrusted.
    static Secret takeFrom(char* text);

    // Wipes the whole storage of a string that held a secret and leaves it empty: for the strings
    // that carry a secret through an interface made of strings (a CGI parameter).
    static void wipe(std::string& bytes);

    // Replaces the bytes; the old ones are wiped first.
    void assign(std::string_view bytes);
    // Appends, growing as described above.
    void append(std::string_view bytes);
    // Sets the size: new bytes are zero; bytes cut off are wiped.
    void resize(size_t size);
    // Grows the storage to at least `capacity` bytes, so that later appends need not.
    void reserve(size_t capacity);
    // Wipes the bytes and leaves the secret empty.
    void clear();

    char* data() { return bytes_.data(); }
    const char* data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    std::string_view view() const { return bytes_; }

  private:
    std::string bytes_;
};

// Makes this process undumpable (prctl PR_SET_DUMPABLE 0): it leaves no core file, and another
// process of the same user can neither attach to it (ptrace) nor read its memory through
// /proc/PID/mem, nor its environment block through /proc/PID/environ; only root can. A filter
// command runs as the same user as we do, and one that reads the memory of the process that
// started it must not find a password there. Every process of the program holds one at some point
// and the ones it forks inherit the setting; a program it executes (a filter, a password command)
// starts dumpable again, holding none of ours. False, with errno, when the kernel refuses.
bool keepMemoryFromOtherProcesses();

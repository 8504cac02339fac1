// A message filter for the tests that run filtered walks by the hundred: "recording_filter DIR
// PREFIX" keeps everything it receives on standard input in DIR/in.PID, a file of its own, and
// selects the message (exit status 0) when a line of it begins with PREFIX; otherwise it keeps
// it (1). It does what "f=DIR/in.$$; cat >$f; grep -q '^PREFIX' $f" does, in one process
// started straight from its words instead of a shell and two more.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include <unistd.h>

namespace {

// Whether a line of `text` begins with `prefix`, as grep -q '^PREFIX' would find it.
bool holdsLineStarting(std::string_view text, std::string_view prefix) {
    for (size_t start = 0; start < text.size();) {
        if (text.substr(start, prefix.size()) == prefix)
            return true;
        const size_t lineFeed = text.find('\n', start);
        if (lineFeed == std::string_view::npos)
            break;
        start = lineFeed + 1;
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    constexpr int kFailed = 2; // as grep's trouble: the message is kept
    if (argc != 3)
        return kFailed;
    const std::string input((std::istreambuf_iterator<char>(std::cin)),
                            std::istreambuf_iterator<char>());
    const std::string path = std::string(argv[1]) + "/in." + std::to_string(getpid());
    std::FILE* file = std::fopen(path.c_str(), "wbx");
    if (file == nullptr)
        return kFailed;
    const bool written = std::fwrite(input.data(), 1, input.size(), file) == input.size();
    if (std::fclose(file) != 0 || !written)
        return kFailed;
    return holdsLineStarting(input, argv[2]) ? 0 : 1;
}

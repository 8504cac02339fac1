#include "terminal.h"

#include <optional>

#include <unistd.h>

namespace {

bool isC0OrDel(unsigned char byte) {
    return (byte < 0x20 && byte != '\t' && byte != '\r' && byte != '\n') || byte == 0x7f;
}

// The second byte of a C1 control's UTF-8 form, which begins with 0xC2.
bool isC1Tail(unsigned char byte) {
    return byte >= 0x80 && byte <= 0x9f;
}

void appendEscaped(std::string& out, unsigned char byte) {
    constexpr char kDigits[] = "0123456789abcdef";
    out += "\\x";
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xf];
}

} // namespace

std::string escapeControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == 0xc2 && i + 1 < text.size() &&
            isC1Tail(static_cast<unsigned char>(text[i + 1]))) {
            appendEscaped(out, byte);
            appendEscaped(out, static_cast<unsigned char>(text[++i]));
        } else if (isC0OrDel(byte)) {
            appendEscaped(out, byte);
        } else {
            out += text[i];
        }
    }
    return out;
}

bool isTerminal(FILE* stream) {
    // Standard output and standard error are asked once each: the echo of a long walk would
    // otherwise cost a system call per line. Other streams are asked every time.
    static std::optional<bool> outIsTerminal, errIsTerminal;
    std::optional<bool>* known = stream == stdout   ? &outIsTerminal
                                 : stream == stderr ? &errIsTerminal
                                                    : nullptr;
    if (known != nullptr && *known)
        return **known;
    const int fd = fileno(stream);
    const bool terminal = fd >= 0 && isatty(fd) == 1;
    if (known != nullptr)
        *known = terminal;
    return terminal;
}

std::string shownText(FILE* stream, std::string_view text) {
    return isTerminal(stream) ? escapeControls(text) : std::string(text);
}

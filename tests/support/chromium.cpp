/*
 * Drives a headless Chromium over the DevTools protocol on a pair of pipes, so tests can load
 * pages, type into them and read them back. The constructor forks the browser with its protocol on
 * descriptors 3 and 4, then opens a page target and attaches to it in flat mode, keeping the
 * session id. Every request goes through call(), which writes one NUL-ended JSON message and reads
 * NUL-ended messages into the shared pending_ buffer until the reply with its id arrives. Replies
 * are searched as text, not parsed, with a small JSON string quoter and decoder and a base64
 * decoder. The destructor asks the browser to close, kills it after ten seconds, and removes the
 * temporary folder.
 */
#include "chromium.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

constexpr const char* kChromium = "/usr/bin/chromium";
// The browser's answers come in milliseconds; a page load through the CGI and a POP3 server in
// well under a second. These bounds only keep a broken browser from hanging the suite.
constexpr auto kReplyLimit = std::chrono::seconds(30);
constexpr auto kPageLimit = std::chrono::seconds(30);
// Pause between checks in waitForPage and while the destructor waits for the browser to exit.
constexpr auto kPollInterval = std::chrono::milliseconds(50);
// The descriptors on which --remote-debugging-pipe expects the protocol.
constexpr int kBrowserReads = 3;
constexpr int kBrowserWrites = 4;

// Writes one code point as one to four UTF-8 bytes; for example 0xE9 gives 0xC0|3 = 0xC3, then
// 0x80|0x29 = 0xA9.
void appendUtf8(std::string& out, unsigned code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Four hexadecimal digits at `at`, or nothing.
std::optional<unsigned> hex4(std::string_view text, size_t at) {
    if (at + 4 > text.size())
        return std::nullopt;
    unsigned value = 0;
    for (size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0)
            return std::nullopt;
        // For example "00e9" adds the digits 0, 0, 14 and 9 to give 0xE9.
        value = value * 16 + static_cast<unsigned>(digit);
    }
    return value;
}

// Decodes the JSON string whose opening quote is at `at`.
std::optional<std::string> jsonString(std::string_view text, size_t at) {
    if (at >= text.size() || text[at] != '"')
        return std::nullopt;
    std::string out;
    for (size_t i = at + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"')
            return out;
        if (c != '\\') {
            out += c;
            continue;
        }
        // A backslash as the last character leaves the string unfinished.
        if (++i == text.size())
            return std::nullopt;
        switch (text[i]) {
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'u': {
            auto code = hex4(text, i + 1);
            if (!code)
                return std::nullopt;
            // i now stands on the last hex digit, and the loop's ++i steps past it.
            i += 4;
            // A pair of surrogates stands for one code point beyond the first 65536.
            if (*code >= 0xD800 && *code < 0xDC00 && text.substr(i + 1, 2) == "\\u") {
                if (const auto low = hex4(text, i + 3); low && *low >= 0xDC00 && *low < 0xE000) {
                    code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
                    // Skips the six characters of the low half; if that half is not valid, the
                    // high half is appended alone and the next escape is decoded on its own.
                    i += 6;
                }
            }
            appendUtf8(out, *code);
            break;
        }
        default:
            out += text[i];
            break; // '"', '\\' and '/'
        }
    }
    // No closing quote before the end of the text.
    return std::nullopt;
}

} // namespace

std::string jsonQuote(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::optional<std::string> jsonStringAfter(std::string_view message, std::string_view key) {
    // The key must be followed directly by a colon, and its first occurrence anywhere in the
    // message is taken, even inside a nested object.
    const std::string pattern = "\"" + std::string(key) + "\":";
    const size_t at = message.find(pattern);
    if (at == std::string_view::npos)
        return std::nullopt;
    return jsonString(message, at + pattern.size());
}

bool Chromium::available() {
    return fs::exists(kChromium);
}

Chromium::Chromium() {
    // A browser that dies leaves a pipe without a reader: writing to it must fail, not kill us.
    std::signal(SIGPIPE, SIG_IGN);
    char pattern[] = "/tmp/mailbroom-chromium-XXXXXX";
    dir_ = mkdtemp(pattern);
    const std::string profile = "--user-data-dir=" + dir_ + "/profile";
    const std::string logPath = dir_ + "/chromium.log";

    // Both pipes are close-on-exec, so only the copies placed on 3 and 4 reach the browser; if
    // either pipe fails, no browser is started.
    int toBrowser[2], fromBrowser[2];
    if (pipe2(toBrowser, O_CLOEXEC) != 0)
        return;
    if (pipe2(fromBrowser, O_CLOEXEC) != 0) {
        close(toBrowser[0]);
        close(toBrowser[1]);
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        // Move both ends clear of 3 and 4 first, so that neither is overwritten by the other;
        // dup2 then leaves the copies open across exec.
        const int reads = fcntl(toBrowser[0], F_DUPFD_CLOEXEC, 10);
        const int writes = fcntl(fromBrowser[1], F_DUPFD_CLOEXEC, 10);
        dup2(reads, kBrowserReads);
        dup2(writes, kBrowserWrites);
        // Standard input comes from /dev/null, and standard output and error go to the log that
        // log() reads.
        const int devNull = ::open("/dev/null", O_RDONLY);
        dup2(devNull, 0);
        const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(log, 1);
        dup2(log, 2);
        execl(kChromium, "chromium", "--headless", "--no-sandbox", "--disable-gpu",
              "--no-first-run", "--disable-background-networking", "--disable-component-update",
              "--disable-sync", "--remote-debugging-pipe", profile.c_str(), "about:blank",
              static_cast<char*>(nullptr));
        // exec failed; _exit keeps the copy from running the test process's atexit handlers and
        // static destructors.
        _exit(127);
    }
    // The parent closes the child's ends, so a browser that exits shows up as end of file on
    // fromBrowser_.
    close(toBrowser[0]);
    close(fromBrowser[1]);
    toBrowser_ = toBrowser[1];
    fromBrowser_ = fromBrowser[0];
    // If fork failed, no reader is left on toBrowser_, so every call fails on its write, and the
    // destructor still closes both descriptors.
    if (pid_ < 0)
        return;

    // Browser-level calls carry no session id; the session from attachToTarget is what every later
    // page call is sent on.
    const std::string created = call("Target.createTarget", R"({"url":"about:blank"})", true);
    const auto targetId = jsonStringAfter(created, "targetId");
    if (!targetId)
        return;
    const std::string attached =
        call("Target.attachToTarget",
             R"({"targetId":)" + jsonQuote(*targetId) + R"(,"flatten":true})", true);
    if (const auto id = jsonStringAfter(attached, "sessionId"))
        sessionId_ = *id;
}

Chromium::~Chromium() {
    if (pid_ > 0) {
        if (toBrowser_ >= 0)
            call("Browser.close", "{}", true);
        // The browser ends within a moment of Browser.close; one that does not is killed.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // WNOHANG gives 0 while the child still runs; once it is reaped, or on an error, the loop
        // ends.
        while (waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(kPollInterval);
        }
    }
    if (toBrowser_ >= 0)
        close(toBrowser_);
    if (fromBrowser_ >= 0)
        close(fromBrowser_);
    std::error_code ignored;
    if (std::getenv("MAILBROOM_KEEP_CHROMIUM") == nullptr) // keep the folder to read its log
        fs::remove_all(dir_, ignored);
}

std::string Chromium::log() const {
    // Reads the whole log; a missing file gives an empty string.
    std::ifstream file(dir_ + "/chromium.log");
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::string Chromium::call(const std::string& method, const std::string& params, bool toBrowser) {
    // The empty string is the failure result that every caller checks for.
    if (toBrowser_ < 0 || fromBrowser_ < 0)
        return {};
    // Each call takes a new id, so its reply can be told apart from the replies and events of
    // other requests.
    const int id = nextId_++;
    std::string message = "{\"id\":" + std::to_string(id) + ",\"method\":" + jsonQuote(method) +
                          ",\"params\":" + params;
    if (!toBrowser)
        message += ",\"sessionId\":" + jsonQuote(sessionId_);
    message += "}";
    // With --remote-debugging-pipe, each message ends with a NUL byte.
    message += '\0';
    // Loops over partial writes; a write that fails, such as EPIPE once the browser is gone, gives
    // up.
    for (size_t sent = 0; sent < message.size();) {
        const ssize_t n = write(toBrowser_, message.data() + sent, message.size() - sent);
        if (n <= 0)
            return {};
        sent += static_cast<size_t>(n);
    }

    // Replies carry their id first; events and other replies are skipped.
    const std::string replyStart = "{\"id\":" + std::to_string(id) + ",";
    const auto deadline = std::chrono::steady_clock::now() + kReplyLimit;
    for (;;) {
        // Messages buffered by earlier reads are checked first; those that do not match are
        // dropped for good, events included.
        for (size_t end; (end = pending_.find('\0')) != std::string::npos;) {
            std::string reply = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            if (reply.rfind(replyStart, 0) == 0)
                return reply;
        }
        // The time left is recomputed on each pass, so kReplyLimit bounds the whole wait rather
        // than each read.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd p{fromBrowser_, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1)
            return {};
        char chunk[65536];
        const ssize_t n = read(fromBrowser_, chunk, sizeof chunk);
        // A read of 0 means the browser closed its end.
        if (n <= 0)
            return {};
        pending_.append(chunk, static_cast<size_t>(n));
    }
}

std::optional<std::string> Chromium::evaluate(const std::string& expression) {
    const std::string reply = call("Runtime.evaluate", R"({"expression":)" + jsonQuote(expression) +
                                                           R"(,"returnByValue":true})");
    // Only string results count: a number, an object or a thrown exception gives nothing.
    if (reply.find("\"exceptionDetails\"") != std::string::npos ||
        reply.find(R"("result":{"result":{"type":"string")") == std::string::npos)
        return std::nullopt;
    return jsonStringAfter(reply, "value");
}

bool Chromium::waitForPage(const std::string& url) {
    const auto deadline = std::chrono::steady_clock::now() + kPageLimit;
    // location.origin + location.pathname holds no query or fragment, so `url` must match that
    // form exactly, including a path such as "/".
    const std::string loaded = "complete " + url;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto state = evaluate("document.readyState + ' ' + location.origin + "
                                    "location.pathname");
        if (state == loaded)
            return true;
        std::this_thread::sleep_for(kPollInterval);
    }
    return false;
}

bool Chromium::open(const std::string& url) {
    if (call("Page.navigate", R"({"url":)" + jsonQuote(url) + "}").empty())
        return false;
    const size_t query = url.find('?');
    return waitForPage(query == std::string::npos ? url : url.substr(0, query));
}

bool Chromium::type(const std::string& text) {
    const std::string reply = call("Input.insertText", R"({"text":)" + jsonQuote(text) + "}");
    // A reply that is empty or holds "error" anywhere counts as failure.
    return !reply.empty() && reply.find("\"error\"") == std::string::npos;
}

bool Chromium::pressEnter() {
    // Only keyDown carries the "\r" text that the page receives as Enter; keyUp just releases the
    // key.
    for (const char* kind : {"keyDown", "keyUp"}) {
        std::string params = R"({"type":")" + std::string(kind) +
                             R"(","key":"Enter","code":"Enter","windowsVirtualKeyCode":13)";
        if (std::string(kind) == "keyDown")
            params += R"(,"text":"\r")";
        const std::string reply = call("Input.dispatchKeyEvent", params + "}");
        if (reply.empty() || reply.find("\"error\"") != std::string::npos)
            return false;
    }
    return true;
}

bool Chromium::setScreen(int width, int height) {
    const std::string reply =
        call("Emulation.setDeviceMetricsOverride",
             R"({"width":)" + std::to_string(width) + R"(,"height":)" + std::to_string(height) +
                 R"(,"deviceScaleFactor":1,"mobile":)" + (width < 800 ? "true" : "false") + "}");
    return !reply.empty() && reply.find("\"error\"") == std::string::npos;
}

namespace {

// Decodes base64 (RFC 4648) as the DevTools protocol sends binary data; nothing on a stray
// character.
std::optional<std::string> base64Decode(std::string_view text) {
    constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    // Each character adds six bits, and once eight or more are held the top byte is emitted:
    // "TWFu" gives "Man". '=' stops the loop, leftover bits are dropped, and whitespace counts as
    // a stray character.
    for (const char c : text) {
        if (c == '=')
            break;
        const size_t value = kAlphabet.find(c);
        if (value == std::string_view::npos)
            return std::nullopt;
        bits = (bits << 6) | static_cast<unsigned>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

} // namespace

std::optional<std::string> Chromium::screenshot() {
    const std::string reply = call("Page.captureScreenshot", R"({"format":"png"})");
    // An empty or failed reply has no "data" key and gives nothing.
    const auto data = jsonStringAfter(reply, "data");
    if (!data)
        return std::nullopt;
    return base64Decode(*data);
}

unsigned pngWidth(std::string_view png) {
    // The 8-byte signature, then the IHDR chunk: length, type, and the width, big-endian.
    constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
    // Anything too short or not a PNG gives 0.
    if (png.size() < 24 || png.substr(0, kSignature.size()) != kSignature ||
        png.substr(12, 4) != "IHDR")
        return 0;
    unsigned width = 0;
    // Bytes 16 to 19 hold the width, big-endian: 00 00 03 20 gives 800.
    for (size_t i = 16; i < 20; ++i)
        width = (width << 8) | static_cast<unsigned char>(png[i]);
    return width;
}

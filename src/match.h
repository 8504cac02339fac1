// Header rules: regular expressions (PCRE2, the syntax of grep -P and Perl) that judge a message
// from its head inside the program, with no process started per message. The rules are compiled
// once, before any connection; each head is then read line by line as a person reads it: header
// fields unfolded (RFC 5322, section 2.2.3) and their encoded words decoded to UTF-8 (RFC 2047),
// body lines as they are, without their line end and with the dot-stuffing of POP3 (RFC 1939,
// section 3) undone. A message matches when any line of its head matches any of the rules.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The longest logical line the rules see: one physical line, or a header field with its
// continuation lines joined. Anything past it is not matched. Lines this long are encoded
// attachments, not text anyone writes a rule for, and the bound keeps a server from making the
// program hold a head of any size.
constexpr size_t kMaxMatchedLine = 256 * 1024;

// A set of compiled expressions, matched in UTF-8 mode with invalid UTF-8 tolerated.
class HeadRules {
  public:
    // Compiles every expression (each may hold (?i) and the like of its own); `ignoreCase` makes
    // all of them case-insensitive, Unicode-aware. Returns nothing and sets `error` to PCRE2's
    // message and the offset of the first expression that does not compile. The expressions come
    // from the user.
    static std::optional<HeadRules> compile(const std::vector<std::string>& expressions,
                                            bool ignoreCase, std::string& error);

    HeadRules(HeadRules&&) noexcept;
    HeadRules& operator=(HeadRules&&) noexcept;
    ~HeadRules();

    // True when any expression matches somewhere in `line`, which may hold NUL bytes and invalid
    // UTF-8. A match that cannot be completed (PCRE2's resource limits) counts as no match, so
    // that nothing is selected that a rule did not select. `line` is untrusted.
    bool matches(std::string_view line) const;

  private:
    struct Compiled;
    HeadRules() = default;
    std::vector<std::unique_ptr<Compiled>> compiled_;
};

// Reads one message head as it arrives, in pieces of any size (a TOP reply without its status line
// and terminator, dot-stuffing and CR LF line ends as the server sent them), and tells whether a
// rule matched a line of it. Holds at most one logical line. The bytes are untrusted.
class HeadJudge {
  public:
    explicit HeadJudge(const HeadRules& rules) : rules_(rules) {}

    // Takes the next `size` bytes of the head.
    void write(const char* data, size_t size);

    // Ends the head (a last line without its line end counts as a line) and returns whether any
    // line matched.
    bool finish();

  private:
    void endLine();
    void judgeField();
    void judge(std::string_view line);

    const HeadRules& rules_;
    std::string line_;  // the physical line being received, up to kMaxMatchedLine bytes
    std::string field_; // the header field being unfolded, up to kMaxMatchedLine bytes
    bool inBody_ = false;
    bool matched_ = false;
};

// The text of a header field with its RFC 2047 encoded words ("=?charset?B?...?=" and
// "=?charset?Q?...?=") decoded to UTF-8, for every charset iconv knows; the white space between
// two adjacent encoded words is dropped. An encoded word that is malformed, in an unknown charset
// or not valid in its charset is left as it is. `field` is untrusted.
std::string decodeEncodedWords(std::string_view field);

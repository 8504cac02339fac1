// Header rules: regular expressions (PCRE2, the syntax of grep -P and Perl) that judge a message
// from its head inside the program, with no process started per message. The rules are compiled
// once, before any connection; each head is then read line by line as a person reads it: header
// fields unfolded (RFC 5322, section 2.2.3) and their encoded words decoded to UTF-8 (RFC 2047),
// body lines as they are, without their line end and with the dot-stuffing of POP3 (RFC 1939,
// section 3) undone. A message matches when any line of its head matches any of the rules, or
// when an age rule (--older-than) finds it older than its limit by the date of a header field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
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

// The most steps PCRE2 may take to match one expression against one line (its match limit):
// eight per byte of the longest line. A rule that reads a line once, with some backtracking per
// byte, stays well within it (`^Subject: .*lottery` over 256 KiB takes some 1.5 million steps in
// PCRE2's interpreter, a fifth of that with JIT), while a rule that backtracks without end, such
// as `^Subject: (\w+\s?)+$` on a line that nearly matches, is stopped after some 5 ms with JIT
// (some 40 ms without), a fifth of what PCRE2's default of 10 million steps lets it take; the
// run's end is then checked before the next line (see HeadJudge).
constexpr uint32_t kMatchSteps = 8 * kMaxMatchedLine;

// How deeply PCRE2's interpreter may nest backtracking points (its depth limit), and the JIT's
// stack, which plays the same part for JIT-compiled expressions. A repeated group nests a level
// or two per repetition: both let a group repeat some 30,000 times on a line (a To: field with
// thousands of recipients), where PCRE2's default JIT stack of 32 KiB gives up before 2,500. Each
// level holds a frame of 128 bytes or more on the heap (more for expressions with many groups),
// so the depth limit also bounds what a server's line can make the program hold: some 8 MiB for
// an expression with a few groups; the JIT stack grows as needed up to its size.
constexpr uint32_t kMatchDepth = 64 * 1024;
constexpr size_t kJitStackBytes = 1024 * 1024;

// How far ahead of the clock a message's date may lie and still count: a day covers a sender whose
// clock or zone is wrong by hours. A date further ahead is a mistake or a forgery, and a message
// dated so is never old enough to be selected, however far the clock runs on.
constexpr long kMaxDateAhead = 24 * 60 * 60;

// Which header field dates a message.
enum class DateField {
    Received, // the topmost Received field (the one the receiving server added), else Date
    Date,     // the first Date field: when the sender says the message was written
};

// Selects the messages older than a given age (--older-than), dated by a header field.
struct AgeRule {
    long olderThanSeconds = 0; // selected when now minus the date is more than this
    DateField from = DateField::Received;
    std::time_t now = 0; // the time the ages are taken from, the same for every message of a run
};

// A set of compiled expressions, matched in UTF-8 mode with invalid UTF-8 tolerated, and an age
// rule, if any.
class HeadRules {
  public:
    // Compiles every expression (each may hold (?i) and the like of its own); `ignoreCase` makes
    // all of them case-insensitive, Unicode-aware. Returns nothing and sets `error` to PCRE2's
    // message and the offset of the first expression that does not compile. The expressions come
    // from the user; there may be none when `age` is given.
    static std::optional<HeadRules> compile(const std::vector<std::string>& expressions,
                                            bool ignoreCase, std::string& error,
                                            std::optional<AgeRule> age = {});

    HeadRules(HeadRules&&) noexcept;
    HeadRules& operator=(HeadRules&&) noexcept;
    ~HeadRules();

    // True when any expression matches somewhere in `line`, which may hold NUL bytes and invalid
    // UTF-8. A match that cannot be completed within kMatchSteps and kMatchDepth (or the JIT
    // stack) counts as no match, so that nothing is selected that a rule did not select.
    // `line` is untrusted.
    bool matches(std::string_view line) const;

    // The age rule given to compile, if any.
    const std::optional<AgeRule>& age() const { return age_; }

    // Whether any expression was given: without one, only the age rule judges.
    bool hasExpressions() const { return !compiled_.empty(); }

  private:
    struct Compiled;
    struct Limits;
    HeadRules();
    std::unique_ptr<Limits> limits_; // the match context that carries the limits above
    std::vector<std::unique_ptr<Compiled>> compiled_;
    std::optional<AgeRule> age_;
};

// Reads one message head as it arrives, in pieces of any size (a TOP reply without its status line
// and terminator, dot-stuffing and CR LF line ends as the server sent them), and tells whether a
// rule matched a line of it or the age rule selects it. For the age it notes the date of the
// first Received field and of the first Date field of the header (never of the body). Holds at most
// one logical line (see heldBytes), however many lines the head has and however they are folded.
// The bytes are untrusted.
class HeadJudge {
  public:
    // `outOfTime`, when given, is asked before each line is matched: once it answers true (the
    // run's time is up), no more lines are matched and the head counts as not matched, so that a
    // message whose judgement was cut short is kept. (A head that matched asks no more.)
    explicit HeadJudge(const HeadRules& rules, std::function<bool()> outOfTime = {})
        : rules_(rules), outOfTime_(std::move(outOfTime)) {}

    // Takes the next `size` bytes of the head.
    void write(const char* data, size_t size);

    // Ends the head (a last line without its line end counts as a line) and returns whether any
    // line matched or the age rule selects the message: its date is known, no more than
    // kMaxDateAhead after the rule's now, and more than olderThanSeconds before it. False when
    // the judgement ran out of time.
    bool finish();

    // After finish: why the age rule could not date the message, in a few lower-case words for
    // -v ("it has no Received or Date field"). Empty when it could, when there is no age rule,
    // and when a regular expression matched (the age did not matter then).
    std::string whyNoAge() const;

    // Whether `outOfTime` answered true: the rest of the head went unjudged.
    bool ranOutOfTime() const { return ranOutOfTime_; }

    // The bytes held for the lines under way, whatever the head: under four times
    // kMaxMatchedLine (the physical line and the field, each in a string that may have grown to
    // twice its bound).
    size_t heldBytes() const { return line_.capacity() + field_.capacity(); }

  private:
    void endLine();
    void unfold(std::string_view line);
    void judgeField();
    void noteDate();
    void judge(std::string_view line);
    bool ageSelects() const;

    // What the header said of a date field: nothing yet, a date, or a field with no date to read.
    struct NotedDate {
        bool seen = false;
        std::optional<std::time_t> date;
    };

    const HeadRules& rules_;
    std::function<bool()> outOfTime_;
    std::string line_;      // the physical line being received, up to kMaxMatchedLine bytes
    std::string field_;     // the header field being unfolded, up to kMaxMatchedLine bytes
    bool lineCut_ = false;  // the physical line ran past the bound: its rest was dropped
    bool fieldCut_ = false; // so did the field: part of it was dropped
    NotedDate received_;    // the first Received field
    NotedDate date_;        // the first Date field
    bool inBody_ = false;
    bool matched_ = false;
    bool ranOutOfTime_ = false;
};

// The text of a header field with its RFC 2047 encoded words ("=?charset?B?...?=" and
// "=?charset?Q?...?=") decoded to UTF-8, for every charset iconv knows; the white space between
// two adjacent encoded words is dropped. An encoded word that is malformed, in an unknown charset
// or not valid in its charset is left as it is. `field` is untrusted.
std::string decodeEncodedWords(std::string_view field);

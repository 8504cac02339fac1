#include "judge/match.h"

#include "base/base64.h"
#include "base/text.h"
#include "judge/mail_date.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <iconv.h>

struct HeadRules::Compiled {
    pcre2_code* code = nullptr;
    pcre2_match_data* data = nullptr;

    Compiled() = default;
    Compiled(const Compiled&) = delete;
    Compiled& operator=(const Compiled&) = delete;
    ~Compiled() {
        pcre2_match_data_free(data);
        pcre2_code_free(code);
    }
};

// The limits every match runs under: one match context, and the JIT stack it hands to
// JIT-compiled expressions. Matching happens on one thread, so one stack serves every expression.
struct HeadRules::Limits {
    pcre2_match_context* context = nullptr;
    pcre2_jit_stack* jitStack = nullptr;

    Limits() = default;
    Limits(const Limits&) = delete;
    Limits& operator=(const Limits&) = delete;
    ~Limits() {
        pcre2_match_context_free(context);
        pcre2_jit_stack_free(jitStack);
    }
};

HeadRules::HeadRules() = default;
HeadRules::HeadRules(HeadRules&&) noexcept = default;
HeadRules& HeadRules::operator=(HeadRules&&) noexcept = default;
HeadRules::~HeadRules() = default;

namespace {

// PCRE2's longest error message is about 120 bytes.
constexpr size_t kErrorMessageSize = 256;

std::string compileError(const std::string& expression, int code, PCRE2_SIZE offset) {
    std::array<PCRE2_UCHAR, kErrorMessageSize> message{};
    pcre2_get_error_message(code, message.data(), message.size());
    return "--match='" + expression +
           "' does not compile: " + reinterpret_cast<const char*>(message.data()) + " at offset " +
           std::to_string(offset);
}

} // namespace

std::optional<HeadRules> HeadRules::compile(const std::vector<std::string>& expressions,
                                            bool ignoreCase, std::string& error,
                                            std::optional<AgeRule> age) {
    // UTF-8 mode makes (?i) and --ignore-case fold every letter, not only ASCII ones; a server's
    // invalid UTF-8 must not stop the match, only fail to match where it stands.
    const uint32_t options =
        PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | (ignoreCase ? PCRE2_CASELESS : 0u);
    HeadRules rules;
    rules.age_ = age;
    rules.limits_ = std::make_unique<Limits>();
    Limits& limits = *rules.limits_;
    limits.context = pcre2_match_context_create(nullptr);
    if (limits.context == nullptr) {
        error = "out of memory preparing the --match expressions";
        return std::nullopt;
    }
    pcre2_set_match_limit(limits.context, kMatchSteps);
    pcre2_set_depth_limit(limits.context, kMatchDepth);
    // The stack starts small and grows as a match needs it, up to its size. Without it (no
    // memory, or no JIT) the JIT's default stack of 32 KiB serves.
    limits.jitStack = pcre2_jit_stack_create(32 * 1024, kJitStackBytes, nullptr);
    pcre2_jit_stack_assign(limits.context, nullptr, limits.jitStack);
    for (const std::string& expression : expressions) {
        auto compiled = std::make_unique<Compiled>();
        int code = 0;
        PCRE2_SIZE offset = 0;
        compiled->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()),
                                       expression.size(), options, &code, &offset, nullptr);
        if (compiled->code == nullptr) {
            error = compileError(expression, code, offset);
            return std::nullopt;
        }
        // Without JIT (a platform that lacks it) the interpreter gives the same answers, slower.
        pcre2_jit_compile(compiled->code, PCRE2_JIT_COMPLETE);
        compiled->data = pcre2_match_data_create_from_pattern(compiled->code, nullptr);
        if (compiled->data == nullptr) {
            error = "out of memory compiling --match='" + expression + "'";
            return std::nullopt;
        }
        rules.compiled_.push_back(std::move(compiled));
    }
    return rules;
}

bool HeadRules::matches(std::string_view line) const {
    for (const auto& compiled : compiled_) {
        const int result = pcre2_match(compiled->code, reinterpret_cast<PCRE2_SPTR>(line.data()),
                                       line.size(), 0, 0, compiled->data, limits_->context);
        if (result >= 0)
            return true;
    }
    return false;
}

void HeadJudge::write(const char* data, size_t size) {
    if (ranOutOfTime_)
        return; // nothing more is judged
    while (size > 0) {
        const char* lineFeed = static_cast<const char*>(std::memchr(data, '\n', size));
        const size_t take = lineFeed != nullptr ? static_cast<size_t>(lineFeed - data) + 1 : size;
        // Room for the longest line the rules see and its CR LF.
        const size_t room = kMaxMatchedLine + 2 - std::min(line_.size(), kMaxMatchedLine + 2);
        if (!matched_)
            line_.append(data, std::min(take, room));
        lineCut_ = lineCut_ || (!matched_ && take > room);
        data += take;
        size -= take;
        if (lineFeed != nullptr)
            endLine();
    }
}

bool HeadJudge::finish() {
    if (!line_.empty())
        endLine();
    judgeField();
    return matched_ || (!ranOutOfTime_ && ageSelects());
}

void HeadJudge::endLine() {
    std::string_view line = line_;
    // A line that was cut at the bound lost its line end with the rest of it.
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    if (!line.empty() && line.front() == '.')
        line.remove_prefix(1); // dot-stuffing (RFC 1939, section 3)
    line = line.substr(0, kMaxMatchedLine);

    if (matched_) {
        // Nothing more can change the verdict.
    } else if (inBody_) {
        judge(line);
    } else if (line.empty()) {
        judgeField(); // the empty line ends the header; it is neither a field nor a body line
        inBody_ = true;
    } else if ((line.front() == ' ' || line.front() == '\t') && !field_.empty()) {
        unfold(line);
        fieldCut_ = fieldCut_ || lineCut_;
    } else {
        judgeField();
        field_.assign(line);
        fieldCut_ = lineCut_;
    }
    line_.clear();
    lineCut_ = false;
}

// A continuation line joins its field, its leading white space as one space. Past the bound
// nothing is added, not even the space: a head of endless continuation lines would otherwise grow
// the field by a byte for each.
void HeadJudge::unfold(std::string_view line) {
    if (field_.size() >= kMaxMatchedLine) {
        fieldCut_ = true;
        return;
    }
    field_ += ' ';
    const size_t text = line.find_first_not_of(" \t");
    if (text == std::string_view::npos)
        return;
    const std::string_view rest = line.substr(text);
    fieldCut_ = fieldCut_ || rest.size() > kMaxMatchedLine - field_.size();
    field_.append(rest.substr(0, kMaxMatchedLine - field_.size()));
}

void HeadJudge::judgeField() {
    if (field_.empty())
        return;
    noteDate();
    // An age rule alone matches no line: decoding the field's encoded words would be for nothing.
    if (rules_.hasExpressions()) {
        if (field_.find("=?") == std::string::npos)
            judge(field_);
        else
            judge(decodeEncodedWords(field_));
    }
    field_.clear();
}

namespace {

// The body of the header field `field` when its name is `name` (any case), else nothing. RFC 5322's
// obsolete syntax (section 4.5) allows blanks between the name and its colon.
std::optional<std::string_view> fieldBody(std::string_view field, std::string_view name) {
    if (!startsWithIgnoringCase(field, name))
        return std::nullopt;
    field.remove_prefix(name.size());
    field.remove_prefix(std::min(field.find_first_not_of(" \t"), field.size()));
    if (field.empty() || field.front() != ':')
        return std::nullopt;
    return field.substr(1);
}

} // namespace

// Only the first field of each name counts: the topmost Received field is the one the receiving
// server added; the ones below it were added on the way, and a sender may write any of them. A
// field cut at the bound has no date that can be read: a Received field's date is the one after
// its last semicolon, which may have been cut off, leaving an earlier one written to look like it.
void HeadJudge::noteDate() {
    if (!rules_.age() || matched_)
        return;
    if (!received_.seen) {
        if (auto body = fieldBody(field_, "Received")) {
            received_ = {true, fieldCut_ ? std::nullopt : receivedFieldDate(*body)};
            return;
        }
    }
    if (!date_.seen) {
        if (auto body = fieldBody(field_, "Date"))
            date_ = {true, fieldCut_ ? std::nullopt : parseMailDate(*body)};
    }
}

bool HeadJudge::ageSelects() const {
    if (!rules_.age() || !whyNoAge().empty())
        return false;
    const AgeRule& rule = *rules_.age();
    const bool fromReceived = rule.from == DateField::Received && received_.seen;
    const std::time_t date = *(fromReceived ? received_.date : date_.date);
    // Both times lie within the years 1900 to 9999 or near the clock: no difference overflows.
    return rule.now - date > rule.olderThanSeconds;
}

std::string HeadJudge::whyNoAge() const {
    if (!rules_.age() || matched_)
        return {};
    const AgeRule& rule = *rules_.age();
    std::optional<std::time_t> date;
    if (rule.from == DateField::Received && received_.seen) {
        if (!received_.date)
            return "its topmost Received field has no date that can be read";
        date = received_.date;
    } else if (!date_.seen) {
        return rule.from == DateField::Received ? "it has no Received or Date field"
                                                : "it has no Date field";
    } else if (!date_.date) {
        return "its Date field cannot be read";
    } else {
        date = date_.date;
    }
    if (*date - rule.now > kMaxDateAhead)
        return "it is dated more than a day ahead";
    return {};
}

// The run's end is checked before every line, not only when a reply is received: a server has
// a whole batch of lines ready at once, and a rule may take its full kMatchSteps on each of them.
void HeadJudge::judge(std::string_view line) {
    if (matched_ || ranOutOfTime_ || !rules_.hasExpressions())
        return;
    if (outOfTime_ && outOfTime_()) {
        ranOutOfTime_ = true;
        return;
    }
    matched_ = rules_.matches(line);
}

namespace {

// RFC 2047 does not bound a charset name beyond the line; real ones are under 40 characters.
constexpr size_t kMaxCharsetName = 64;

// Charset converters kept open for the run: opening one costs far more than a conversion, and a
// mailbox uses a handful of charsets. A hostile head naming more is converted with converters
// opened and closed each time.
constexpr size_t kMaxCachedConverters = 16;

// One iconv conversion descriptor, closed when the value goes away.
class Converter {
  public:
    explicit Converter(const std::string& charset)
        : charset_(charset), cd_(iconv_open("UTF-8", charset.c_str())) {}
    ~Converter() {
        if (isOpen())
            iconv_close(cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    bool isOpen() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    const std::string& charset() const { return charset_; }

    // Converts the whole of `in`; nothing when it is not valid in the charset.
    std::optional<std::string> convert(std::string_view in) {
        iconv(cd_, nullptr, nullptr, nullptr, nullptr); // a fresh shift state
        std::string out(in.size() * 4 + 16, '\0');
        char* inPtr = const_cast<char*>(in.data());
        size_t inLeft = in.size();
        char* outPtr = out.data();
        size_t outLeft = out.size();
        // The output buffer fits four bytes of UTF-8 for every input byte: enough for every
        // charset, so E2BIG means a converter that misbehaves, and the word stays as it is.
        if (iconv(cd_, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1) ||
            iconv(cd_, nullptr, nullptr, &outPtr, &outLeft) == static_cast<size_t>(-1))
            return std::nullopt;
        out.resize(out.size() - outLeft);
        return out;
    }

  private:
    std::string charset_;
    iconv_t cd_;
};

std::optional<std::string> toUtf8(const std::string& charset, std::string_view text) {
    static std::vector<std::unique_ptr<Converter>> cache;
    for (const auto& converter : cache)
        if (converter->charset() == charset)
            return converter->convert(text);
    auto converter = std::make_unique<Converter>(charset);
    if (!converter->isOpen())
        return std::nullopt;
    std::optional<std::string> converted = converter->convert(text);
    if (cache.size() < kMaxCachedConverters)
        cache.push_back(std::move(converter));
    return converted;
}

// The "Q" encoding (RFC 2047, section 4.2): "_" for a space, "=XX" for any byte.
std::optional<std::string> decodeQ(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '_') {
            out += ' ';
        } else if (text[i] == '=') {
            if (i + 2 >= text.size())
                return std::nullopt;
            const int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// Decodes the encoded word "=?charset?encoding?text?=" that starts at `start`; sets `end` past it.
// Nothing when there is none there, or it cannot be decoded.
std::optional<std::string> decodeWordAt(std::string_view field, size_t start, size_t& end) {
    if (field.substr(start, 2) != "=?")
        return std::nullopt;
    const size_t charsetEnd = field.find('?', start + 2);
    if (charsetEnd == std::string_view::npos || charsetEnd + 2 >= field.size() ||
        field[charsetEnd + 2] != '?')
        return std::nullopt;
    std::string_view charset = field.substr(start + 2, charsetEnd - start - 2);
    charset = charset.substr(0, charset.find('*')); // an RFC 2231 language tag
    const char encoding = field[charsetEnd + 1];
    const size_t textStart = charsetEnd + 3;
    const size_t textEnd = field.find('?', textStart);
    if (charset.empty() || charset.size() > kMaxCharsetName || textEnd == std::string_view::npos ||
        textEnd + 1 >= field.size() || field[textEnd + 1] != '=')
        return std::nullopt;
    const std::string_view text = field.substr(textStart, textEnd - textStart);
    const auto blank = [](char c) { return isBlank(c) || c == '\0'; };
    if (std::any_of(charset.begin(), charset.end(), blank) ||
        std::any_of(text.begin(), text.end(), blank))
        return std::nullopt;
    std::optional<std::string> bytes;
    if (encoding == 'B' || encoding == 'b')
        bytes = decodeBase64Unpadded(text); // RFC 2047, section 4.1: padding may be left out
    else if (encoding == 'Q' || encoding == 'q')
        bytes = decodeQ(text);
    if (!bytes)
        return std::nullopt;
    end = textEnd + 2;
    return toUtf8(std::string(charset), *bytes);
}

} // namespace

std::string decodeEncodedWords(std::string_view field) {
    std::string out;
    bool afterWord = false; // the last thing copied was a decoded word
    size_t i = 0;
    while (i < field.size()) {
        size_t end = 0;
        if (auto word = decodeWordAt(field, i, end)) {
            out += *word;
            i = end;
            afterWord = true;
            continue;
        }
        if (afterWord && isBlank(field[i])) {
            // White space between two encoded words only separates them (RFC 2047, 6.2).
            const size_t next = std::min(field.find_first_not_of(" \t", i), field.size());
            if (auto word = decodeWordAt(field, next, end)) {
                out += *word;
                i = end;
                continue;
            }
            out.append(field.substr(i, next - i));
            i = next;
        } else {
            out += field[i++];
        }
        afterWord = false;
    }
    return out;
}

#include "front/cgi/cgi_form.h"
#include "front/cgi/cgi_policy.h"
#include "run_program.h" // endsWithin

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <random>

using namespace std::string_literals;

TEST(ExtractCgiParm, FindsDecodesOrReportsAbsent) {
    struct Case {
        const char* query;
        const char* name;
        CgiValue expected;
    };
    const Case cases[] = {
        // The name opens the query: no "&" before it.
        {"popserver=mail.example.org&cmd=status", "popserver", "mail.example.org"},
        // The name follows an "&"; the value ends at the next "&" or at the end.
        {"popserver=x&cmd=delete&verbose=on", "cmd", "delete"},
        {"popserver=x&verbose=on", "verbose", "on"},
        // Only inside longer names, at either end: absent.
        {"xcmd=1&cmdx=2", "cmd", std::nullopt},
        {"subcmd=1&cmd=2", "cmd", "2"},
        // The first of two occurrences wins, at the start or further on.
        {"cmd=first&cmd=second", "cmd", "first"},
        {"a=1&cmd=x&cmd=y", "cmd", "x"},
        // Matching is case-sensitive.
        {"Cmd=delete", "cmd", std::nullopt},
        // An empty query has no parameters.
        {"", "cmd", std::nullopt},
        // A name without "=" is absent; with "=" and nothing after it the value is empty.
        {"cmd", "cmd", std::nullopt},
        {"cmd&x=1", "cmd", std::nullopt},
        {"cmd=&x=1", "cmd", ""},
        {"x=1&cmd=", "cmd", ""},
        // Matching works on the encoded text: an escaped "&" neither ends a value nor opens a name.
        {"p=a%26b%3Dc&q=1", "p", "a&b=c"},
        {"a=%26p=1", "p", std::nullopt},
        // "+" is a blank; an escaped "+" is a plus sign.
        {"p=a+b+%2B", "p", "a b +"},
        // Lower- and upper-case hexadecimal digits decode alike.
        {"p=%4a%4A%ff", "p", "JJ\xff"},
        // A single pass: the "%" made by an escape is not decoded again.
        {"p=%2541", "p", "%41"},
        // Escapes read as strtol reads two characters in base 16: a leading blank, a sign...
        {"p=% 9x", "p", "\tx"},
        {"p=%+Ax", "p", "\nx"},
        {"p=%-1x", "p", "\xffx"}, // -1 keeps its low 8 bits
        // ...and reading stops at a non-digit, but both characters are used up.
        {"p=%4gx", "p", "\x04x"},
        // No digits give byte 0, which ends the value there; so does an escaped NUL.
        {"p=ab%zzcd", "p", "ab"},
        {"p=ab%00cd", "p", "ab"},
        {"p=ab%0xcd", "p", "ab"}, // "0x" is only a zero in two characters
        // UTF-8 from a browser: the bytes, as they came.
        {"p=caf%C3%A9", "p", "caf\xC3\xA9"},
        // A "%" without two characters after it is no escape and stays as it is, at the end of the
        // query or of a value cut at "&".
        {"p=100%", "p", "100%"},
        {"p=%4", "p", "%4"},
        {"p=a%4&q=1", "p", "a%4"},
        {"p=a%&q=1", "p", "a%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "query \"" << c.query << "\", name " << c.name);
        EXPECT_EQ(extractCgiParm(c.name, c.query), c.expected);
    }
}

TEST(ExtractCgiParm, LeavesTheQueryAsItWas) {
    const std::string query = "p=a+b%41&q=%25";
    const std::string before = query;
    EXPECT_EQ(extractCgiParm("p", query), "a bA");
    EXPECT_EQ(extractCgiParm("q", query), "%");
    EXPECT_EQ(query, before);
}

TEST(UrlDecode, ShortensByTwoBytesPerEscape) {
    std::string text = "a+%41%62+c";
    urlDecode(text);
    EXPECT_EQ(text, "a Ab c");
    EXPECT_EQ(text.size(), "a+%41%62+c"s.size() - 2 * 2);
}

// Random texts made of the characters that matter to the decoder: whatever they hold, decoding
// never grows the text, and (under the sanitizers) never touches a byte past its end.
TEST(UrlDecode, NeverGrowsTheText) {
    const std::string alphabet = "%+-  \t0aF9gz&="s + '\0';
    std::mt19937 random(20240601); // a fixed seed: a failure repeats
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1), length(0, 12);
    for (int round = 0; round < 20000; ++round) {
        std::string text(length(random), ' ');
        for (char& c : text)
            c = alphabet[pick(random)];
        const std::string before = text;
        urlDecode(text);
        ASSERT_LE(text.size(), before.size()) << testing::PrintToString(before);
        ASSERT_EQ(text.find('\0'), std::string::npos) << testing::PrintToString(before);
    }
}

TEST(CgiFree, WipesAValueAndAcceptsAnAbsentOne) {
    CgiValue value = extractCgiParm("poppasswd", "poppasswd=secret");
    ASSERT_TRUE(value);
    cgiFree(value);
    EXPECT_FALSE(value);
    CgiValue absent;
    cgiFree(absent);
    EXPECT_FALSE(absent);
}

namespace {

// Reads a request's body as the CGI run would, with `input` waiting on standard input and the
// input ended after it.
FormBody readBody(const char* method, const char* type, const char* length,
                  const std::string& input) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return FormBody{std::nullopt, "no pipe"};
    const bool fed =
        write(fds[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
    close(fds[1]);
    FormBody body = readFormBody(method, type, length, fds[0], 5);
    close(fds[0]);
    if (!fed)
        body.refusal = "input not fed";
    return body;
}

} // namespace

TEST(ReadFormBody, ReadsExactlyTheFormDataOfAPost) {
    constexpr const char* kForm = "application/x-www-form-urlencoded";
    const std::string refused = "Refused the request: ";
    struct Case {
        const char* method;
        const char* type;
        const char* length;
        std::string input;
        CgiValue data;
        std::string refusal;
    };
    const Case cases[] = {
        // GET has no form data and reads nothing; nor does a run by hand, without a method.
        {"GET", nullptr, nullptr, "", std::nullopt, ""},
        {"GET", kForm, "5", "a=b&c", std::nullopt, ""},
        {nullptr, nullptr, nullptr, "", std::nullopt, ""},
        // Any other method runs no session: a HEAD with cmd=delete must not empty a mailbox.
        {"HEAD", nullptr, nullptr, "", std::nullopt,
         refused + "only GET and POST requests run a session; no connection was tried\n"},
        {"PUT", kForm, "3", "a=b", std::nullopt,
         refused + "only GET and POST requests run a session; no connection was tried\n"},
        {"post", kForm, "3", "a=b", std::nullopt, // methods are case-sensitive
         refused + "only GET and POST requests run a session; no connection was tried\n"},
        // A form post: exactly CONTENT_LENGTH bytes, whatever follows them.
        {"POST", kForm, "3", "a=b", "a=b", ""},
        {"POST", kForm, "3", "a=bEXTRA", "a=b", ""},
        {"POST", kForm, "0", "", "", ""},
        // The type may differ in case and carry a charset.
        {"POST", "Application/X-WWW-Form-URLEncoded; charset=UTF-8", "3", "a=b", "a=b", ""},
        // The largest body accepted.
        {"POST", kForm, "8192", std::string(8192, 'x'), std::string(8192, 'x'), ""},
        // Form encoding writes a NUL as %00: a raw one would have cut the fields after it (a
        // deletion's limit among them) off, and is refused.
        {"POST", kForm, "7", "a=b\0c=d"s, std::nullopt,
         refused + "the form data holds a NUL byte; no connection was tried\n"},
        {"POST", kForm, "25", "cmd=delete\0&older_than=30"s, std::nullopt,
         refused + "the form data holds a NUL byte; no connection was tried\n"},
        // Other types, and none at all, are refused.
        {"POST", "multipart/form-data; boundary=x", "3", "a=b", std::nullopt,
         refused + "a POST must carry form data (application/x-www-form-urlencoded); "
                   "no connection was tried\n"},
        {"POST", nullptr, "3", "a=b", std::nullopt,
         refused + "a POST must carry form data (application/x-www-form-urlencoded); "
                   "no connection was tried\n"},
        {"POST", "application/x-www-form-urlencodedX", "3", "a=b", std::nullopt,
         refused + "a POST must carry form data (application/x-www-form-urlencoded); "
                   "no connection was tried\n"},
        // A missing or empty length.
        {"POST", kForm, nullptr, "a=b", std::nullopt,
         refused + "the form data has no length (CONTENT_LENGTH); no connection was tried\n"},
        {"POST", kForm, "", "a=b", std::nullopt,
         refused + "the form data has no length (CONTENT_LENGTH); no connection was tried\n"},
        // Malformed lengths: a sign, blanks, letters.
        {"POST", kForm, "-1", "", std::nullopt,
         refused + "the length of the form data (CONTENT_LENGTH) is not a number; "
                   "no connection was tried\n"},
        {"POST", kForm, " 3", "a=b", std::nullopt,
         refused + "the length of the form data (CONTENT_LENGTH) is not a number; "
                   "no connection was tried\n"},
        {"POST", kForm, "3x", "a=b", std::nullopt,
         refused + "the length of the form data (CONTENT_LENGTH) is not a number; "
                   "no connection was tried\n"},
        // One byte over the limit, and a number beyond any range.
        {"POST", kForm, "8193", std::string(8193, 'x'), std::nullopt,
         refused + "the form data is larger than 8192 bytes; no connection was tried\n"},
        {"POST", kForm, "99999999999999999999999", "", std::nullopt,
         refused + "the form data is larger than 8192 bytes; no connection was tried\n"},
        // Input that ends before the promised length.
        {"POST", kForm, "10", "a=b", std::nullopt,
         refused + "the form data ended after 3 of its 10 bytes; no connection was tried\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.method ? c.method : "(no method)") << " "
                                        << (c.type ? c.type : "(no type)") << " length "
                                        << (c.length ? c.length : "(none)"));
        const FormBody body = readBody(c.method, c.type, c.length, c.input);
        EXPECT_EQ(body.data, c.data);
        EXPECT_EQ(body.refusal, c.refusal);
    }
}

// Input that stays open without the promised bytes (a visitor that stops sending) is refused
// when the time given for it has passed, with what came.
TEST(FormBody, InputThatStopsComingIsRefusedAtItsTime) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(write(fds[1], "a=b", 3), 3); // and the write end stays open
    const auto before = std::chrono::steady_clock::now();
    const FormBody body =
        readFormBody("POST", "application/x-www-form-urlencoded", "10", fds[0], 1);
    const auto took = std::chrono::steady_clock::now() - before;
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(body.data, std::nullopt);
    EXPECT_EQ(body.refusal, "Refused the request: the form data did not come within 1 seconds (3 "
                            "of its 10 bytes came); no connection was tried\n");
    // It waited its whole second (a floor that a slower machine only passes further), and gave up
    // then, not at the end of an input that never ends.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, endsWithin(1));
}

TEST(FormBody, ComesWithinTheReplyLimitOrTheWholeRequestsWhenShorter) {
    struct Case {
        int timeout, maxTime, seconds;
    };
    const Case cases[] = {
        {30, 120, 30}, // the defaults: a line of the client is awaited as one of the server
        {30, 10, 10},  // the whole request may be shorter
        {0, 120, 120}, // no reply limit: the whole request's
        {30, 0, 30},   // no limit on the whole: the reply limit still holds
        {0, 0, 0},     // both lifted by the configuration: no limit
    };
    for (const auto& c : cases)
        EXPECT_EQ(formBodySeconds(c.timeout, c.maxTime), c.seconds)
            << c.timeout << " " << c.maxTime;
}

TEST(CgiParameter, PrefersTheFormDataAndFallsBackToTheQuery) {
    const FormBody posted{"popserver=from-body&cmd=", {}};
    EXPECT_EQ(cgiParameter("popserver", posted, "popserver=from-query"), "from-body");
    EXPECT_EQ(cgiParameter("cmd", posted, "cmd=delete"), ""); // present, even empty: the body's
    EXPECT_EQ(cgiParameter("verbose", posted, "verbose=on"), "on");
    EXPECT_EQ(cgiParameter("poppasswd", posted, "verbose=on"), std::nullopt);
    EXPECT_EQ(cgiParameter("popserver", FormBody{}, "popserver=from-query"), "from-query");
}

TEST(NamesAPort, RefusesEveryWayOfGivingAPort) {
    struct Case {
        const char* server;
        bool namesAPort;
    };
    const Case cases[] = {
        {"mail.example.org", false},    // a host name: the POP3 port
        {"192.0.2.1", false},           // an address: the POP3 port
        {"mail.example.org:110", true}, // even the POP3 port itself, written out
        {"mail.example.org:22", true},
        {"mail.example.org:0", true},   // a port that cannot be, still an attempt
        {"mail.example.org:ssh", true}, // a service name
        {":110", true},                 // a port without a host
        {"mail.example.org:", true},    // a colon alone
        {"[2001:db8::1]", false},       // an IPv6 address: its colons are no port
        {"pop3s://[::1]", false},       // the same after a scheme
        {"[2001:db8::1]:110", true},    // but a port after the brackets is one
        {"pop3://[::1]:2110", true},
        {"2001:db8::1", true}, // a bare IPv6 address: it cannot be told from a port
    };
    for (const auto& c : cases)
        EXPECT_EQ(namesAPort(c.server), c.namesAPort) << c.server;
}

TEST(ApplySecurity, MapsTheFormsChoiceToAServerArgument) {
    const std::string conflict = "Refused the server: it names ";
    struct Case {
        const char* field;
        CgiValue security;
        const char* argument; // "" when refused
        bool starttls;
        std::string refusal; // its start, "" when not refused
    };
    const Case cases[] = {
        // No choice, as before the form had one: the field as it is.
        {"pop.example.org", std::nullopt, "pop.example.org", false, ""},
        {"pop3s://pop.example.org", std::nullopt, "pop3s://pop.example.org", false, ""},
        // TLS: a bare host gets the scheme; one written out stays, in any case.
        {"pop.example.org", "tls", "pop3s://pop.example.org", false, ""},
        {"POP3S://pop.example.org", "tls", "POP3S://pop.example.org", false, ""},
        {"[2001:db8::1]", "tls", "pop3s://[2001:db8::1]", false, ""},
        // STARTTLS: port 110, with STLS before the login.
        {"pop.example.org", "starttls", "pop.example.org", true, ""},
        {"pop3://pop.example.org", "starttls", "pop3://pop.example.org", true, ""},
        // Plain: the host as it is, pop3:// agreeing.
        {"pop.example.org", "plain", "pop.example.org", false, ""},
        {"pop3://pop.example.org", "plain", "pop3://pop.example.org", false, ""},
        // A scheme that contradicts the choice: neither wins, the request is refused.
        {"pop3://pop.example.org", "tls", "", false, conflict + "pop3://"},
        {"pop3s://pop.example.org", "plain", "", false, conflict + "pop3s://"},
        {"pop3s://pop.example.org", "starttls", "", false, conflict + "pop3s://"},
        // Only the form's own values, exactly.
        {"pop.example.org", "TLS", "", false, "Refused the request: the connection must be"},
        {"pop.example.org", "", "", false, "Refused the request: the connection must be"},
        // What does not parse is left to the checks and the session after this.
        {"ftp://pop.example.org", "tls", "pop3s://ftp://pop.example.org", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.field << " " << c.security.value_or("(none)"));
        const CgiServer server = applySecurity(c.field, c.security);
        EXPECT_EQ(server.argument, c.argument);
        EXPECT_EQ(server.starttls, c.starttls);
        EXPECT_EQ(server.refusal.substr(0, c.refusal.size()), c.refusal);
        EXPECT_EQ(server.refusal.empty(), c.refusal.empty());
    }
}

TEST(AllowedServers, ListsWhatTheFormMayReach) {
    std::string error;
    const auto list = parseAllowedServers(
        "pop.example.org, POP3S://Secure.Example.org\tpop3://192.0.2.7,,\n[2001:db8::1]", error);
    ASSERT_TRUE(list) << error;
    struct Case {
        const char* server;
        bool allowed;
    };
    const Case cases[] = {
        // A host without a scheme in the list: any kind of connection to it.
        {"pop.example.org", true},
        {"pop3s://pop.example.org", true},
        {"pop3://pop.example.org/", true},
        // Host names are compared without regard to case, on either side.
        {"POP.Example.ORG", true},
        {"pop3s://secure.example.org", true},
        // A scheme in the list allows that kind only.
        {"secure.example.org", false},
        {"pop3://secure.example.org", false},
        {"192.0.2.7", true},
        {"pop3s://192.0.2.7", false},
        // IPv6 addresses in brackets, as written (hexadecimal digits in either case).
        {"[2001:DB8::1]", true},
        {"pop3s://[2001:db8::1]", true},
        {"[2001:db8:0::1]", false},
        // Anything else, however close: refused, and nothing is looked up to compare.
        {"pop.example.org.", false},
        {"mail.example.org", false},
        {"example.org", false},
        {"192.0.2.70", false},
        {"pop.example.org.evil.test", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isAllowedServer(*list, c.server), c.allowed) << c.server;
}

TEST(AllowedServers, RefusesAListThatCannotBeMeant) {
    std::string error;
    // An empty list is a list: it allows nothing.
    const auto empty = parseAllowedServers(" , ", error);
    ASSERT_TRUE(empty);
    EXPECT_FALSE(isAllowedServer(*empty, "pop.example.org"));
    struct Case {
        const char* list;
        const char* error;
    };
    const Case cases[] = {
        // The form never names a port, so an entry with one could never be meant.
        {"pop.example.org:995", "\"pop.example.org:995\" names a port; the form uses the default "
                                "ports"},
        {"imap://pop.example.org", "unknown scheme in \"imap://pop.example.org\": use pop3:// or "
                                   "pop3s://, or give host[:port] alone"},
        {"pop3s://user@pop.example.org", "only host[:port] may follow the scheme in "
                                         "\"pop3s://user@pop.example.org\": give the user name "
                                         "as its own argument"},
    };
    for (const auto& c : cases) {
        error.clear();
        EXPECT_FALSE(parseAllowedServers(c.list, error)) << c.list;
        EXPECT_EQ(error, c.error);
    }
    error.clear();
    EXPECT_FALSE(parseAllowedServers(std::string(kMaxServerListBytes + 1, 'a'), error));
    EXPECT_EQ(error, "it is longer than 65536 bytes");
}

TEST(ReadCgiTimeLimits, DefaultsEndEveryRequestAndTheWebServerMayChangeThem) {
    const std::string refused = "Refused the request: ";
    struct Case {
        const char* timeout; // MAILBROOM_CGI_TIMEOUT, null when unset
        const char* maxTime; // MAILBROOM_CGI_MAX_TIME
        int timeoutSeconds;
        int maxTimeSeconds;
        std::string refusal;
    };
    const Case cases[] = {
        {nullptr, nullptr, 30, 120, ""}, // a visitor's silent server holds nobody for long
        {"5", nullptr, 5, 120, ""},
        {nullptr, "60", 30, 60, ""},
        {"0", "0", 0, 0, ""}, // the configuration may lift both
        {"ten", nullptr, 30, 120,
         refused + "MAILBROOM_CGI_TIMEOUT in the web server's configuration is not a number of "
                   "seconds from 0 to 86400; no connection was tried\n"},
        {"5", "", 5, 120,
         refused + "MAILBROOM_CGI_MAX_TIME in the web server's configuration is not a number of "
                   "seconds from 0 to 86400; no connection was tried\n"},
        {"86401", nullptr, 30, 120,
         refused + "MAILBROOM_CGI_TIMEOUT in the web server's configuration is not a number of "
                   "seconds from 0 to 86400; no connection was tried\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.timeout ? c.timeout : "(unset)") << " "
                                        << (c.maxTime ? c.maxTime : "(unset)"));
        int timeoutSeconds = -1, maxTimeSeconds = -1;
        EXPECT_EQ(readCgiTimeLimits(c.timeout, c.maxTime, timeoutSeconds, maxTimeSeconds),
                  c.refusal);
        EXPECT_EQ(timeoutSeconds, c.timeoutSeconds);
        EXPECT_EQ(maxTimeSeconds, c.maxTimeSeconds);
    }
}

// The form's age (older_than, days) and size (keep_under, MiB) become the job's --older-than
// (seconds) and --keep-under (bytes); anything but a plain number in range refuses the request,
// and so does either one with a count.
TEST(ReadCgiLimits, TakesWholeDaysAndMegabytesForADeletionOnly) {
    constexpr long kDay = 86400;
    constexpr long kMiB = 1048576;
    const std::string age = "Refused the request: the age (older_than) must be a whole number of "
                            "days from 1 to 36500; no connection was tried\n";
    const std::string size = "Refused the request: the mailbox size (keep_under) must be a whole "
                             "number of MB from 1 to 1048576; no connection was tried\n";
    const std::string counting = "Refused the request: the age and the mailbox size (older_than, "
                                 "keep_under) choose what a deletion takes, but the request asks "
                                 "only to count (cmd is not delete); no connection was tried\n";
    struct Case {
        CgiValue olderThan, keepUnder;
        bool deletes;
        std::optional<long> seconds, bytes;
        std::string refusal;
    };
    const Case cases[] = {
        // Neither given: nothing set, either mode.
        {std::nullopt, std::nullopt, true, std::nullopt, std::nullopt, ""},
        {std::nullopt, std::nullopt, false, std::nullopt, std::nullopt, ""},
        // Named but empty: a limit asked for and not given is no limit to drop, in either mode.
        {"", std::nullopt, true, std::nullopt, std::nullopt, age},
        {std::nullopt, "", true, std::nullopt, std::nullopt, size},
        {"", "", false, std::nullopt, std::nullopt, age},
        // Days become seconds, MiB bytes; the smallest and largest of each.
        {"30", std::nullopt, true, 30 * kDay, std::nullopt, ""},
        {"1", std::nullopt, true, kDay, std::nullopt, ""},
        {"36500", std::nullopt, true, 36500 * kDay, std::nullopt, ""},
        {std::nullopt, "5", true, std::nullopt, 5 * kMiB, ""},
        {std::nullopt, "1", true, std::nullopt, kMiB, ""},
        {std::nullopt, "1048576", true, std::nullopt, 1048576 * kMiB, ""}, // 1 TiB
        // Both at once: each reaches its field.
        {"7", "100", true, 7 * kDay, 100 * kMiB, ""},
        // Zero, and one past the top: out of range.
        {"0", std::nullopt, true, std::nullopt, std::nullopt, age},
        {"36501", std::nullopt, true, std::nullopt, std::nullopt, age},
        {std::nullopt, "0", true, std::nullopt, std::nullopt, size},
        {std::nullopt, "1048577", true, std::nullopt, std::nullopt, size},
        // A number beyond the range of long does not wrap into range.
        {"18446744073709551617", std::nullopt, true, std::nullopt, std::nullopt, age},
        {std::nullopt, "99999999999999999999999", true, std::nullopt, std::nullopt, size},
        // Signs, blanks, fractions, exponents, hexadecimal: only digits are a number here.
        {"-1", std::nullopt, true, std::nullopt, std::nullopt, age},
        {"+30", std::nullopt, true, std::nullopt, std::nullopt, age},
        {" 30", std::nullopt, true, std::nullopt, std::nullopt, age},
        {"30 ", std::nullopt, true, std::nullopt, std::nullopt, age},
        {"1.5", std::nullopt, true, std::nullopt, std::nullopt, age},
        {std::nullopt, "1e3", true, std::nullopt, std::nullopt, size},
        {std::nullopt, "0x10", true, std::nullopt, std::nullopt, size},
        // --older-than's units are not the form's: a day count only, and MB without a suffix.
        {"30d", std::nullopt, true, std::nullopt, std::nullopt, age},
        {"2w", std::nullopt, true, std::nullopt, std::nullopt, age},
        {std::nullopt, "5M", true, std::nullopt, std::nullopt, size},
        // Words, and a blank that "+" decoded to.
        {"thirty", std::nullopt, true, std::nullopt, std::nullopt, age},
        {" ", std::nullopt, true, std::nullopt, std::nullopt, age},
        // One good, one bad: refused, and the good one does not reach the job alone.
        {"30", "lots", true, std::nullopt, std::nullopt, size},
        {"0", "5", true, std::nullopt, std::nullopt, age},
        // With a count, a good value is refused, not turned into a dry run.
        {"30", std::nullopt, false, std::nullopt, std::nullopt, counting},
        {std::nullopt, "5", false, std::nullopt, std::nullopt, counting},
        {"30", std::nullopt, false, std::nullopt, std::nullopt, counting},
        // A bad value with a count: the value is what to fix.
        {"abc", std::nullopt, false, std::nullopt, std::nullopt, age},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "older_than " << c.olderThan.value_or("(absent)") << ", keep_under "
                     << c.keepUnder.value_or("(absent)") << (c.deletes ? ", delete" : ", count"));
        const CgiLimits limits =
            readCgiLimits(StrictField{c.olderThan}, StrictField{c.keepUnder}, c.deletes);
        EXPECT_EQ(limits.olderThan, c.seconds);
        EXPECT_EQ(limits.keepUnder, c.bytes);
        EXPECT_EQ(limits.refusal, c.refusal);
    }
}

// A limit that the request names in a way the run cannot take exactly is refused with a line of
// its own, never dropped: without it a deletion takes every message.
TEST(ReadCgiLimits, RefusesALimitThatCannotBeTakenExactly) {
    const std::string age = "Refused the request: the age (older_than) must be a whole number of "
                            "days from 1 to 36500; no connection was tried\n";
    using F = FieldFault;
    struct Case {
        const char* age; // the value of older_than, null when it has none
        FieldFault ageFault, sizeFault;
        std::string refusal;
    };
    const Case cases[] = {
        {nullptr, F::Unreadable, F::None, age},
        {nullptr, F::Repeated, F::None,
         "Refused the request: the age (older_than) is given more than once; no connection was "
         "tried\n"},
        {nullptr, F::None, F::Misspelled,
         "Refused the request: a field spelled like the mailbox size (keep_under), but not as the "
         "form spells it, was given; no connection was tried\n"},
        // A good value beside a fault does not go ahead alone.
        {"30", F::None, F::Repeated,
         "Refused the request: the mailbox size (keep_under) is given more than once; no "
         "connection was tried\n"},
    };
    for (const auto& c : cases) {
        for (const bool deletes : {true, false}) {
            const StrictField olderThan{c.age ? CgiValue(c.age) : std::nullopt, c.ageFault};
            const CgiLimits limits =
                readCgiLimits(olderThan, StrictField{std::nullopt, c.sizeFault}, deletes);
            EXPECT_EQ(limits.olderThan, std::nullopt);
            EXPECT_EQ(limits.keepUnder, std::nullopt);
            EXPECT_EQ(limits.refusal, c.refusal);
        }
    }
}

// Every spelling of a field that could mean it: taken exactly once, or named as a fault.
TEST(StrictParameter, TakesTheFieldExactlyOrSaysWhyNot) {
    using F = FieldFault;
    struct Case {
        const char* body; // the form data; null for a GET
        const char* query;
        CgiValue value;
        FieldFault fault;
    };
    const Case cases[] = {
        // Absent; given once, in the body or the query string.
        {nullptr, "cmd=delete", std::nullopt, F::None},
        {nullptr, "cmd=delete&older_than=30", "30", F::None},
        {"older_than=30&cmd=delete", "", "30", F::None},
        {"cmd=delete", "older_than=30", "30", F::None},
        // Empty is given as empty: the caller refuses it.
        {nullptr, "older_than=&cmd=delete", "", F::None},
        // A name is decoded before it is compared: an escaped letter or "_" is the same name.
        {nullptr, "older%5Fthan=30", "30", F::None},
        {nullptr, "%6Flder_than=30", "30", F::None},
        // The value decodes as usual, "+" included; what it says is the caller's to judge.
        {nullptr, "older_than=%33%30", "30", F::None},
        {nullptr, "older_than=3+0", "3 0", F::None},
        // Only inside a longer name: another field.
        {nullptr, "xolder_than=30&older_thanx=1", std::nullopt, F::None},
        // Repeated, whatever the values and wherever they stand.
        {nullptr, "older_than=&older_than=30", std::nullopt, F::Repeated},
        {nullptr, "older_than=30&older_than=30", std::nullopt, F::Repeated},
        {"older_than=30", "older_than=30", std::nullopt, F::Repeated},
        {nullptr, "older_than=30&older%5Fthan=7", std::nullopt, F::Repeated},
        // Spelled otherwise: case, the command line's "-", no "_", a blank, a NUL in the name.
        {nullptr, "OLDER_THAN=30", std::nullopt, F::Misspelled},
        {nullptr, "Older_Than=30", std::nullopt, F::Misspelled},
        {"older-than=30", "", std::nullopt, F::Misspelled},
        {nullptr, "olderthan=30", std::nullopt, F::Misspelled},
        {nullptr, "older+than=30", std::nullopt, F::Misspelled},
        {nullptr, "older_than%00=30", std::nullopt, F::Misspelled},
        {nullptr, "older_than%=30", std::nullopt, F::Misspelled},
        {nullptr, "older_than[]=30", std::nullopt, F::Misspelled},
        // Beside the right spelling, a wrong one still refuses: which one was meant?
        {nullptr, "older_than=30&OLDER_THAN=7", std::nullopt, F::Misspelled},
        // ";" as a separator of pairs, which some servers take.
        {nullptr, "cmd=delete;older_than=30", std::nullopt, F::Misspelled},
        {nullptr, "x=1;a=2;older_than=30", std::nullopt, F::Misspelled},
        // A value with a NUL or an escape that is no escape; a name without "=".
        {nullptr, "older_than=%0030", std::nullopt, F::Unreadable},
        {nullptr, "older_than=%%33", std::nullopt, F::Unreadable},
        {nullptr, "older_than=30%", std::nullopt, F::Unreadable},
        {nullptr, "older_than=%3", std::nullopt, F::Unreadable},
        {nullptr, "older_than=%3g", std::nullopt, F::Unreadable},
        {nullptr, "older_than=% 3", std::nullopt, F::Unreadable},
        {nullptr, "older_than&cmd=delete", std::nullopt, F::Unreadable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "body " << (c.body ? c.body : "(none)") << ", query " << c.query);
        const FormBody body{c.body ? CgiValue(c.body) : std::nullopt, {}};
        const StrictField field = strictParameter("older_than", body, c.query);
        EXPECT_EQ(field.value, c.value);
        EXPECT_EQ(field.fault, c.fault);
    }
}

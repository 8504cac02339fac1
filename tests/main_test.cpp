#include "front/cli/command_line.h"
#include "main.h"
#include "system/captured_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/prctl.h>

using namespace std::string_literals;

namespace {

CommandLine parse(std::vector<const char*> args) {
    args.insert(args.begin(), "mailbroom");
    return parseCommandLine(static_cast<int>(args.size()), args.data());
}

} // namespace

TEST(ParseCommandLine, ReadsFlagsByTheirSecondCharacter) {
    struct Case {
        std::vector<const char*> args;
        int verbose;
        Mode mode;
        int bodyLines;
        const char* filterCmd; // nullptr: no filter
        int firstPositional;
    };
    const Case cases[] = {
        // No flags: the server comes first.
        {{"host", "user", "pw"}, 0, Mode::None, 0, nullptr, 1},
        // Each -v counts; a combined -vv counts once.
        {{"-v", "-v", "-vv", "-s", "h", "u", "p"}, 3, Mode::Status, 0, nullptr, 5},
        // The later of -s and -d wins, either way round.
        {{"-s", "-d", "h", "u", "p"}, 0, Mode::Delete, 0, nullptr, 3},
        {{"-d", "-s", "h", "u", "p"}, 0, Mode::Status, 0, nullptr, 3},
        // Trailing letters of -s are ignored (those of -d are refused: see below).
        {{"-sx", "h", "u", "p"}, 0, Mode::Status, 0, nullptr, 2},
        // -tN as atoi reads N: a sign, blanks, trailing letters, nothing; a later -t wins.
        {{"-t5", "h", "u", "p"}, 0, Mode::None, 5, nullptr, 2},
        {{"-t-3", "h", "u", "p"}, 0, Mode::None, -3, nullptr, 2},
        {{"-t 4x", "h", "u", "p"}, 0, Mode::None, 4, nullptr, 2},
        {{"-t", "h", "u", "p"}, 0, Mode::None, 0, nullptr, 2},
        {{"-t1", "-t2", "h", "u", "p"}, 0, Mode::None, 2, nullptr, 3},
        {{"-t99999999999", "h", "u", "p"}, 0, Mode::None, 2147483647, nullptr, 2},
        // -ePROG is taken whole, blanks included (an empty one is refused: see below).
        {{"-egrep -q spam", "h", "u", "p"}, 0, Mode::None, 0, "grep -q spam", 2},
        {{"-ea", "-eb", "h", "u", "p"}, 0, Mode::None, 0, "b", 3},
        // A value standing alone is not taken: it becomes the server and the rest shift.
        {{"-t", "5", "h", "u", "p"}, 0, Mode::None, 0, nullptr, 2},
        // A lone "-" and "--" are skipped; "--" does not end the flags.
        {{"-", "--", "-s", "h", "u", "p"}, 0, Mode::Status, 0, nullptr, 4},
        // Trailing letters of -v count for nothing, as those of -s.
        {{"-vq", "-s", "h", "u", "p"}, 1, Mode::Status, 0, nullptr, 3},
        // Flags are only read before the server: a password may begin with "-".
        {{"-s", "h", "u", "-v"}, 0, Mode::Status, 0, nullptr, 2},
    };
    for (const auto& c : cases) {
        const CommandLine line = parse(c.args);
        SCOPED_TRACE(
            testing::PrintToString(std::vector<std::string>(c.args.begin(), c.args.end())));
        EXPECT_EQ(line.verbose, c.verbose);
        EXPECT_EQ(line.mode, c.mode);
        EXPECT_EQ(line.bodyLines, c.bodyLines);
        EXPECT_EQ(line.filterCmd.has_value(), c.filterCmd != nullptr);
        if (c.filterCmd != nullptr && line.filterCmd) {
            EXPECT_EQ(*line.filterCmd, c.filterCmd);
        }
        EXPECT_EQ(line.firstPositional, c.firstPositional);
    }
}

TEST(ParseCommandLine, RefusesLinesThatWouldDoWhatNobodyMeant) {
    struct Case {
        std::vector<const char*> args;
        const char* error;
    };
    const Case cases[] = {
        // A typo for a dry run must not empty the mailbox.
        {{"-dry-run", "-efoo", "h", "u", "p"}, "unknown flag -dry-run: -d takes nothing after it"},
        {{"-dx", "h", "u", "p"}, "unknown flag -dx: -d takes nothing after it"},
        // A letter the program does not know is refused, never skipped: each means something to
        // users of other tools, and skipping it would run what nobody asked for.
        {{"-d", "-n", "h", "u", "p"}, // make's and rsync's dry run: "-d" alone would delete
         "unknown flag -n: the flags are -v, -s, -d, -tN and -ePROG (see --help)"},
        {{"-q", "-d", "h", "u", "p"}, // quiet, elsewhere
         "unknown flag -q: the flags are -v, -s, -d, -tN and -ePROG (see --help)"},
        {{"-h", "h", "u", "p"}, // help, elsewhere
         "unknown flag -h: the flags are -v, -s, -d, -tN and -ePROG (see --help)"},
        {{"-x", "-s", "h", "u", "p"},
         "unknown flag -x: the flags are -v, -s, -d, -tN and -ePROG (see --help)"},
        // An empty or blank filter, as "-e$UNSET" gives, would judge every message alike.
        {{"-d", "-e", "h", "u", "p"}, "the filter command given with -e is empty"},
        {{"-d", "-e \t ", "h", "u", "p"}, "the filter command given with -e is empty"},
        // ... unless a later -e replaces it.
        {{"-e", "-egrep x", "h", "u", "p"}, ""},
        // An option after the password would be dropped without a word.
        {{"-d", "h", "u", "p", "--timeout=60"},
         "--timeout=60 comes after the password: options go before the server argument"},
        {{"--password-file=f", "-d", "h", "u", "-v"},
         "-v comes after the password: options go before the server argument"},
        // --quiet would hide what -v asks to see.
        {{"--quiet", "-v", "-d", "h", "u", "p"},
         "--quiet and -v ask for opposite things: give one of them"},
        // Other extra arguments stay ignored, and the password itself may begin with "-".
        {{"-d", "h", "u", "p", "extra"}, ""},
        {{"-d", "h", "u", "-p"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(
            testing::PrintToString(std::vector<std::string>(c.args.begin(), c.args.end())));
        EXPECT_EQ(parse(c.args).error, c.error);
    }
}

TEST(ParseCommandLine, ReadsLongOptions) {
    struct Case {
        std::vector<const char*> args;
        bool pipelining;
        int jobs;
        const char* error; // "" when the line is good
    };
    const Case cases[] = {
        {{"--no-pipelining", "-d", "h", "u", "p"}, false, 1, ""},
        {{"--jobs=4", "-d", "h", "u", "p"}, true, 4, ""},
        {{"--jobs=64", "h", "u", "p"}, true, 64, ""}, // the most allowed
        {{"--", "-d", "h", "u", "p"}, true, 1, ""},   // a lone "--" is still skipped
        {{"--jobs=0", "h", "u", "p"}, true, 1, "--jobs needs a number from 1 to 64"},
        {{"--jobs=65", "h", "u", "p"}, true, 1, "--jobs needs a number from 1 to 64"},
        {{"--jobs=2x", "h", "u", "p"}, true, 1, "--jobs needs a number from 1 to 64"},
        // The value may be the next argument; here the server is taken for it and refused.
        {{"--jobs", "h", "u", "p"}, true, 1, "--jobs needs a number from 1 to 64"},
        {{"--jobs", "3", "-d", "h", "u", "p"}, true, 3, ""},
        {{"--jobs"}, true, 1, "--jobs needs a value"}, // nothing left to take
        {{"--no-pipelining=yes", "h", "u", "p"}, true, 1, "--no-pipelining takes no value"},
        {{"--frobnicate", "h", "u", "p"}, true, 1, "unknown option --frobnicate"},
        {{"--timeout=86401", "h", "u", "p"},
         true,
         1,
         "--timeout needs a number of seconds from 0 (no limit) to 86400"},
        {{"--max-time=-1", "h", "u", "p"},
         true,
         1,
         "--max-time needs a number of seconds from 0 (no limit) to 86400"},
        {{"--max-time", "h", "u", "p"}, // the next argument is its value
         true,
         1,
         "--max-time needs a number of seconds from 0 (no limit) to 86400"},
    };
    for (const auto& c : cases) {
        const CommandLine line = parse(c.args);
        SCOPED_TRACE(c.args.front());
        EXPECT_EQ(line.options.pipelining, c.pipelining);
        EXPECT_EQ(line.options.jobs, c.jobs);
        EXPECT_EQ(line.error, c.error);
    }
}

TEST(ParseCommandLine, ReadsTimeLimits) {
    struct Case {
        std::vector<const char*> args;
        int timeout;
        int maxTime;
    };
    const Case cases[] = {
        // Without options every run still ends: 300 s per reply, no bound on the whole run.
        {{"-d", "h", "u", "p"}, 300, 0},
        {{"--timeout=30", "h", "u", "p"}, 30, 0},
        {{"--timeout=0", "h", "u", "p"}, 0, 0}, // waits forever, as asked
        {{"--max-time=600", "h", "u", "p"}, 300, 600},
        {{"--max-time=5", "--timeout=2", "h", "u", "p"}, 2, 5},
        {{"--timeout=86400", "--max-time=86400", "h", "u", "p"}, 86400, 86400}, // the most
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        const CommandLine line = parse(c.args);
        EXPECT_EQ(line.error, "");
        EXPECT_EQ(line.options.timeoutSeconds, c.timeout);
        EXPECT_EQ(line.options.maxTimeSeconds, c.maxTime);
    }
}

TEST(ParseCommandLine, TakesTheValueOfALongOptionFromTheNextArgument) {
    struct Case {
        std::vector<const char*> args;
        int timeoutSeconds;
        int firstPositional;
        const char* error;
    };
    const Case cases[] = {
        // Both forms give the same line; the value is not taken for the server.
        {{"--timeout=60", "-d", "h", "u", "p"}, 60, 3, ""},
        {{"--timeout", "60", "-d", "h", "u", "p"}, 60, 4, ""},
        // A value that begins with "-" is still the value (and refused as a number here).
        {{"--timeout", "-d", "h", "u", "p"},
         300, // the default stays
         3,
         "--timeout needs a number of seconds from 0 (no limit) to 86400"},
        // An option without a value takes nothing from the next argument.
        {{"--starttls", "60", "u", "p"}, 300, 2, ""},
        // After the password it is refused, the value with it.
        {{"-d", "h", "u", "p", "--timeout", "60"},
         300,
         2,
         "--timeout comes after the password: options go before the server argument"},
    };
    for (const auto& c : cases) {
        const CommandLine line = parse(c.args);
        SCOPED_TRACE(
            testing::PrintToString(std::vector<std::string>(c.args.begin(), c.args.end())));
        EXPECT_EQ(line.options.timeoutSeconds, c.timeoutSeconds);
        EXPECT_EQ(line.firstPositional, c.firstPositional);
        EXPECT_EQ(line.error, c.error);
    }
}

TEST(ParseCommandLine, SuggestsTheNearestKnownLongOption) {
    struct Case {
        const char* typed;
        const char* error;
    };
    const Case cases[] = {
        // One letter missing, one swapped pair, one too many.
        {"--timout=5", "unknown option --timout=5: did you mean --timeout?"},
        {"--password-flie=x", "unknown option --password-flie=x: did you mean --password-file?"},
        {"--jobss", "unknown option --jobss: did you mean --jobs?"},
        // The beginning of exactly one name.
        {"--vers", "unknown option --vers: did you mean --version?"},
        // Nothing near: no guess. The beginning of several names: no guess either.
        {"--frobnicate", "unknown option --frobnicate"},
        // Other tools' dry run: the answer is the way to a dry run here, not a near name.
        {"--dry-run", "unknown option --dry-run: -s with -d's rules is the dry run"},
        {"--password", "unknown option --password"},
        // A hostile length is not compared at all.
        {"--timeout-and-a-great-deal-more-than-anyone-would-type-at-a-prompt-xx",
         "unknown option --timeout-and-a-great-deal-more-than-anyone-would-type-at-a-prompt-xx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(parse({c.typed, "-s", "h", "u", "p"}).error, c.error);
    }
}

TEST(ParseCommandLine, KnowsEveryLongOptionItReads) {
    // Each row of the table is read by readLongOption: with a value when it takes one.
    for (const LongOption& option : longOptions()) {
        SCOPED_TRACE(std::string(option.name));
        const std::string value = std::string(option.name) + "=1";
        const std::string arg = option.takesValue ? value : std::string(option.name);
        const CommandLine line = parse({arg.c_str(), "-s", "h", "u", "p"});
        EXPECT_EQ(line.error.find("unknown option"), std::string::npos) << line.error;
        EXPECT_EQ(line.error.find("needs a value"), std::string::npos) << line.error;
    }
}

TEST(ParseCommandLine, ReadsHowToReachAndLogIn) {
    struct Case {
        std::vector<const char*> args;
        bool starttls;
        SaslMechanism auth;
        const char* error; // "" when the line is good
    };
    const Case cases[] = {
        {{"-s", "h", "u", "p"}, false, SaslMechanism::User, ""}, // USER/PASS, no STLS by default
        {{"--starttls", "-s", "h", "u", "p"}, true, SaslMechanism::User, ""},
        {{"--auth=plain", "h", "u", "p"}, false, SaslMechanism::Plain, ""},
        {{"--auth=XOAUTH2", "h", "u", "p"}, false, SaslMechanism::XOAuth2, ""}, // any case
        {{"--auth=oauthbearer", "h", "u", "p"}, false, SaslMechanism::OAuthBearer, ""},
        {{"--auth=plain", "--auth=user", "h", "u", "p"}, false, SaslMechanism::User, ""}, // last
        {{"--auth=login", "h", "u", "p"}, // a mechanism this program does not speak
         false,
         SaslMechanism::User,
         "--auth needs one of user, plain, xoauth2, oauthbearer"},
        {{"--auth=", "h", "u", "p"},
         false,
         SaslMechanism::User,
         "--auth needs one of user, plain, xoauth2, oauthbearer"},
        {{"--auth", "plain", "h", "u", "p"}, false, SaslMechanism::Plain, ""},
        {{"--auth", "h", "u", "p"},
         false,
         SaslMechanism::User,
         "--auth needs one of user, plain, xoauth2, oauthbearer"},
        {{"--starttls=yes", "h", "u", "p"},
         false,
         SaslMechanism::User,
         "--starttls takes no value"},
    };
    for (const auto& c : cases) {
        const CommandLine line = parse(c.args);
        SCOPED_TRACE(c.args.front());
        EXPECT_EQ(line.options.starttls, c.starttls);
        EXPECT_EQ(line.options.auth, c.auth);
        EXPECT_EQ(line.error, c.error);
    }
}

TEST(ParseCommandLine, ReadsWhereThePasswordComesFrom) {
    struct Case {
        std::vector<const char*> args;
        PasswordSource source;
        const char* from;
        const char* error; // "" when the line is good
    };
    const Case cases[] = {
        {{"--password-file=/etc/pw", "-d", "h", "u"}, PasswordSource::File, "/etc/pw", ""},
        {{"-s", "--password-env=POP_PW", "h", "u"}, PasswordSource::Environment, "POP_PW", ""},
        // A command is taken whole, blanks and "=" included, for /bin/sh -c.
        {{"--password-command=pass show mail=x", "h", "u"},
         PasswordSource::Command,
         "pass show mail=x",
         ""},
        {{"--password-command=", "h", "u"},
         PasswordSource::Argument,
         "",
         "--password-command needs a command"},
        {{"--password-env=A", "--password-command=b", "h", "u"},
         PasswordSource::Environment,
         "A",
         "give only one --password-file, --password-env or --password-command"},
        // The value is taken whole, "=" and blanks included.
        {{"--password-file=a=b c", "h", "u"}, PasswordSource::File, "a=b c", ""},
        // Without one the password stays an argument.
        {{"-s", "h", "u", "p"}, PasswordSource::Argument, "", ""},
        // Each needs its value, and only one source may be named.
        {{"--password-file=", "h", "u"},
         PasswordSource::Argument,
         "",
         "--password-file needs the name of a file"},
        {{"--password-env=", "h", "u"},
         PasswordSource::Argument,
         "",
         "--password-env needs the name of an environment variable"},
        // The value may be the next argument, whatever it holds.
        {{"--password-file", "h", "u"}, PasswordSource::File, "h", ""},
        {{"--password-env", "-x", "h", "u"}, PasswordSource::Environment, "-x", ""},
        {{"--password-file=a", "--password-env=B", "h", "u"},
         PasswordSource::File,
         "a",
         "give only one --password-file, --password-env or --password-command"},
        {{"--password-file=a", "--password-file=b", "h", "u"},
         PasswordSource::File,
         "a",
         "give only one --password-file, --password-env or --password-command"},
        // After the server it is not read as an option, and one in the user name's or the
        // password's place is refused: it was meant as an option.
        {{"-s", "h", "--password-file=x", "p"},
         PasswordSource::Argument,
         "",
         "--password-file stands in the place of the user name: options go before the server "
         "(see --help)"},
    };
    for (const auto& c : cases) {
        const CommandLine line = parse(c.args);
        SCOPED_TRACE(
            testing::PrintToString(std::vector<std::string>(c.args.begin(), c.args.end())));
        EXPECT_EQ(line.passwordSource, c.source);
        EXPECT_EQ(line.passwordFrom, c.from);
        EXPECT_EQ(line.error, c.error);
    }
}

TEST(ParseCommandLine, ReadsHelpAndVersionAmongTheFlagsOnly) {
    struct Case {
        std::vector<const char*> args;
        bool help;
        bool version;
        const char* error;
    };
    const Case cases[] = {
        {{"--help"}, true, false, ""},
        {{"-s", "-v", "--version"}, false, true, ""},
        {{"--help", "h", "u", "p"}, true, false, ""},
        {{"--help=all"}, false, false, "--help takes no value"}, // takes no value
        // Not read after the server, and refused there: it was meant as an option.
        {{"-s", "h", "u", "--help"},
         false,
         false,
         "--help stands in the place of the password: options go before the server (see "
         "--help)"},
    };
    for (const auto& c : cases) {
        const CommandLine line = parse(c.args);
        SCOPED_TRACE(
            testing::PrintToString(std::vector<std::string>(c.args.begin(), c.args.end())));
        EXPECT_EQ(line.help, c.help);
        EXPECT_EQ(line.version, c.version);
        EXPECT_EQ(line.error, c.error);
    }
}

// The TLS settings and --server-info as the command line reads them; a malformed fingerprint
// (certificate_test has the table) or version is refused at parse time, before anything connects.
TEST(ParseCommandLine, ReadsTlsTrustAndServerInfo) {
    const std::string pin = "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:"
                            "89:AB:CD:EF:01:23:45:67:89";
    struct Case {
        std::vector<const char*> args;
        bool trustFile, pinned;
        TlsVersion minVersion;
        bool serverInfo;
        std::string error; // "" when the line is good
    };
    const Case cases[] = {
        // Nothing given: the defaults of every run before these settings.
        {{"-s", "h", "u", "p"}, false, false, TlsVersion::V1_2, false, ""},
        {{"--tls-trust-file=/ca.pem", "-s", "h", "u", "p"},
         true,
         false,
         TlsVersion::V1_2,
         false,
         ""},
        {{"--tls-fingerprint", pin.c_str(), "-s", "h", "u", "p"},
         false,
         true,
         TlsVersion::V1_2,
         false,
         ""},
        {{"--tls-min-version=1.3", "-s", "h", "u", "p"}, false, false, TlsVersion::V1_3, false, ""},
        // An empty file name would be read as no file at all.
        {{"--tls-trust-file=", "-s", "h", "u", "p"},
         false,
         false,
         TlsVersion::V1_2,
         false,
         "--tls-trust-file needs a value"},
        {{"--tls-fingerprint=AB:CD", "-s", "h", "u", "p"},
         false,
         false,
         TlsVersion::V1_2,
         false,
         "--tls-fingerprint needs a SHA-256 fingerprint: 32 bytes in hexadecimal separated by "
         "colons (AB:CD:...), as openssl x509 -noout -fingerprint -sha256 prints it after \"=\""},
        // TLS 1.1 and older are never spoken (RFC 8996).
        {{"--tls-min-version=1.1", "-s", "h", "u", "p"},
         false,
         false,
         TlsVersion::V1_2,
         false,
         "--tls-min-version needs 1.2 or 1.3"},
        {{"--server-info", "h"}, false, false, TlsVersion::V1_2, true, ""},
        // --server-info is a mode of its own: with what counts or deletes it is refused.
        {{"--server-info", "-d", "h", "u", "p"},
         false,
         false,
         TlsVersion::V1_2,
         true,
         "--server-info deletes and counts nothing: it goes with none of -s, -d, -e, the rules, "
         "--quiet, --report=json, --summary and --syslog"},
        {{"-s", "--server-info", "h"},
         false,
         false,
         TlsVersion::V1_2,
         true,
         "--server-info deletes and counts nothing: it goes with none of -s, -d, -e, the rules, "
         "--quiet, --report=json, --summary and --syslog"},
        {{"--server-info", "--larger-than=1M", "h"},
         false,
         false,
         TlsVersion::V1_2,
         true,
         "--server-info deletes and counts nothing: it goes with none of -s, -d, -e, the rules, "
         "--quiet, --report=json, --summary and --syslog"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(
            testing::PrintToString(std::vector<std::string>(c.args.begin(), c.args.end())));
        const CommandLine line = parse(c.args);
        EXPECT_EQ(line.options.tls.trustFile.has_value(), c.trustFile);
        EXPECT_EQ(line.options.tls.pin.has_value(), c.pinned);
        EXPECT_EQ(line.options.tls.minVersion, c.minVersion);
        EXPECT_EQ(line.serverInfo, c.serverInfo);
        EXPECT_EQ(line.error, c.error);
    }
}

// Every run of the program is closed to other processes of its user before it reads a password:
// a filter that reads the memory of the process that started it must be refused. Run in a child,
// which this test's process must stay as it was: the child inherits the setting, as a worker does.
TEST(MailbroomMain, MakesTheProcessUndumpableBeforeAnything) {
    const CapturedRun run = runInChild([] {
        const int before = prctl(PR_GET_DUMPABLE);
        char program[] = "mailbroom", version[] = "--version";
        char* argv[] = {program, version, nullptr};
        mailbroomMain(2, argv);
        std::printf("%d %d", before, prctl(PR_GET_DUMPABLE));
        return 0;
    });
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.output.substr(run.output.find('\n') + 1), "1 0") << run.output;
}

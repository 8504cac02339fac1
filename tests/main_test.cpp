#include "main.h"

#include <gtest/gtest.h>

#include <vector>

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
        // Trailing letters of -s and -d are ignored.
        {{"-dx", "h", "u", "p"}, 0, Mode::Delete, 0, nullptr, 2},
        // -tN as atoi reads N: a sign, blanks, trailing letters, nothing; a later -t wins.
        {{"-t5", "h", "u", "p"}, 0, Mode::None, 5, nullptr, 2},
        {{"-t-3", "h", "u", "p"}, 0, Mode::None, -3, nullptr, 2},
        {{"-t 4x", "h", "u", "p"}, 0, Mode::None, 4, nullptr, 2},
        {{"-t", "h", "u", "p"}, 0, Mode::None, 0, nullptr, 2},
        {{"-t1", "-t2", "h", "u", "p"}, 0, Mode::None, 2, nullptr, 3},
        {{"-t99999999999", "h", "u", "p"}, 0, Mode::None, 2147483647, nullptr, 2},
        // -ePROG is taken whole, blanks included; an empty one is still a filter.
        {{"-egrep -q spam", "h", "u", "p"}, 0, Mode::None, 0, "grep -q spam", 2},
        {{"-e", "h", "u", "p"}, 0, Mode::None, 0, "", 2},
        {{"-ea", "-eb", "h", "u", "p"}, 0, Mode::None, 0, "b", 3},
        // A value standing alone is not taken: it becomes the server and the rest shift.
        {{"-t", "5", "h", "u", "p"}, 0, Mode::None, 0, nullptr, 2},
        // Unknown letters, a lone "-" and "--" are skipped; "--" does not end the flags.
        {{"-x", "-", "--", "-s", "h", "u", "p"}, 0, Mode::Status, 0, nullptr, 5},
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
        {{"--jobs", "h", "u", "p"}, true, 1, "unknown option --jobs"}, // needs its value
        {{"--no-pipelining=yes", "h", "u", "p"}, true, 1, "unknown option --no-pipelining=yes"},
        {{"--frobnicate", "h", "u", "p"}, true, 1, "unknown option --frobnicate"},
    };
    for (const auto& c : cases) {
        const CommandLine line = parse(c.args);
        SCOPED_TRACE(c.args.front());
        EXPECT_EQ(line.walk.pipelining, c.pipelining);
        EXPECT_EQ(line.walk.jobs, c.jobs);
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
        {{"--password-file", "h", "u"},
         PasswordSource::Argument,
         "",
         "unknown option --password-file"},
        {{"--password-file=a", "--password-env=B", "h", "u"},
         PasswordSource::File,
         "a",
         "give only one --password-file or --password-env"},
        {{"--password-file=a", "--password-file=b", "h", "u"},
         PasswordSource::File,
         "a",
         "give only one --password-file or --password-env"},
        // After the server it is the user name or the password, not an option.
        {{"-s", "h", "--password-file=x", "p"}, PasswordSource::Argument, "", ""},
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
        {{"--help=all"}, false, false, "unknown option --help=all"}, // takes no value
        {{"-s", "h", "u", "--help"}, false, false, ""}, // a password that reads "--help"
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

// One run of a job: what it does before the session (a rule that does not compile costs neither
// the password nor a connection; a password that cannot be fetched costs no connection), the
// fetched password reaching the server, and the session's outcome read as the exit status.
#include "fake_pop3_server.h"
#include "job/job.h"
#include "net/server_address.h"
#include "run/job_run.h"
#include "system/secret.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A job for `server` that counts the messages of alice's mailbox.
MailboxJob countingJob(const std::string& server) {
    MailboxJob job;
    job.server = server;
    std::string why;
    job.address = parseServer(server, why);
    job.user = "alice";
    job.mode = Mode::Status;
    job.options.timeoutSeconds = 10;
    return job;
}

} // namespace

TEST(RunJob, AFaultBeforeTheSessionCostsNoConnection) {
    struct Case {
        const char* what;
        std::vector<std::string> matches;
        bool fetchWorks;
        const char* said; // the line on standard error after "prog: "
        bool fetched;     // whether the password was asked for
    };
    const Case cases[] = {
        // The rule is compiled first: a bad one ends the run before the password is fetched.
        {"a rule that does not compile", {"("}, true, "missing closing parenthesis", false},
        // A password that cannot be had ends it before anything connects.
        {"a password that cannot be fetched", {}, false, "no password here", true},
    };
    for (const Case& c : cases) {
        // A server that does not parse: a session would say it cannot reach it.
        MailboxJob job = countingJob("host.invalid:99999");
        job.matches = c.matches;
        bool fetched = false;
        testing::internal::CaptureStderr();
        const int status = runJob("prog", job, [&](Secret&, std::string& error) {
            fetched = true;
            error = "no password here";
            return c.fetchWorks;
        });
        const std::string err = testing::internal::GetCapturedStderr();
        SCOPED_TRACE(c.what);
        EXPECT_EQ(status, kExitUsage);
        EXPECT_EQ(fetched, c.fetched);
        EXPECT_EQ(err.rfind("prog: ", 0), 0u) << err;
        EXPECT_NE(err.find(c.said), std::string::npos) << err;
        EXPECT_EQ(err.find("Unable to open connection"), std::string::npos) << err;
    }
}

TEST(RunJob, SendsTheFetchedPasswordAndReadsTheOutcomeAsTheExitStatus) {
    struct Case {
        const char* what;
        std::vector<std::string> script;
        int status;
    };
    const Case cases[] = {
        {"counted",
         {"+OK ready\r\n", "+OK\r\n", "+OK\r\n", "+OK 0 0\r\n", "+OK bye\r\n"},
         kExitSuccess},
        {"login refused",
         {"+OK ready\r\n", "+OK\r\n", "-ERR no\r\n", "+OK bye\r\n"},
         kExitLoginRefused},
        {"STAT refused",
         {"+OK ready\r\n", "+OK\r\n", "+OK\r\n", "-ERR locked\r\n", "+OK\r\n"},
         kExitRefused},
        {"connection lost", {"+OK ready\r\n", "+OK\r\n"}, kExitConnection},
    };
    for (const Case& c : cases) {
        FakePop3Server server(c.script);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int status =
            runJob("prog", countingJob(server.address()), [](Secret& password, std::string&) {
                password.assign("s3cret");
                return true;
            });
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        SCOPED_TRACE(c.what);
        EXPECT_EQ(status, c.status);
        const std::vector<std::string> received = server.received();
        ASSERT_GE(received.size(), 2u);
        EXPECT_EQ(received[1], "PASS s3cret");
    }
}

#include "front/cgi/cgi.h"

#include "base/deadline.h"
#include "front/cgi/cgi_form.h"
#include "front/cgi/cgi_policy.h"
#include "front/cgi/result_page.h"
#include "job/job.h"
#include "net/open_connection.h"
#include "run/job_run.h"
#include "run/run_report.h"
#include "system/captured_run.h"
#include "system/secret.h"

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

namespace {

// The settings of one request, as the form or a link gives them; the values are wiped when the
// request goes, the password as a Secret, the others too since they came beside it. All of them
// are untrusted.
struct CgiRequest {
    CgiValue server, user, cmd, verbose, security, confirm, olderThan, keepUnder;
    std::optional<Secret> password;
    bool html = false; // the form asked for the result page (format=html)
    CgiLimits limits;  // older_than and keep_under, read; or why they are refused

    CgiRequest() = default;
    CgiRequest(const CgiRequest&) = delete;
    CgiRequest& operator=(const CgiRequest&) = delete;
    ~CgiRequest() {
        for (CgiValue* value :
             {&server, &user, &cmd, &verbose, &security, &confirm, &olderThan, &keepUnder})
            cgiFree(*value);
    }
};

void readRequest(const FormBody& body, std::string_view query, CgiRequest& request) {
    request.server = cgiParameter("popserver", body, query);
    request.user = cgiParameter("popusername", body, query);
    if (CgiValue password = cgiParameter("poppasswd", body, query))
        request.password.emplace(std::move(*password)); // wipes what the move leaves
    request.cmd = cgiParameter("cmd", body, query);
    request.verbose = cgiParameter("verbose", body, query);
    request.security = cgiParameter("security", body, query);
    request.confirm = cgiParameter("confirm", body, query);
    request.html = cgiParameter("format", body, query) == "html";
    // Read strictly: a limit asked for in any spelling is taken exactly or refuses the request.
    StrictField olderThan = strictParameter("older_than", body, query);
    StrictField keepUnder = strictParameter("keep_under", body, query);
    request.limits = readCgiLimits(olderThan, keepUnder, request.cmd == "delete");
    request.olderThan = std::move(olderThan.value);
    request.keepUnder = std::move(keepUnder.value);
    // A form sent with the server field left blank names no server, just as one without it.
    if (request.server && request.server->empty())
        cgiFree(request.server);
}

// Refuses a server that MAILBROOM_CGI_SERVERS does not list, when the web server sets it. An
// administrator's list that cannot be read allows nothing: a typo must not open the page to
// every server.
std::string checkServerList(std::string_view argument) {
    const char* setting = std::getenv("MAILBROOM_CGI_SERVERS");
    if (setting == nullptr)
        return {};
    std::string error;
    const auto list = parseAllowedServers(setting, error);
    if (!list)
        return "Refused the request: MAILBROOM_CGI_SERVERS, set in the web server's "
               "configuration, is not a list of servers (" +
               error + "); no connection was tried\n";
    if (!isAllowedServer(*list, argument))
        return "Refused the server: it is not one of the servers this page may reach; no "
               "connection was tried\n";
    return {};
}

// The one line that says why the request must not reach any server, or nothing when it may go
// on; then `chosen` is the server for the session. Nothing here connects or looks a name up.
std::string checkRequest(const CgiRequest& request, CgiServer& chosen) {
    // A limit that cannot be read is refused first, server or not: the visitor learns what to
    // fix, and a deletion never goes ahead without a limit that was asked for.
    if (!request.limits.refusal.empty())
        return request.limits.refusal;
    if (!request.server)
        return {}; // the session says that no server was given
    if (namesAPort(*request.server))
        return "Refused the server: it names a port, but only the default ports (110, and 995 "
               "for pop3s://) are used here; no connection was tried\n";
    chosen = applySecurity(*request.server, request.security);
    if (!chosen.refusal.empty())
        return chosen.refusal;
    if (std::string refusal = checkServerList(chosen.argument); !refusal.empty())
        return refusal;
    // The form asks for a tick before it deletes; a page sent without one deletes nothing.
    if (request.html && request.cmd == "delete" && request.confirm != "yes")
        return "Nothing was deleted: tick the box that confirms the deletion; no connection was "
               "tried\n";
    return {};
}

// The job the request asks for: the chosen server, the user, counting or deleting, -v when the
// form ticks it, the form's age and size limits (--older-than, dated by the Received field, and
// --keep-under), and the CGI run's time limits; no filter, no --match, no explanations of a
// failed connection (the page tells nobody more about the hosts behind it).
MailboxJob jobOf(const CgiRequest& request, const CgiServer& chosen, int timeoutSeconds,
                 int maxTimeSeconds) {
    MailboxJob job;
    if (request.server) {
        job.server = chosen.argument;
        std::string error;
        job.address = parseServer(chosen.argument, error); // one that does not parse is not reached
    }
    job.user = request.user;
    job.mode = request.cmd == "delete" ? Mode::Delete : Mode::Status;
    job.verbose = request.verbose == "on" ? 1 : 0;
    job.olderThan = request.limits.olderThan;
    job.keepUnder = request.limits.keepUnder;
    job.options.starttls = chosen.starttls;
    job.options.timeoutSeconds = timeoutSeconds;
    job.options.maxTimeSeconds = maxTimeSeconds;
    return job;
}

// Runs the request's job as every front end runs one (runJob): the form's rules, the mailbox's
// lock (the form never waits for it; a web server's CGI environment rarely names a folder for it,
// lighttpd passing on neither HOME nor XDG_RUNTIME_DIR unless told to, and the request then runs
// without one, as it always has), the session with its failures on the page, and the log line
// with the client's address (REMOTE_ADDR) whatever the page shows. `record`, when given, gets
// what the run did and how it ended. The exit status is the run's; the CGI program itself always
// exits with 0.
int runRequest(const CgiRequest& request, const MailboxJob& job, const Deadline& requestEnds,
               RunRecord* record = nullptr) {
    RunFrontEnd frontEnd;
    frontEnd.errors = stdout;
    frontEnd.forVisitor = true;
    frontEnd.noPassword = !request.password;
    frontEnd.runEnds = requestEnds; // what the form data's wait left of the whole request's
    frontEnd.logged = true;
    if (const char* client = std::getenv("REMOTE_ADDR"))
        frontEnd.client = client;
    frontEnd.record = record;
    const PasswordFetch fetch = [&request](Secret& password, std::string&) {
        if (request.password)
            password.assign(request.password->view());
        return true;
    };
    return runJob("mailbroom", job, fetch, {}, frontEnd);
}

// The text/plain page: the header, then whatever the session or the refusal says.
void answerWithText(const CgiRequest& request, const std::string& refusal, const MailboxJob& job,
                    const Deadline& requestEnds) {
    std::fputs("Content-Type: text/plain\n\n", stdout);
    std::fflush(stdout);
    if (!refusal.empty())
        std::fputs(refusal.c_str(), stdout);
    else
        runRequest(request, job, requestEnds);
}

// Runs the request in a child process and keeps what it prints, so that the page can say first
// how it ended and show its output after that; `record` gets what the run did and how it ended,
// as its report kept it. Nothing when it could not be run, did not end normally or was refused
// before it connected.
std::optional<SessionOutcome> runCaptured(const CgiRequest& request, const MailboxJob& job,
                                          const Deadline& requestEnds, std::string& output,
                                          RunRecord& record) {
    std::optional<RunRecord> kept;
    const CapturedRun run = runInChild<RunRecord>(
        [&](RunRecord& shared) { return runRequest(request, job, requestEnds, &shared); }, kept);
    output = run.output;
    if (!run.exitStatus || !kept || !kept->outcome)
        return std::nullopt;
    record = *kept;
    return *kept->outcome;
}

// The host the request names, for "Could not reach"; empty without a server.
std::string hostOf(const MailboxJob& job) {
    if (!job.server)
        return {};
    return job.address ? job.address->host : *job.server;
}

// "user at server", for the page to say which mailbox it is about.
std::string mailboxOf(const CgiRequest& request, const CgiServer& chosen) {
    if (!request.server)
        return {};
    std::string server = chosen.argument.empty() ? *request.server : chosen.argument;
    if (chosen.starttls)
        server += " (STARTTLS)";
    return request.user ? *request.user + " at " + server : server;
}

// The page for people: its head at once, then, when the session has ended, the outcome first
// and the details after it.
void answerWithPage(const CgiRequest& request, const std::string& refusal, const CgiServer& chosen,
                    const MailboxJob& job, const Deadline& requestEnds) {
    std::fputs(pageStart().c_str(), stdout);
    std::fflush(stdout);
    PageOutcome outcome;
    std::string details;
    if (!refusal.empty()) {
        outcome = PageOutcome{false, refusal.substr(0, refusal.find('\n'))};
        details = refusal;
    } else {
        RunSeen run;
        run.deletes = job.deletes();
        run.limited = job.olderThan || job.keepUnder;
        const auto ended = runCaptured(request, job, requestEnds, details, run.record);
        outcome = ended ? describeRun(*ended, run, hostOf(job), details)
                        : PageOutcome{false, "The session ended before it could say how"};
    }
    // The limits in the form's units: the session's own lines give --keep-under in bytes.
    const CgiLimits& limits = request.limits;
    const std::string limitsText =
        refusal.empty()
            ? limitsLine(limits.olderThan ? std::optional(*limits.olderThan / kSecondsPerDay)
                                          : std::nullopt,
                         limits.keepUnder ? std::optional(*limits.keepUnder / kBytesPerMiB)
                                          : std::nullopt)
            : std::string();
    std::fputs(pageEnd(outcome, mailboxOf(request, chosen), limitsText, details).c_str(), stdout);
}

} // namespace

int runCgi(std::string_view query) {
    // Read first: the form data must come within them. When either is refused, the other (or
    // its default) still bounds the read, and the request is refused after it.
    int timeoutSeconds = 0, maxTimeSeconds = 0;
    std::string refusal =
        readCgiTimeLimits(std::getenv("MAILBROOM_CGI_TIMEOUT"),
                          std::getenv("MAILBROOM_CGI_MAX_TIME"), timeoutSeconds, maxTimeSeconds);
    // The limit on the whole request counts from here: the wait for the form data and the
    // session share it, so that a body that trickles in leaves the session only what is left.
    const Deadline requestEnds = Deadline::after(maxTimeSeconds);
    FormBody body = readFormBody(std::getenv("REQUEST_METHOD"), std::getenv("CONTENT_TYPE"),
                                 std::getenv("CONTENT_LENGTH"), STDIN_FILENO,
                                 formBodySeconds(timeoutSeconds, maxTimeSeconds));
    CgiRequest request;
    readRequest(body, query, request);
    cgiFree(body.data);
    CgiServer chosen;
    if (refusal.empty())
        refusal = body.refusal.empty() ? checkRequest(request, chosen) : body.refusal;
    const MailboxJob job = jobOf(request, chosen, timeoutSeconds, maxTimeSeconds);
    if (request.html)
        answerWithPage(request, refusal, chosen, job, requestEnds);
    else
        answerWithText(request, refusal, job, requestEnds);
    closeAPI();
    return 0;
}

#include "session/server_info.h"

#include "job/job.h"
#include "net/certificate.h"
#include "session/exchange.h"
#include "session/listings.h"
#include "session/login.h"
#include "session/pop3.h"
#include "system/terminal.h"

#include <cstdio>
#include <string>

namespace {

// A reply line without its line end, shown as server text is.
std::string shownLine(FILE* out, std::string_view reply) {
    while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r'))
        reply.remove_suffix(1);
    return shownText(out, reply);
}

// Logs in as the job says and writes the STAT count. Nothing else is asked of the mailbox.
SessionOutcome logInAndCount(Session& session, const MailboxJob& job, std::string_view password) {
    // One command at a time: what is shown is each step's own answer.
    const SessionOutcome login =
        job.options.auth == SaslMechanism::User
            ? logIn(session, job.user, password, false).outcome
            : authenticate(session, job.options.auth, job.user, password).outcome;
    if (login != SessionOutcome::Completed)
        return login;
    const char* stat = sendCommand(session, "STAT\r\n");
    if (stat == nullptr)
        return SessionOutcome::ConnectionLost;
    if (isPositive(stat)) {
        std::fprintf(session.out, "Found %ld messages in mailbox\n", parseStatCount(stat));
        return SessionOutcome::Completed;
    }
    std::fprintf(session.out, "STAT failed: %s\n", shownLine(session.out, stat).c_str());
    return refusalOutcome(session, stat, SessionOutcome::StatRefused);
}

// QUIT, to leave as a client should. Nothing was marked for deletion, so its refusal only says
// the server is unwell; it ends the run as a refused QUIT ends any run.
SessionOutcome leave(Session& session, SessionOutcome before) {
    const char* reply = sendCommand(session, "QUIT\r\n");
    if (reply == nullptr)
        return SessionOutcome::ConnectionLost;
    closeSocket(session.conn);
    if (!isPositive(reply)) {
        std::fprintf(session.out, "QUIT failed: %s\n", shownLine(session.out, reply).c_str());
        return SessionOutcome::QuitRefused;
    }
    return before;
}

} // namespace

SessionOutcome serverInfoSession(const MailboxJob& shown, std::optional<std::string_view> password,
                                 FILE* errStream) {
    MailboxJob job = shown;
    job.options.tls.showRefused = true; // a refused certificate is shown, to be checked and pinned
    Connection conn = openJobConnection(job, errStream);
    if (!conn.isOpen())
        return SessionOutcome::NoConnection;
    Session session;
    beginSession(session, std::move(conn), job, errStream);

    const char* greeting = readGreeting(session, job);
    if (greeting == nullptr)
        return SessionOutcome::ConnectionLost;
    std::fprintf(session.out, "Greeting: %s\n", shownLine(session.out, greeting).c_str());
    if (job.options.starttls)
        if (const auto tls = startTlsSession(session); tls != SessionOutcome::Completed)
            return tls;
    if (session.conn.ssl != nullptr)
        showTlsDetails(session.conn.ssl, session.out);
    if (!showAllCapabilities(session))
        return SessionOutcome::ConnectionLost;
    std::fflush(session.out);

    SessionOutcome outcome = SessionOutcome::Completed;
    if (job.user && password) {
        outcome = logInAndCount(session, job, *password);
        if (outcome != SessionOutcome::Completed && outcome != SessionOutcome::StatRefused &&
            outcome != SessionOutcome::TryLater)
            return outcome;
    }
    return leave(session, outcome);
}

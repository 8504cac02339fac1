#include "session/pop3.h"

#include "base/numbers.h"
#include "job/job.h"
#include "net/certificate.h"
#include "net/open_connection.h"
#include "session/exchange.h"
#include "session/listings.h"
#include "session/login.h"
#include "session/response_code.h"
#include "session/walk.h"
#include "session/walk_observer.h"
#include "system/terminal.h"

#include <cstdio>
#include <string>

namespace {

// Sends QUIT, the commit of every deletion (RFC 1939, section 6), and reads its answer. Once QUIT
// is out, a missing answer cannot be taken for "nothing was deleted": the server may have carried
// the deletions out before the connection went. A refusal is QuitRefused, or TryLater when its
// response code says so and no DELE can have gone out (`mayHaveDeleted` false): a server that
// refuses QUIT after DELE may have removed some of the messages all the same ("-ERR some deleted
// messages not removed", RFC 1939), and a run that ends with "try again later" has deleted nothing.
// A session that already ended in TryLater (`before`) keeps it for a QUIT refused with such a
// code too, and the code is not said twice.
SessionOutcome quit(Session& session, bool mayHaveDeleted, SessionOutcome before) {
    if (dropPendingList(session) == Listing::Lost)
        return SessionOutcome::ConnectionLost;
    if (!putLine("QUIT\r\n", session.conn)) {
        connectionLost(session);
        return SessionOutcome::ConnectionLost;
    }
    if (getReply(session.reply, session.conn) == nullptr) {
        std::fflush(session.out);
        std::fprintf(session.errStream,
                     "No answer to QUIT from %.*s: the deletions may or may not have been made\n",
                     static_cast<int>(session.server.size()), session.server.data());
        closeSocket(session.conn);
        return SessionOutcome::QuitUnanswered;
    }
    closeSocket(session.conn);
    if (!isPositive(session.reply.data())) {
        std::fprintf(session.out, "QUIT failed: %s",
                     shownText(session.out, session.reply.data()).c_str());
        session.refusalCode = responseCodeOf(session.reply.data());
        session.refusalReply.assign(session.reply.data());
        if (mayHaveDeleted)
            return SessionOutcome::QuitRefused;
        if (before == SessionOutcome::TryLater &&
            saysTryLater(responseCodeOf(session.reply.data())))
            return SessionOutcome::TryLater;
        return refusalOutcome(session, session.reply.data(), SessionOutcome::QuitRefused);
    }
    return SessionOutcome::Completed;
}

// Sends STAT and reads its reply; with `listAlong`, to a server that pipelines, LIST goes out in
// the same write (session.listPending). Nullptr when the connection is gone.
const char* sendStat(Session& session, bool listAlong) {
    if (listAlong && session.pipelines.value_or(false)) {
        if (!putLine("STAT\r\nLIST\r\n", session.conn))
            return connectionLost(session);
        session.listPending = true;
        return readReply(session);
    }
    return sendCommand(session, "STAT\r\n");
}

// Tells the observer, if any, the STAT count.
void tellCount(WalkObserver* observer, long count) {
    if (observer != nullptr)
        observer->counted(count);
}

bool explains(int verbose, const SessionOptions& options) {
    return verbose > 0 && options.explainFailures;
}

// Names pop3s:// as the way out when a plain connection met what looks like a TLS port: the same
// host and port, since pop3s:// alone would mean port 995.
void hintAtPop3s(FILE* errStream, const char* why, const ServerAddress& address) {
    const bool literal6 = address.host.find(':') != std::string::npos;
    const std::string port =
        address.port == kPop3sPort ? std::string() : ":" + std::to_string(address.port);
    std::fprintf(errStream,
                 "Hint: %s; if the server speaks TLS from the start, use pop3s://%s%s%s%s\n", why,
                 literal6 ? "[" : "", address.host.c_str(), literal6 ? "]" : "", port.c_str());
}

// How long the greeting is awaited: a POP3 server greets at once (RFC 1939, section 4), while a
// TLS port reached in the clear waits in silence for a handshake until it gives up (Dovecot after
// three minutes). Half a minute leaves a slow server plenty; a shorter --timeout still rules.
constexpr int kGreetingSeconds = 30;

int greetingSeconds(int replySeconds) {
    return replySeconds > 0 && replySeconds < kGreetingSeconds ? replySeconds : kGreetingSeconds;
}

// The conversation itself, from the greeting to QUIT.
SessionOutcome converse(Session& session, const MailboxJob& job,
                        std::optional<std::string_view> password, const HeadRules* rules,
                        FirstSeenState* firstSeen, WalkObserver* observer) {
    const SessionOptions& options = job.options;
    const int verbose = job.verbose;
    const std::optional<std::string_view> user = job.user;
    const char* banner = readGreeting(session, job);
    if (banner == nullptr)
        return SessionOutcome::ConnectionLost;
    if (verbose)
        std::fprintf(session.out, "Banner: %s", shownText(session.out, banner).c_str());
    // What TLS a user has, and what to pin: after the banner, whose line has always come first.
    if (verbose && session.conn.ssl != nullptr)
        showTlsDetails(session.conn.ssl, session.out);

    if (options.starttls) {
        if (const auto tls = startTlsSession(session); tls != SessionOutcome::Completed)
            return tls;
        if (verbose)
            showTlsDetails(session.conn.ssl, session.out);
    }
    // A walk asks whether the server pipelines anyway: asked before the login, the answer lets
    // USER and PASS go out in one write. --keep-newest keeps the highest numbers that LIST
    // names, so its LIST rides along with STAT.
    const bool pipelineLogin = options.pipelining && job.walks();
    const LoginEnd login = options.auth == SaslMechanism::User
                               ? logIn(session, user, password, pipelineLogin)
                               : authenticate(session, options.auth, user, password);
    if (login.outcome != SessionOutcome::Completed)
        return login.outcome;

    const bool listAlong = pipelineLogin && job.keepNewest.has_value();
    const char* stat = sendStat(session, listAlong);
    if (stat == nullptr)
        return SessionOutcome::ConnectionLost;
    if (verbose)
        std::fprintf(session.out, "Status: %s", shownText(session.out, stat).c_str());
    SessionOutcome outcome = SessionOutcome::Completed;
    const bool counted = isPositive(stat); // read now: the walk's replies take the buffer over
    if (!counted) {
        // A locked or broken mailbox: nothing can be counted or deleted, and a script must hear
        // of it. The verbose "Status:" line above already shows the refusal.
        if (!verbose)
            std::fprintf(session.out, "STAT failed: %s", shownText(session.out, stat).c_str());
        outcome = refusalOutcome(session, stat, SessionOutcome::StatRefused);
    } else if (tellCount(observer, parseStatCount(stat)); job.walks()) {
        outcome = walkMailbox(session, parseStatCount(stat), job, rules, firstSeen, observer);
        // A filter that could not run, a refused listing and a state that could not be saved
        // leave the session clean: QUIT follows.
        if (outcome != SessionOutcome::Completed && outcome != SessionOutcome::FilterNotRun &&
            outcome != SessionOutcome::ListRefused && outcome != SessionOutcome::StateNotSaved)
            return outcome;
    } else if (!options.quiet) {
        std::fprintf(session.out, "Found %ld messages in mailbox\n", parseStatCount(stat));
    }

    // Only a deleting job that got past STAT sends DELE.
    const SessionOutcome quitOutcome = quit(session, job.deletes() && counted, outcome);
    if (observer != nullptr && quitOutcome == SessionOutcome::Completed)
        observer->committed();
    return quitOutcome == SessionOutcome::Completed ? outcome : quitOutcome;
}

} // namespace

long parseStatCount(std::string_view reply) {
    constexpr std::string_view kPositive = "+OK";
    if (reply.substr(0, kPositive.size()) != kPositive)
        return -1;
    return parseLeadingLong(reply.substr(kPositive.size())).value_or(-1);
}

Connection openJobConnection(const MailboxJob& job, FILE* errStream, Deadline runEnds) {
    if (!job.server) {
        std::fprintf(errStream, "No server given; no connection was tried\n");
        return Connection{};
    }
    const SessionOptions& options = job.options;
    const int verbose = job.verbose;
    TimeLimits limits;
    limits.replySeconds = options.timeoutSeconds;
    limits.runSeconds = options.maxTimeSeconds;
    limits.accountsRunSeconds = options.accountsRunSeconds;
    limits.runEnds = runEnds.isSet() ? runEnds : Deadline::after(options.maxTimeSeconds);
    const std::optional<ServerAddress>& address = job.address;
    Connection conn;
    std::string whyNot;
    if (address)
        conn = getSocket(address->host, address->port, verbose, errStream, address->tls, limits,
                         &whyNot, options.tls);
    if (!conn.isOpen()) {
        if (explains(verbose, options) && !whyNot.empty())
            std::fprintf(errStream, "%s\n", whyNot.c_str());
        if (explains(verbose, options) && address && !address->tls && address->port == kPop3sPort)
            hintAtPop3s(errStream, "port 995 is POP3 over TLS", *address);
        std::fprintf(errStream, "Unable to open connection to %.*s\n",
                     static_cast<int>(job.server->size()), job.server->data());
    }
    return conn;
}

void beginSession(Session& session, Connection conn, const MailboxJob& job, FILE* errStream) {
    session.server = job.server ? std::string_view(*job.server) : std::string_view();
    session.verbose = job.verbose;
    session.errStream = errStream;
    session.conn = std::move(conn);
    if (job.address)
        session.host = job.address->host;
}

const char* readGreeting(Session& session, const MailboxJob& job) {
    const int replySeconds = session.conn.limits.replySeconds;
    const bool plain = session.conn.ssl == nullptr;
    session.conn.limits.replySeconds = greetingSeconds(replySeconds);
    const char* banner = readReply(session);
    session.conn.limits.replySeconds = replySeconds;
    // A plain connection to a port that speaks TLS first waits for a handshake that never comes,
    // and the greeting with it: once that wait is over with not a byte come, the likeliest way
    // out is said even without -v.
    const bool waitedInVain =
        session.conn.timedOut && !session.conn.heardFrom && job.options.explainFailures;
    if (banner == nullptr && (explains(job.verbose, job.options) || waitedInVain) && plain &&
        job.address)
        hintAtPop3s(session.errStream,
                    job.address->port == kPop3sPort ? "port 995 is POP3 over TLS"
                                                    : "no greeting came",
                    *job.address);
    return banner;
}

SessionOutcome pop3session(const MailboxJob& job, std::optional<std::string_view> password,
                           const RunContext& run) {
    Connection conn = openJobConnection(job, run.errors, run.runEnds);
    if (!conn.isOpen())
        return SessionOutcome::NoConnection;
    return pop3conversation(std::move(conn), job, password, run);
}

SessionOutcome pop3session(const MailboxJob& job, std::optional<std::string_view> password,
                           const HeadRules* rules, FILE* errStream, FirstSeenState* firstSeen,
                           WalkObserver* observer) {
    RunContext run;
    run.rules = rules;
    run.firstSeen = firstSeen;
    run.observer = observer;
    run.errors = errStream;
    return pop3session(job, password, run);
}

SessionOutcome pop3conversation(Connection conn, const MailboxJob& job,
                                std::optional<std::string_view> password, const HeadRules* rules,
                                FILE* errStream, FirstSeenState* firstSeen,
                                WalkObserver* observer) {
    RunContext run;
    run.rules = rules;
    run.firstSeen = firstSeen;
    run.observer = observer;
    run.errors = errStream;
    return pop3conversation(std::move(conn), job, password, run);
}

SessionOutcome pop3conversation(Connection conn, const MailboxJob& job,
                                std::optional<std::string_view> password, const RunContext& run) {
    Session session;
    beginSession(session, std::move(conn), job, run.errors);
    session.out = run.out;
    WalkObserver* const observer = run.observer;
    const SessionOutcome outcome =
        converse(session, job, password, run.rules, run.firstSeen, observer);
    if (observer != nullptr && !session.refusalReply.empty())
        observer->refusedWith(session.refusalCode, session.refusalReply);
    if (observer != nullptr && outcome == SessionOutcome::ConnectionLost && session.conn.timedOut)
        observer->gaveUp(session.conn.runTimeUp);
    return outcome;
}

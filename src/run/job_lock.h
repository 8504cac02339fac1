// The mailbox of a job as the program's own lock names it, and the taking of that lock: one run
// at a time on a mailbox, whichever front end runs it and whatever it does there (a session, an
// OAuth 2.0 refresh or login).
#pragma once

#include <string>

class Deadline;
class MailboxLock;
struct MailboxJob;

// The mailbox of a job as its lock and its first-seen state name it: "user@host:port".
std::string mailboxName(const MailboxJob& job);

// How a run stands with its mailbox's lock.
enum class MailboxLocking {
    Held,     // the lock is the run's until the MailboxLock goes
    Busy,     // another run holds it: the run must end, with kExitTryLater
    Unlocked, // no lock file could be had (no folder for it): the run goes on without one
};

// Takes the lock of the job's mailbox (mailbox_lock.h), in defaultLockDir, waiting for it until
// `until` when the job asks to (--wait-lock). `message` gets, for Busy, the line that says so
// ("another run holds the mailbox USER@HOST:PORT (lock FILE): try again later") and, for
// Unlocked, the line that says why the run has no lock. A job without a server address (a CGI
// request without one) reaches no mailbox and is Unlocked with no message.
MailboxLocking lockJobMailbox(const MailboxJob& job, const Deadline& until, MailboxLock& lock,
                              std::string& message);

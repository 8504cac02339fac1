/*
 * Builds the user@host:port name of a job's mailbox and takes that mailbox's lock, turning the
 * lock's result into Held, Busy or Unlocked with a line in message for the caller.
 */
#include "run/job_lock.h"

#include "job/job.h"
#include "state/first_seen.h"
#include "state/mailbox_lock.h"

#include <optional>

std::string mailboxName(const MailboxJob& job) {
    const std::string host = job.address ? job.address->host : job.server.value_or("");
    const std::string port = job.address ? ":" + std::to_string(job.address->port) : "";
    return job.user.value_or("") + "@" + host + port;
}

MailboxLocking lockJobMailbox(const MailboxJob& job, const Deadline& until, MailboxLock& lock,
                              std::string& message) {
    // No address means no mailbox is reached, so there is no lock and message stays untouched.
    if (!job.address)
        return MailboxLocking::Unlocked;
    const std::optional<std::string> dir = defaultLockDir(job.stateDir);
    if (!dir) {
        message = "no folder for the mailbox lock (neither XDG_RUNTIME_DIR nor the state folder "
                  "is known): running without it";
        return MailboxLocking::Unlocked;
    }
    const std::string mailbox = mailboxName(job);
    switch (MailboxLock::take(*dir, mailbox, job.options.waitLock, until, lock, message)) {
    case MailboxLock::Taken::Held:
        return MailboxLocking::Held;
    case MailboxLock::Taken::Busy:
        message = "another run holds the mailbox " + mailbox + " (lock " + lock.path() +
                  "): try again later";
        return MailboxLocking::Busy;
    case MailboxLock::Taken::NoFolder:
        // Adds to the reason that take already left in message.
        message += ": running without the mailbox lock";
        return MailboxLocking::Unlocked;
    }
    return MailboxLocking::Unlocked;
}

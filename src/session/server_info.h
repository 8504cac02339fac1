// The server's own account of itself (--server-info): its greeting, its capabilities (CAPA, RFC
// 2449) and what TLS showed of it, for a user setting up an account, a pin or a login mechanism.
// It counts the mailbox only when it logs in, and it never deletes: no DELE is ever sent.
#pragma once

#include "job/outcome.h"

#include <cstdio>
#include <optional>
#include <string_view>

struct MailboxJob;

// Connects to the job's server (TLS from the start for pop3s://, or STLS with
// job.options.starttls; either judged by job.options.tls) and writes on standard output the
// greeting ("Greeting: ..."), after TLS its protocol, cipher and certificate (see tlsDetailLines)
// and every line of the CAPA reply (see showAllCapabilities; after STLS, the reply TLS protects).
// With job.user and `password` it then logs in (job.options.auth) and writes the STAT count as a
// count run does ("Found N messages in mailbox"). It ends with QUIT. Completed when the server was
// reached and the login, if tried, worked; the statuses of pop3session otherwise, with their lines.
// Server text is untrusted and shown escaped as all server text is; the credentials are never
// printed.
SessionOutcome serverInfoSession(const MailboxJob& job, std::optional<std::string_view> password,
                                 FILE* errStream);

// The walk's driver: from the STAT count to the walk over the mailbox (see pipeline.h), with the
// heading line, the LIST that --larger-than needs, the CAPA that tells whether the walk may
// pipeline, and the progress line.
#pragma once

#include "job/outcome.h"

// A walk over more messages than this asks the server whether it takes pipelined commands
// (RFC 2449), when the login did not ask already: below it the round trips saved do not pay for
// the extra CAPA.
constexpr long kPipelineThreshold = 50;

class FirstSeenState;
class HeadRules;
struct MailboxJob;
struct Session;
class WalkObserver;

// Walks messages 1 to `count` (the STAT count, untrusted): deletes them all, or lets the job's
// selection choose: its filter command, its header rules (compiled: `rules`) or its size limit
// (only when the job deletes are the chosen deleted: otherwise the walk is a dry run). Pipelines
// the commands when the walk is long and the server allows it, and runs several filters at once
// when asked; otherwise one command is in flight at a time. Completed, FilterNotRun and ListRefused
// leave the session ready for QUIT; the other outcomes end it (ConnectionLost said on the error
// stream). A job that dates messages by their first sighting needs `firstSeen`, its mailbox's
// state, opened and locked by the caller: the walk reads UIDL, brings the state up to date and
// saves it before anything is deleted (StateNotSaved, ready for QUIT, when it cannot). An
// `observer` is told of the listings read and of each message settled (a message that the
// --keep-under walk after the rules deletes is settled twice: kept, then deleted).
SessionOutcome walkMailbox(Session& session, long count, const MailboxJob& job,
                           const HeadRules* rules, FirstSeenState* firstSeen = nullptr,
                           WalkObserver* observer = nullptr);

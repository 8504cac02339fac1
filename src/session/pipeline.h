// The walk over a mailbox: deletes, or filters and deletes, its messages. With pipelining (RFC
// 2449, PIPELINING) many commands are in flight at once, sent while the replies are read, and a
// filtered walk may run several filters at once; without either, one command is in flight and
// each message is judged and deleted before the next is asked about. Either way the output and
// the outcome are the same: per-message lines come out in message order, a refused DELE ends the
// walk, and deletions sent for messages after the refused one are taken back (RSET, then DELE
// again for the earlier ones) before QUIT.
#pragma once

#include "base/message_runs.h"
#include "judge/filter.h"
#include "net/connection.h"
#include "session/progress.h"
#include "session/walk_end.h"
#include "session/walk_observer.h"

#include <cstddef>
#include <cstdio>
#include <string>

// What a walk did, for a caller that walks again after it.
struct WalkRecord {
    MessageRuns selected;       // every message judged selected (deleted or not), ascending
    MessageRuns deleted;        // the messages whose DELE the server accepted, ascending
    bool deleteRefused = false; // a DELE was refused: the walk ended there
};

struct WalkPlan {
    const MessageRuns* messages = nullptr; // the messages to walk, in ascending order
    bool deleteMessages = false;           // send DELE for the selected messages
    Selection selection; // how messages are judged; when it filters nothing, all are selected
    int bodyLines = 0;   // body lines to fetch with TOP
    int verbose = 0;
    bool pipelined = false;           // the server takes pipelined commands (RFC 2449)
    int jobs = 1;                     // filters running at once
    ProgressLine* progress = nullptr; // told of every settled message; null: none
    // Deletions an earlier walk of this session made: should this walk's undo send RSET, which
    // clears every mark, they are made again first. Null: none.
    const MessageRuns* deletedBefore = nullptr;
    WalkRecord* record = nullptr; // filled in as the walk goes; null: not wanted
    // Told of each message as it is settled, in message order, with its head's fields when one
    // was read; null: nobody keeps account.
    WalkObserver* observer = nullptr;
    FILE* out = stdout; // takes every line the walk prints (errors go to runWalk's errStream)
};

// Runs the walk on `conn`, which must be in the transaction state with no command outstanding.
// Server replies are untrusted.
WalkEnd runWalk(Connection& conn, const WalkPlan& plan, FILE* errStream);

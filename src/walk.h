// The walk's driver: from the STAT count to the walk over the mailbox (see pipeline.h), with the
// heading line, the LIST that --larger-than needs, the CAPA that tells whether the walk may
// pipeline, and the progress line.
#pragma once

#include "outcome.h"

#include <optional>
#include <string_view>

struct Session;
struct SessionOptions;

// Walks messages 1 to `count` (the STAT count, untrusted): deletes them all, or lets the filter
// command, the header rules or the size limit of `options` choose (only with `deleteMessages`
// are the chosen deleted: without it the walk is a dry run). Pipelines the commands when the walk
// is long and the server allows it, and runs several filters at once when asked; otherwise one
// command is in flight at a time. Completed, FilterNotRun and ListRefused leave the session ready
// for QUIT; the other outcomes end it (ConnectionLost said on the error stream).
SessionOutcome walkMailbox(Session& session, long count, bool deleteMessages,
                           std::optional<std::string_view> filterCmd, int bodyLines,
                           const SessionOptions& options);

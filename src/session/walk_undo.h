// The undo after a refused DELE. A pipelined walk may have sent DELEs for messages after the one
// the server refused: the sequential walk would have ended before them, so their marks are taken
// back. The replies still in flight are read and dropped, then RSET (RFC 1939, section 5) clears
// every mark and the deletions made before the refusal are sent again.
#pragma once

#include "base/message_runs.h"
#include "net/connection.h"
#include "session/reply.h"
#include "session/walk_end.h"
#include "session/walk_window.h"

#include <array>
#include <cstdio>
#include <optional>

// Reads and drops the replies to the commands still in `window` (single-line replies held in
// `replies` first), then clears it. Returns whether any DELE was among them, or nullopt when the
// connection broke off. The replies are untrusted.
std::optional<bool> drainInFlight(Connection& conn, WalkWindow& window, ReplyBatch& replies,
                                  std::array<char, kExchangeSize>& reply);

// What the undo needs to know of the walk.
struct UndoPlan {
    // The deletions an earlier walk of the session made, made again first (RSET took them back
    // too); null: none.
    const MessageRuns* deletedBefore = nullptr;
    const MessageRuns* deleted = nullptr; // the DELEs this walk had accepted before the refusal
    bool pipelined = false;               // the replay may be pipelined, as the walk's DELEs were
};

// The refused DELE left messages after it marked for deletion: RSET clears every mark, then the
// deletions the sequential walk would have made are sent again. Nothing may be in flight (see
// drainInFlight). Finished once they all are; UndoFailed when the server refused RSET or a DELE
// (said on `errStream`: the session must close without QUIT); ConnectionLost. The replies are
// untrusted.
WalkEnd undoLaterDeletions(Connection& conn, ReplyBatch& replies,
                           std::array<char, kExchangeSize>& reply, const UndoPlan& plan,
                           FILE* errStream);

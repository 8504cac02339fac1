// How a walk over a mailbox ended, for the session that ran it and the undo that may end it.
#pragma once

enum class WalkEnd {
    Finished,       // ready for QUIT
    ConnectionLost, // the connection is gone; nothing more can be sent
    UndoFailed,     // the server refused RSET or a replayed DELE: the session must close
                    // without QUIT so that nothing at all is deleted (said on errStream)
    FilterNotRun,   // the filter command could not be run (said on errStream): the walk ended
                    // before that message, as after a refused DELE, and is ready for QUIT
};

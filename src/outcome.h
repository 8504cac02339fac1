// How a mailbox session ended: the one result its steps (login, walk, QUIT) and its callers share.
#pragma once

// How a session ended, from the caller's point of view.
enum class SessionOutcome {
    Completed,      // the conversation reached QUIT (a refused DELE included)
    NoConnection,   // the server could not be resolved or reached, or TLS could not be started
    ConnectionLost, // the server closed or the network failed before QUIT was sent
    LoginRefused,   // USER, PASS or AUTH refused, or refused here (a line break, a mechanism the
                    // server does not offer)
    StatRefused,    // the server refused STAT: nothing was counted or deleted (QUIT was sent)
    QuitRefused,    // the server answered QUIT negatively: deletions may not have been made
    QuitUnanswered, // QUIT was sent and no answer came: deletions may or may not have been made
    UndoFailed,     // pipelined deletions could not be taken back; closed without QUIT
    FilterNotRun,   // the filter command could not be run; the walk ended there, then QUIT
    ListRefused,    // the server refused the LIST that --larger-than needs, or the UIDL that
                    // first-seen ages need (or gave two messages one uid): nothing was deleted
    StateNotSaved,  // the first-seen state could not be written: nothing was deleted (QUIT sent)
    TryLater,       // the server said to try again later ([IN-USE], [LOGIN-DELAY], [SYS/TEMP]),
                    // or another run holds the mailbox: nothing was deleted
};

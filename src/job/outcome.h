// How a mailbox session ended: the one result its steps (login, walk, QUIT) and its callers share,
// and the exit statuses a run ends with.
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

// Exit statuses of a run. Scripts and cron jobs rely on them.
constexpr int kExitSuccess = 0;      // the conversation reached QUIT
constexpr int kExitUsage = 1;        // bad command line: nothing was tried
constexpr int kExitConnection = 2;   // no connection, or it was lost: nothing was deleted
constexpr int kExitLoginRefused = 3; // the server refused the login, or we refused to send it
constexpr int kExitRefused = 4; // the server refused what the run needed (STAT, LIST, QUIT, the
                                // undo of pipelined deletions), or QUIT went unanswered
constexpr int kExitFilterNotRun = 5; // the filter command could not be run: the walk ended there
constexpr int kExitTryLater = 6; // the mailbox is busy (in use, locked by another run, a login too
                                 // soon, a passing server fault): nothing was deleted; try later

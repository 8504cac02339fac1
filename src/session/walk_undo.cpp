#include "session/walk_undo.h"

#include "judge/filter.h"
#include "system/terminal.h"

#include <string>

std::optional<bool> drainInFlight(Connection& conn, WalkWindow& window, ReplyBatch& replies,
                                  std::array<char, kExchangeSize>& reply) {
    bool deleSent = false;
    for (size_t i = 0; i < window.size(); ++i) {
        const Command& command = window[i];
        if (command.kind == Kind::Known)
            continue;
        if (command.kind == Kind::Top) {
            if (relayTop(conn, nullptr, 0, nullptr) == Relay::Lost)
                return std::nullopt;
            continue;
        }
        deleSent = true;
        const size_t awaited = replies.holding() ? 1 : window.delesAhead(i);
        if (replies.next(reply, conn, awaited) == nullptr)
            return std::nullopt;
    }
    window.clear();
    return deleSent;
}

WalkEnd undoLaterDeletions(Connection& conn, ReplyBatch& replies,
                           std::array<char, kExchangeSize>& reply, const UndoPlan& plan,
                           FILE* errStream) {
    if (!putLine("RSET\r\n", conn) || getReply(reply, conn) == nullptr)
        return WalkEnd::ConnectionLost;
    if (reply[0] != '+') {
        std::fprintf(errStream,
                     "The server refused RSET: %sClosing without QUIT, so nothing is deleted\n",
                     shownText(errStream, reply.data()).c_str());
        return WalkEnd::UndoFailed;
    }
    // The deletions of an earlier walk of the session go first: RSET took them back too.
    MessageRuns replayed;
    if (plan.deletedBefore != nullptr)
        replayed = *plan.deletedBefore;
    for (MessageRuns::Cursor mine(*plan.deleted); !mine.atEnd();)
        replayed.add(mine.next());
    // Two readers of the same numbers: one for the DELEs sent, one for the replies read. Only a
    // pipelined walk leaves later DELEs in flight, so the replay is pipelined, bounded as the
    // walk's DELEs are (and one at a time should another walk ever get here).
    MessageRuns::Cursor toSend(replayed), toAnswer(replayed);
    const size_t most = plan.pipelined ? kMaxCommandsInFlight : 1;
    size_t inFlight = 0;
    std::string commands;
    while (!toAnswer.atEnd()) {
        for (; !toSend.atEnd() && inFlight < most; ++inFlight)
            commands += deleCommand(toSend.next());
        if (!commands.empty() && !queueLines(commands, conn))
            return WalkEnd::ConnectionLost;
        commands.clear();
        if (replies.next(reply, conn, inFlight) == nullptr)
            return WalkEnd::ConnectionLost;
        const int number = toAnswer.next();
        --inFlight;
        if (reply[0] != '+') {
            std::fprintf(errStream,
                         "The server refused to delete msg #%d again: %sClosing without QUIT, so "
                         "nothing is deleted\n",
                         number, shownText(errStream, reply.data()).c_str());
            return WalkEnd::UndoFailed;
        }
    }
    return WalkEnd::Finished;
}

/*
 * Carries out one POP3 command and reply at a time on the session's connection. Any failure to
 * send or receive is reported once on the error stream, the socket is closed and nullptr is
 * returned. sendCommand reads its reply through readReply, so both share this failure path.
 */
#include "session/exchange.h"

bool isPositive(const char* reply) {
    // Only the first byte is checked, so "+OK" and a "+ " challenge both count.
    return reply[0] == '+';
}

const char* connectionLost(Session& session) {
    const int length = static_cast<int>(session.server.size());
    if (session.conn.timedOut)
        std::fprintf(session.errStream, "Gave up on %.*s: %s\n", length, session.server.data(),
                     timeLimitReason(session.conn.limits, session.conn.runTimeUp).c_str());
    else
        std::fprintf(session.errStream, "Lost the connection to %.*s\n", length,
                     session.server.data());
    session.lossReported = true;
    closeSocket(session.conn);
    return nullptr;
}

const char* readReply(Session& session) {
    if (getReply(session.reply, session.conn) == nullptr)
        return connectionLost(session);
    return session.reply.data();
}

const char* sendCommand(Session& session, std::string_view command) {
    if (!putLine(command, session.conn))
        return connectionLost(session);
    return readReply(session);
}

#include "session/login.h"

#include "base/base64.h"
#include "base/text.h"
#include "net/connection.h"
#include "net/tls.h"
#include "session/exchange.h"
#include "session/listings.h"
#include "session/response_code.h"
#include "system/secret.h"
#include "system/terminal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A SASL challenge ("+ " and base64, RFC 5034), as opposed to "+OK".
bool isChallenge(const char* reply) {
    return reply[0] == '+' && std::strncmp(reply, "+OK", 3) != 0;
}

bool holdsLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// A refusal of a login over a plain connection that says why: the server takes no password
// without TLS (Dovecot's "[AUTH] Plaintext authentication disallowed on non-secure (SSL/TLS)
// connections", and the like elsewhere).
bool wantsTls(const Session& session, std::string_view reply) {
    return session.conn.ssl == nullptr &&
           (containsIgnoringCase(reply, "plaintext") || containsIgnoringCase(reply, "plain text"));
}

// Follows the refusal of a login with the way out, when the server refused it for want of TLS.
void hintAtTls(const Session& session, std::string_view reply) {
    if (wantsTls(session, reply))
        std::fprintf(session.out,
                     "The server takes passwords only over TLS: use pop3s:// or --starttls\n");
}

// Checks what any login needs before a byte of it is sent: both values there, no line break in
// either (it would end the command and let the rest ride in as another).
bool loginValuesUsable(Session& session, std::optional<std::string_view> user,
                       std::optional<std::string_view> password) {
    if (!user || !password) {
        std::fprintf(session.errStream, "No %s given; nothing was sent to the server\n",
                     !user ? "user name" : "password");
        return false;
    }
    if (holdsLineBreak(*user) || holdsLineBreak(*password)) {
        std::fprintf(session.errStream,
                     "The %s holds a line break; it was not sent to the server\n",
                     holdsLineBreak(*user) ? "user name" : "password");
        return false;
    }
    return true;
}

// Says that no usable connection came about, as when the server cannot be reached, and lets the
// connection go without another word to the server.
SessionOutcome noConnection(Session& session) {
    closeSocket(session.conn);
    std::fprintf(session.errStream, "Unable to open connection to %.*s\n",
                 static_cast<int>(session.server.size()), session.server.data());
    return SessionOutcome::NoConnection;
}

// Prints the line of a refused login: the server's reply, and the status its error challenge
// gave, if any.
void reportRefusedAuth(FILE* out, const char* reply, const std::optional<std::string>& status) {
    if (!status) {
        std::fprintf(out, "login failed: %s", shownText(out, reply).c_str());
        return;
    }
    const std::string_view text(reply);
    const std::string line = shownText(out, text.substr(0, text.find_first_of("\r\n")));
    std::fprintf(out, "login failed: %s (status %s)\n", line.c_str(),
                 shownText(out, *status).c_str());
}

// The status of a bearer-token server's error challenge ("+ <base64 JSON>"), if it has one.
std::optional<std::string> statusOfChallenge(std::string_view reply) {
    std::string_view data = reply.substr(std::min<size_t>(1, reply.size()));
    data = data.substr(std::min(data.find_first_not_of(' '), data.size()));
    data = data.substr(0, data.find_first_of("\r\n"));
    const auto json = decodeBase64(data);
    return json ? challengeStatus(*json) : std::nullopt;
}

// Sends one client response line (RFC 5034), showing `shown` in its place at -vv.
const char* sendResponse(Session& session, Secret& line, std::string_view shown) {
    if (session.verbose > 1)
        std::fprintf(session.out, "Sent command: %.*s\r\n", static_cast<int>(shown.size()),
                     shown.data());
    const char* reply = sendCommand(session, line.view());
    line.clear();
    return reply;
}

// AUTH with the initial response in the command (RFC 5034), or after the server's empty
// challenge when the command would pass 255 octets. Returns the server's reply to the
// credentials; nullptr when the connection is gone.
const char* sendCredentials(Session& session, SaslMechanism mechanism, const Secret& response) {
    const std::string name = saslMechanismName(mechanism);
    Secret command("AUTH " + name + " ");
    if (command.size() + response.size() + 2 <= kMaxAuthCommand) {
        command.append(response.view());
        command.append("\r\n");
        return sendResponse(session, command, "AUTH " + name + " <hidden>");
    }
    command.assign("AUTH " + name + "\r\n");
    const char* ready = sendResponse(session, command, "AUTH " + name);
    if (ready == nullptr || !isChallenge(ready))
        return ready; // a refusal, or an "+OK" that no credential earned: judged by the caller
    Secret line;
    line.reserve(response.size() + 2);
    line.append(response.view());
    line.append("\r\n");
    return sendResponse(session, line, "<hidden>");
}

// Says that the server refused the login with `reply`, how to get past a refusal for want of TLS,
// and what the refusal's response code makes of the run.
SessionOutcome refusedLogin(Session& session, const char* reply) {
    std::fprintf(session.out, "login failed: %s", shownText(session.out, reply).c_str());
    hintAtTls(session, reply);
    return refusalOutcome(session, reply, SessionOutcome::LoginRefused);
}

// Appends one command of the login, "VERB value\r\n", to the secret it is sent from.
void appendCommand(Secret& commands, std::string_view verb, std::string_view value) {
    commands.append(verb);
    commands.append(value);
    commands.append("\r\n");
}

// USER and PASS in one write, to a server that pipelines; their replies read in order, up to the
// first refusal. Nothing rides behind PASS: the server's state changes with its answer, and a
// server may hand the connection to another process there (Courier's login hands it to the
// mailbox's process), which never sees what came in the same write.
LoginEnd logInPipelined(Session& session, std::string_view user, std::string_view password) {
    Secret commands;
    commands.reserve(user.size() + password.size() + 2 * std::string_view("USER \r\n").size());
    appendCommand(commands, "USER ", user);
    appendCommand(commands, "PASS ", password);
    const bool sent = putLine(commands.view(), session.conn);
    commands.clear();
    if (!sent) {
        connectionLost(session);
        return {SessionOutcome::ConnectionLost};
    }
    for (int reply = 0; reply < 2; ++reply) { // USER's, then PASS's
        const char* answer = readReply(session);
        if (answer == nullptr)
            return {SessionOutcome::ConnectionLost};
        if (!isPositive(answer))
            return {refusedLogin(session, answer)};
    }
    return {SessionOutcome::Completed};
}

} // namespace

SessionOutcome refusalOutcome(Session& session, std::string_view reply, SessionOutcome otherwise) {
    const ResponseCode code = responseCodeOf(reply);
    session.refusalCode = code;
    session.refusalReply.assign(reply);
    const bool tryLater = saysTryLater(code);
    if (tryLater || code == ResponseCode::SysPerm ||
        (code == ResponseCode::Auth && session.verbose > 0)) {
        const std::string_view explanation = explanationOf(code);
        std::fflush(session.out); // after the refusal line, where both streams are one
        std::fprintf(session.errStream, "%.*s\n", static_cast<int>(explanation.size()),
                     explanation.data());
    }
    return tryLater ? SessionOutcome::TryLater : otherwise;
}

SessionOutcome startTlsSession(Session& session) {
    const auto capabilities = readCapabilities(session);
    if (!capabilities)
        return SessionOutcome::ConnectionLost;
    const int length = static_cast<int>(session.server.size());
    if (!capabilities->stls) {
        std::fprintf(session.errStream,
                     "%.*s does not offer STLS: nothing of the login was sent without TLS\n",
                     length, session.server.data());
        return noConnection(session);
    }
    const char* reply = sendCommand(session, "STLS\r\n");
    if (reply == nullptr)
        return SessionOutcome::ConnectionLost;
    if (!isPositive(reply)) {
        std::fprintf(session.errStream, "%.*s refused STLS: %s", length, session.server.data(),
                     shownText(session.errStream, reply).c_str());
        return noConnection(session);
    }
    session.pipelines.reset();
    if (!upgradeToTls(session.conn, session.host, session.errStream))
        return noConnection(session);
    return SessionOutcome::Completed;
}

LoginEnd logIn(Session& session, std::optional<std::string_view> user,
               std::optional<std::string_view> password, bool pipelineLogin) {
    if (!loginValuesUsable(session, user, password))
        return {SessionOutcome::LoginRefused};
    if (pipelineLogin) {
        const auto pipelines = serverPipelines(session); // CAPA, unless asked on this connection
        if (!pipelines)
            return {SessionOutcome::ConnectionLost};
        if (*pipelines)
            return logInPipelined(session, *user, *password);
    }
    for (const bool isPassword : {false, true}) {
        const std::string_view verb = isPassword ? "PASS " : "USER ";
        const std::string_view value = isPassword ? *password : *user;
        Secret command;
        command.reserve(verb.size() + value.size() + 2);
        appendCommand(command, verb, value);
        const char* reply = sendCommand(session, command.view());
        command.clear();
        if (reply == nullptr)
            return {SessionOutcome::ConnectionLost};
        if (!isPositive(reply))
            return {refusedLogin(session, reply)};
    }
    return {};
}

LoginEnd authenticate(Session& session, SaslMechanism mechanism,
                      std::optional<std::string_view> user,
                      std::optional<std::string_view> password) {
    if (!loginValuesUsable(session, user, password))
        return {SessionOutcome::LoginRefused};
    if (password->size() > kMaxSaslCredential) {
        std::fprintf(session.errStream,
                     "The password is longer than %zu bytes; it was not sent to the server\n",
                     kMaxSaslCredential);
        return {SessionOutcome::LoginRefused};
    }
    const auto capabilities = readCapabilities(session);
    if (!capabilities)
        return {SessionOutcome::ConnectionLost};
    showCapabilities(session, *capabilities);
    const std::string name = saslMechanismName(mechanism);
    const std::vector<std::string>& offered = capabilities->sasl;
    if (std::find(offered.begin(), offered.end(), name) == offered.end()) {
        std::string list;
        for (const std::string& other : offered)
            list += (list.empty() ? "" : " ") + other;
        std::fprintf(session.errStream,
                     "The server does not offer AUTH %s (%s%s); nothing of the login was sent\n",
                     name.c_str(), list.empty() ? "it lists no SASL mechanism" : "it offers ",
                     list.c_str());
        return {SessionOutcome::LoginRefused};
    }

    // Nothing rides behind the credentials: the server's verdict changes its state (and, for
    // some servers, the process that reads the connection).
    Secret response(saslInitialResponse(mechanism, *user, *password));
    const char* reply = sendCredentials(session, mechanism, response);
    response.clear();
    if (reply == nullptr)
        return {SessionOutcome::ConnectionLost};
    std::optional<std::string> status;
    if (isChallenge(reply)) {
        // An error challenge (RFC 7628, section 3.2.2): the mechanism's answer lets the server
        // finish with its refusal. Any challenge after that is cancelled.
        status = statusOfChallenge(reply);
        for (const std::string_view answer : {saslErrorAnswer(mechanism), std::string_view("*")}) {
            Secret line(std::string(answer) + "\r\n");
            reply = sendResponse(session, line, answer);
            if (reply == nullptr)
                return {SessionOutcome::ConnectionLost};
            if (!isChallenge(reply))
                break;
        }
    }
    if (std::strncmp(reply, "+OK", 3) != 0) {
        reportRefusedAuth(session.out, reply, status);
        hintAtTls(session, reply);
        return {refusalOutcome(session, reply, SessionOutcome::LoginRefused)};
    }
    return {SessionOutcome::Completed};
}

#include "result_page.h"

#include "numbers.h"
#include "response_code.h"
#include "text.h"

namespace {

// Appends the character reference for one of the characters HTML gives a meaning; false for any
// other character.
bool appendReference(std::string& out, char c) {
    switch (c) {
    case '&':
        out += "&amp;";
        return true;
    case '<':
        out += "&lt;";
        return true;
    case '>':
        out += "&gt;";
        return true;
    case '"':
        out += "&quot;";
        return true;
    case '\'':
        out += "&#39;";
        return true;
    default:
        return false;
    }
}

std::string_view withoutLineEnd(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    return line;
}

// The rest of the first line of `output` that starts with `prefix`, or nothing.
std::optional<std::string_view> lineAfter(std::string_view output, std::string_view prefix) {
    for (size_t start = 0; start < output.size();) {
        const size_t end = output.find('\n', start);
        const std::string_view line =
            output.substr(start, end == std::string_view::npos ? end : end - start);
        if (line.starts_with(prefix))
            return withoutLineEnd(line.substr(prefix.size()));
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return std::nullopt;
}

// The number at the start of the text after `prefix` on its line, such as the count in
// "Found 12 messages in mailbox".
std::optional<long> numberAfter(std::string_view output, std::string_view prefix) {
    const auto rest = lineAfter(output, prefix);
    if (!rest || rest->empty() || (*rest)[0] < '0' || (*rest)[0] > '9')
        return std::nullopt;
    return parseLeadingLong(*rest);
}

std::string messages(long count) {
    return std::to_string(count) + (count == 1 ? " message" : " messages");
}

std::string firstLine(std::string_view output) {
    return std::string(withoutLineEnd(output.substr(0, output.find('\n'))));
}

// A refused login in plain words; the server's own text stays in the details, where it is
// shown as it came. Without a code, or with [AUTH] (RFC 3206), the credentials were refused;
// the codes that say "later" never get here (they end the run as TryLater), which leaves a
// lasting fault of the server's, [SYS/PERM], and codes this program does not know. `reply` is
// untrusted.
std::string_view loginRefusal(std::string_view reply) {
    switch (responseCodeOf(reply)) {
    case ResponseCode::None:
    case ResponseCode::Auth:
        return "The server refused this user name and password";
    case ResponseCode::SysPerm:
        return "The server refused the login because of a fault of its own; see the details";
    default:
        return "The server refused the login; see the details";
    }
}

PageOutcome describeCompleted(std::string_view output) {
    if (const auto found = numberAfter(output, "Found "))
        return {true, messages(*found) + " in the mailbox"};
    const auto deleting = numberAfter(output, "Deleting ");
    if (!deleting)
        return {false, "The server did not say how many messages the mailbox holds; nothing was "
                       "deleted"};
    if (const auto refused = numberAfter(output, "Error deleting msg #"))
        return {false, std::to_string(*refused - 1) + " of " + messages(*deleting) +
                           " deleted: the server refused to delete message " +
                           std::to_string(*refused)};
    return {true, messages(*deleting) + " deleted"};
}

} // namespace

std::string htmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        if (appendReference(out, c)) {
            ++i;
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            ++i; // the line end stays a line end
        } else if (c == '\t' || c == '\n' || (byte >= 0x20 && byte < 0x7F)) {
            out += c;
            ++i;
        } else if (const size_t length = byte >= 0x80 ? utf8SequenceLength(text.substr(i)) : 0;
                   length > 0) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            appendByteEscape(out, byte); // a control character, or a byte that is not UTF-8
            ++i;
        }
    }
    return out;
}

PageOutcome describeSession(SessionOutcome outcome, std::string_view host,
                            std::string_view output) {
    const std::string name(host);
    switch (outcome) {
    case SessionOutcome::Completed:
        return describeCompleted(output);
    case SessionOutcome::NoConnection:
        return {false, host.empty() ? firstLine(output) : "Could not reach " + name};
    case SessionOutcome::LoginRefused:
        if (const auto reply = lineAfter(output, "login failed: "))
            return {false, std::string(loginRefusal(*reply))};
        return {false, firstLine(output)};
    case SessionOutcome::ConnectionLost:
        return {false, "The connection to " + name + " was lost before QUIT; nothing was deleted"};
    case SessionOutcome::StatRefused: {
        const auto reply = lineAfter(output, "STAT failed: ");
        return {false, "The server refused to count the messages; nothing was deleted: " +
                           std::string(reply.value_or(lineAfter(output, "Status: ").value_or("")))};
    }
    case SessionOutcome::QuitUnanswered:
        if (numberAfter(output, "Deleting "))
            return {false, "No answer to QUIT from " + name +
                               ": the deletions may or may not have been made"};
        return {false, "No answer to QUIT from " + name};
    case SessionOutcome::FilterNotRun:
        return {false, "The filter command could not be run"};
    case SessionOutcome::ListRefused: // for --keep-under
        return {false, "The server refused to list the message sizes; nothing was deleted"};
    case SessionOutcome::TryLater:
        return {false, "The mailbox is busy or the server asks to wait; nothing was deleted: try "
                       "again later"};
    case SessionOutcome::StateNotSaved: // first-seen ages, which the form does not offer
        return {false, "The state of the mailbox could not be saved; nothing was deleted"};
    case SessionOutcome::QuitRefused:
        return {false, "The server refused to end the session, so the deletions may not have been "
                       "made: " +
                           std::string(lineAfter(output, "QUIT failed: ").value_or(""))};
    case SessionOutcome::UndoFailed:
        return {false, "Nothing was deleted: the server refused to take deletions back, so the "
                       "session ended without QUIT"};
    }
    return {false, "The session did not end as asked"};
}

std::string pageStart() {
    return "Content-Type: text/html; charset=utf-8\n\n"
           "<!DOCTYPE html>\n"
           "<html lang=\"en\">\n"
           "<head>\n"
           "<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
           "<meta name=\"referrer\" content=\"no-referrer\">\n"
           "<meta name=\"robots\" content=\"noindex\">\n"
           "<title>mailbroom: result</title>\n"
           "<style>\n"
           "  :root { color-scheme: light dark; font-family: system-ui, sans-serif;"
           " line-height: 1.4; }\n"
           // The form's width, so that the answer takes the place the form had.
           "  body { max-width: 32rem; margin: 0 auto; padding: 1rem; font-size: 1rem; }\n"
           "  .outcome { font-size: 1.25rem; font-weight: 600; margin: 0 0 0.5rem;"
           " padding: 0.75rem; border-radius: 0.3rem; border-left: 0.4rem solid; }\n"
           "  .success { border-color: #1e8e3e; }\n"
           "  .failure { border-color: #d93025; }\n"
           "  .mailbox { margin: 0 0 1rem; overflow-wrap: anywhere; }\n"
           "  pre { font-size: 0.9rem; white-space: pre-wrap; overflow-wrap: anywhere;"
           " margin: 0.25rem 0 1rem; padding: 0.5rem; border: 1px solid #888;"
           " border-radius: 0.3rem; }\n"
           "  h2 { font-size: 1rem; margin: 0; }\n"
           "  a { font-size: 1rem; }\n"
           "</style>\n"
           "</head>\n"
           "<body>\n"
           "<main>\n";
}

std::string pageEnd(const PageOutcome& outcome, std::string_view mailbox,
                    std::string_view details) {
    std::string page;
    page += outcome.success ? "<h1 class=\"outcome success\">" : "<h1 class=\"outcome failure\">";
    page += htmlEscape(outcome.line) + "</h1>\n";
    if (!mailbox.empty())
        page += "<p class=\"mailbox\">Mailbox: " + htmlEscape(mailbox) + "</p>\n";
    page += "<h2>Details</h2>\n<pre>" + htmlEscape(details) + "</pre>\n";
    page += "<p><a href=\"./\">Back to the form</a></p>\n</main>\n</body>\n</html>\n";
    return page;
}

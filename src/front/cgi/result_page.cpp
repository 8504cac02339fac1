#include "front/cgi/result_page.h"

#include "base/text.h"
#include "session/response_code.h"

#include <cstring>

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

std::string messages(long count) {
    return std::to_string(count) + (count == 1 ? " message" : " messages");
}

std::string firstLine(std::string_view output) {
    return std::string(withoutLineEnd(output.substr(0, output.find('\n'))));
}

// A refused login in plain words; the server's own text stays in the details, where it is
// shown as it came. Without a code, or with [AUTH] (RFC 3206), the credentials were refused;
// the codes that say "later" never get here (they end the run as TryLater), which leaves a
// lasting fault of the server's, [SYS/PERM], and codes this program does not know.
std::string_view loginRefusal(ResponseCode code) {
    switch (code) {
    case ResponseCode::None:
    case ResponseCode::Auth:
        return "The server refused this user name and password";
    case ResponseCode::SysPerm:
        return "The server refused the login because of a fault of its own; see the details";
    default:
        return "The server refused the login; see the details";
    }
}

// The status line of the refusal that ended the run, without its line end; empty when none.
std::string refusalOf(const RunRecord& record) {
    const std::string_view reply(record.refusal, strnlen(record.refusal, sizeof record.refusal));
    return std::string(withoutLineEnd(reply));
}

// "N messages in the mailbox", or nothing when the server gave no count that is one.
std::optional<std::string> countOf(const RunRecord& record) {
    if (!record.counted || record.count < 0)
        return std::nullopt;
    return messages(record.count) + " in the mailbox";
}

// What a deletion that QUIT committed did: how many of the messages went, and why the others
// did not when that is not what was asked.
PageOutcome describeDeletion(const RunSeen& run) {
    const RunRecord& record = run.record;
    const std::string deleted = std::to_string(record.deleted);
    const std::string ofCount = deleted + " of " + messages(record.count) + " deleted";
    if (record.refusedDele > 0)
        return {false, ofCount + ": the server refused to delete message " +
                           std::to_string(record.refusedDele)};
    if (record.unjudged > 0)
        return {false, ofCount + "; " + messages(static_cast<long>(record.unjudged)) +
                           " kept, since the server did not show " +
                           (record.unjudged == 1 ? "its head" : "their heads")};
    if (run.limited && record.selected == 0)
        return {true, "No message was selected: all " + messages(record.count) + " kept"};
    if (static_cast<long>(record.deleted) == record.count)
        return {true, messages(record.count) + " deleted"};
    return {true, ofCount};
}

PageOutcome describeCompleted(const RunSeen& run) {
    const auto count = countOf(run.record);
    if (!count)
        return {false, "The server did not say how many messages the mailbox holds; nothing was "
                       "deleted"};
    if (!run.deletes)
        return {true, *count};
    return describeDeletion(run);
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

PageOutcome describeRun(SessionOutcome outcome, const RunSeen& run, std::string_view host,
                        std::string_view output) {
    const std::string name(host);
    const RunRecord& record = run.record;
    const bool marked = run.deletes && record.deleted > 0; // DELE accepted, QUIT not confirmed
    switch (outcome) {
    case SessionOutcome::Completed:
        return describeCompleted(run);
    case SessionOutcome::NoConnection:
        return {false, host.empty() ? firstLine(output) : "Could not reach " + name};
    case SessionOutcome::LoginRefused:
        if (record.refusal[0] != '\0')
            return {false, std::string(loginRefusal(record.code))};
        return {false, firstLine(output)};
    case SessionOutcome::ConnectionLost:
        if (record.gaveUp && record.runTimeUp)
            return {false, "Gave up on " + name +
                               ": the request ran out of time before QUIT; nothing was deleted"};
        if (record.gaveUp)
            return {false,
                    "Gave up on " + name + ": it did not answer in time; nothing was deleted"};
        return {false, "The connection to " + name + " was lost before QUIT; nothing was deleted"};
    case SessionOutcome::StatRefused:
        return {false, "The server refused to count the messages; nothing was deleted: " +
                           refusalOf(record)};
    case SessionOutcome::QuitUnanswered:
        if (marked)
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
        if (marked)
            return {false, "The server refused to end the session, so the deletions may not have "
                           "been made: " +
                               refusalOf(record)};
        if (const auto count = countOf(record); count && !run.deletes)
            return {false,
                    *count + ", but the server refused to end the session: " + refusalOf(record)};
        return {false, "Nothing was deleted, and the server refused to end the session: " +
                           refusalOf(record)};
    case SessionOutcome::UndoFailed:
        return {false, "Nothing was deleted: the server refused to take deletions back, so the "
                       "session ended without QUIT"};
    }
    return {false, "The session did not end as asked"};
}

std::string limitsLine(std::optional<long> days, std::optional<long> megabytes) {
    std::string line;
    if (days)
        line = "Only mail older than " + std::to_string(*days) + (*days == 1 ? " day" : " days");
    if (megabytes)
        line += (line.empty() ? "Only the oldest mail" : ", and the oldest") +
                std::string(" until the mailbox is under ") + std::to_string(*megabytes) + " MB";
    return line;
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
           "  .mailbox, .limits { margin: 0 0 1rem; overflow-wrap: anywhere; }\n"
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

std::string pageEnd(const PageOutcome& outcome, std::string_view mailbox, std::string_view limits,
                    std::string_view details) {
    std::string page;
    page += outcome.success ? "<h1 class=\"outcome success\">" : "<h1 class=\"outcome failure\">";
    page += htmlEscape(outcome.line) + "</h1>\n";
    if (!mailbox.empty())
        page += "<p class=\"mailbox\">Mailbox: " + htmlEscape(mailbox) + "</p>\n";
    if (!limits.empty())
        page += "<p class=\"limits\">" + htmlEscape(limits) + "</p>\n";
    page += "<h2>Details</h2>\n<pre>" + htmlEscape(details) + "</pre>\n";
    page += "<p><a href=\"./\">Back to the form</a></p>\n</main>\n</body>\n</html>\n";
    return page;
}

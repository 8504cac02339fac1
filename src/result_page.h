// The result page that the web form asks for (format=html): a small HTML document that a phone
// shows at a readable size, with a one-line outcome, the mailbox it is about, the session's output
// as a preformatted block and a link back to the form. Everything that comes from the request or
// the server is escaped here.
#pragma once

#include "outcome.h"

#include <string>
#include <string_view>

// Text made safe to stand in an HTML element or a quoted attribute value: the characters HTML
// gives a meaning (& < > " ') become character references, a CR right before a LF is dropped
// (the line end stays), and every other control character, and every byte that is not part of
// well-formed UTF-8, becomes a visible escape such as "\x1b". `text` is untrusted.
std::string htmlEscape(std::string_view text);

// What the page says first.
struct PageOutcome {
    bool success = false; // the run did what was asked
    std::string line;     // one sentence, not yet escaped
};

// The outcome of a session, from how it ended and the lines it printed ("Found N messages in
// mailbox", "Deleting N messages in mailbox", "Error deleting msg #N: ...", "login failed: ...",
// "QUIT failed: ...", "STAT failed: ...", "Status: ...", each at the start of a line). `host` names
// the server for "Could not reach"; when it is empty the first line of the output says what
// happened. `output` and `host` are untrusted.
PageOutcome describeSession(SessionOutcome outcome, std::string_view host, std::string_view output);

// The beginning of the answer: the CGI header and the document's head, up to where the outcome
// goes. It does not depend on the run, so it can go out before the session starts.
std::string pageStart();

// The rest of the page: the outcome, the mailbox (`mailbox`, such as "alice at
// pop3s://pop.example.com"), the details and the link back to the form, which lives beside the
// program ("./"). `mailbox` and `details` are untrusted, and so is the outcome's line.
std::string pageEnd(const PageOutcome& outcome, std::string_view mailbox, std::string_view details);

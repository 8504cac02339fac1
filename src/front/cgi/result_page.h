// The result page that the web form asks for (format=html): a small HTML document that a phone
// shows at a readable size, with a one-line outcome, the mailbox it is about, the session's output
// as a preformatted block and a link back to the form. Everything that comes from the request or
// the server is escaped here.
#pragma once

#include "job/outcome.h"
#include "run/run_report.h"

#include <optional>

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

// What the page knows of a run besides its outcome: the run's own record, and what it was asked.
struct RunSeen {
    RunRecord record;     // as the run's RunReport kept it
    bool deletes = false; // cmd=delete
    bool limited = false; // ... with an age or a size limit: not every message is selected
};

// The outcome of a session, from how it ended and what it did (`run`): the counts, the refused
// DELE, the refusal that ended it and its response code, a time limit that ran out. `host` names
// the server ("Could not reach HOST"); when it is empty, and for a refused login without a reply
// of the server's (no password given), the first line of `output`, the program's own, says what
// happened. `output`, `host` and the record's refusal are untrusted.
PageOutcome describeRun(SessionOutcome outcome, const RunSeen& run, std::string_view host,
                        std::string_view output);

// The limits a deletion was asked for, in the form's own units, for the page: "Only mail older
// than 30 days, and the oldest until the mailbox is under 5 MB"; empty without either.
std::string limitsLine(std::optional<long> days, std::optional<long> megabytes);

// The beginning of the answer: the CGI header and the document's head, up to where the outcome
// goes. It does not depend on the run, so it can go out before the session starts.
std::string pageStart();

// The rest of the page: the outcome, the mailbox (`mailbox`, such as "alice at
// pop3s://pop.example.com"), the limits of a deletion (`limits`, from limitsLine; nothing when
// empty), the details and the link back to the form, which lives beside the program ("./").
// `mailbox` and `details` are untrusted, and so is the outcome's line.
std::string pageEnd(const PageOutcome& outcome, std::string_view mailbox, std::string_view limits,
                    std::string_view details);

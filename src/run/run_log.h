// The line a run leaves in the system log (syslog(3), facility mail, ident "mailbroom"): who ran
// what against which mailbox, what it deleted and how it ended. Never the password.
#pragma once

#include "run/run_report.h"

#include <string>
#include <string_view>

struct MailboxJob;

// `text` as a log line may hold it: the backslash doubled, tab, CR and LF written as "\x09",
// "\x0d", "\x0a", and every other control as escapeControls writes it, so that the line stays
// one line and no terminal that shows the log acts on it. `text` is untrusted.
std::string logText(std::string_view text);

// The log line of `job`'s run: "account=NAME client=ADDR server=S user=U mode=M outcome=O
// exit=N: " then the summary line; account and client only when not empty. Every text in it is
// escaped (logText): the server's, the user's and the web client's are untrusted.
std::string runLogLine(const MailboxJob& job, const RunReport& report, const RunEnd& end,
                       std::string_view account, std::string_view client);

// Logs runLogLine through syslog(3): LOG_ERR for a run that failed (exit status not 0), LOG_INFO
// otherwise.
void logRun(const MailboxJob& job, const RunReport& report, const RunEnd& end,
            std::string_view account, std::string_view client);

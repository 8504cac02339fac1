/*
 * Formats and sends one syslog line per run. runLogLine joins escaped key=value fields, leaving
 * out empty ones, and then appends the report's summary. logRun opens the log under the mail
 * facility, writes the line at a level chosen by the exit status, and closes the log again.
 */
#include "run/run_log.h"

#include "job/job.h"
#include "job/outcome.h"
#include "system/terminal.h"

#include <syslog.h>

std::string logText(std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        // The backslash is doubled, so a literal "\x0a" in the text stays distinct from an escaped
        // line feed. The other controls are left for escapeControls afterwards.
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '\t')
            escaped += "\\x09";
        else if (c == '\r')
            escaped += "\\x0d";
        else if (c == '\n')
            escaped += "\\x0a";
        else
            escaped += c;
    }
    return escapeControls(escaped);
}

namespace {

// " key=value", the value escaped; nothing for an empty value.
std::string field(std::string_view key, std::string_view value) {
    if (value.empty())
        return {};
    return " " + std::string(key) + "=" + logText(value);
}

} // namespace

std::string runLogLine(const MailboxJob& job, const RunReport& report, const RunEnd& end,
                       std::string_view account, std::string_view client) {
    std::string line = field("account", account) + field("client", client) +
                       field("server", job.server.value_or("")) +
                       field("user", job.user.value_or("")) + field("mode", modeWord(job)) +
                       field("outcome", end.outcome ? outcomeWord(*end.outcome) : "not-run") +
                       field("exit", std::to_string(end.exitStatus)) + ": " +
                       logText(report.summaryLine(end));
    // Every field starts with a blank, and the outcome and exit fields are never empty, so there
    // is always a leading blank to drop.
    return line.substr(1); // the first field's blank
}

void logRun(const MailboxJob& job, const RunReport& report, const RunEnd& end,
            std::string_view account, std::string_view client) {
    const std::string line = runLogLine(job, report, end, account, client);
    openlog("mailbroom", LOG_PID, LOG_MAIL);
    // The line is passed as a %s argument, not as the format, so a percent sign in it is logged as
    // it stands.
    syslog(end.exitStatus == kExitSuccess ? LOG_INFO : LOG_ERR, "%s", line.c_str());
    closelog();
}

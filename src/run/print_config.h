// --print-config: the settings a run would use, each with where it came from, printed instead of
// running. It shows what [defaults], an account's table and the command line made of each other
// without connecting anywhere, so that a user can see why a run does what it does.
#pragma once

#include "job/job.h"
#include "job/settings.h"

#include <cstdio>
#include <string>
#include <string_view>

// How a job whose password source is PasswordSource::Argument gets its password.
enum class ArgumentPassword {
    Given,    // on the command line
    Prompted, // at the terminal
    Missing,  // not given: --print-config, which runs nothing, needs none
};

// The lines that say the job's settings: one per setting that `origins` lists, "KEY: VALUE
// (ORIGIN)", the server, the user, the password and the mode first. A password is never shown:
// its line says where it comes from (the file, the variable, a command, the password argument or
// the terminal). A password command is not shown either, as it may hold a token. `argument` says
// how a job with PasswordSource::Argument gets it. The job's texts are untrusted and are shown as
// shownText(`out`, ...) shows server text.
std::string configLines(FILE* out, const MailboxJob& job, const SettingOrigins& origins,
                        ArgumentPassword argument = ArgumentPassword::Given);

// Writes configLines to `out`, after a line "[NAME]" when `account` is not empty.
void printConfig(FILE* out, const MailboxJob& job, const SettingOrigins& origins,
                 std::string_view account, ArgumentPassword argument = ArgumentPassword::Given);

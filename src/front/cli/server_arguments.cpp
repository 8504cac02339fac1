#include "front/cli/server_arguments.h"

#include "front/cli/command_line.h"
#include "front/cli/help.h"
#include "net/certificate.h"
#include "run/job_run.h"
#include "run/oauth2_run.h"
#include "run/print_config.h"
#include "run/retry.h"
#include "system/password.h"
#include "system/secret.h"

#include <cstdio>
#include <optional>
#include <string>

#include <unistd.h>

namespace {

// The option that names a password source, for messages.
const char* passwordOptionName(PasswordSource source) {
    switch (source) {
    case PasswordSource::File:
        return "--password-file";
    case PasswordSource::Environment:
        return "--password-env";
    case PasswordSource::Command:
        return "--password-command";
    case PasswordSource::Argument:
        break;
    }
    return "the password argument";
}

// What a run of one mailbox was given on the command line: every setting there is.
SettingOrigins commandLineOrigins(const CommandLine& line) {
    SettingOrigins origins;
    for (const SettingId id : line.given)
        origins[id] = SettingOrigin::CommandLine;
    for (const SettingId id : {SettingId::Server, SettingId::User, SettingId::Mode})
        origins[id] = SettingOrigin::CommandLine;
    if (line.filterCmd)
        origins[SettingId::Filter] = SettingOrigin::CommandLine;
    if (line.bodyLinesGiven)
        origins[SettingId::BodyLines] = SettingOrigin::CommandLine;
    return origins;
}

// Takes the server argument into the job and checks what depends on it; an exit status when it
// cannot be taken.
std::optional<int> takeServer(const char* program, CommandLine& line, const char* server) {
    line.server = server;
    std::string error;
    line.address = parseServer(*line.server, error);
    if (!line.address)
        return refuse(program, error);
    if (line.startTlsOverTls())
        return refuse(program,
                      "--starttls is for a plain POP3 port; pop3s:// is TLS from the start");
    if (line.tlsSettingsWithoutTls())
        return refuse(program, "--tls-trust-file, --tls-fingerprint and --tls-min-version need "
                               "TLS: pop3s:// or --starttls");
    return std::nullopt;
}

// `fetch` asked once, for the first try; the later tries of --retry are given the password it
// gave, kept in `kept` (wiped when that goes). For a password that can be read only once: the
// argument, wiped from argv; an answer at the prompt; a variable, wiped from the environment.
PasswordFetch fetchedOnce(const PasswordFetch& fetch, std::optional<Secret>& kept) {
    return [&fetch, &kept](Secret& password, std::string& why) {
        if (!kept) {
            if (!fetch(password, why))
                return false;
            kept.emplace(password.view());
            return true;
        }
        password.assign(kept->view());
        return true;
    };
}

// Runs the job with the password argument `passwordArgumentText` (null: from the job's source).
int runWithPassword(const char* program, const CommandLine& line, char* passwordArgumentText) {
    const MailboxJob& job = line;
    return runJob(program, job, [&](Secret& password, std::string& why) {
        if (passwordArgumentText == nullptr)
            return readJobPassword(job, password, why);
        // Out of the process's argument memory, where any local user can read it through ps or
        // /proc/PID/cmdline. This narrows the window; it cannot close it.
        password = Secret::takeFrom(passwordArgumentText);
        return true;
    });
}

// --server-info's arguments: the server, then a user name and a password (or its source) when
// the run is to log in. A user name without a password would be a login nobody can finish.
int runServerInfoArguments(const char* program, CommandLine& line, int argc, char** argv) {
    const bool passwordArgument =
        line.passwordSource == PasswordSource::Argument && line.needsPassword();
    const int given = argc - line.firstPositional;
    if (given < 1)
        return usage(program);
    if (given > (passwordArgument ? 3 : 2))
        return refuse(program, "--server-info takes the server and, to log in, the user name and "
                               "password");
    if (given >= 2 && argv[line.firstPositional + 1][0] == '-')
        return refuse(program, std::string(argv[line.firstPositional + 1]) +
                                   " comes after the server: options go before it");
    if (given == 2 && passwordArgument)
        return refuse(program, "--server-info logs in only with a password: give it after the "
                               "user name, or name where it is");
    if (given == 1 && !passwordArgument)
        return refuse(program, std::string("with ") +
                                   (line.needsPassword() ? passwordOptionName(line.passwordSource)
                                                         : "--oauth2") +
                                   " --server-info needs the user name after the server");
    if (const auto refused = takeServer(program, line, argv[line.firstPositional]))
        return *refused;
    if (given >= 2)
        line.user = argv[line.firstPositional + 1];
    return runWithPassword(program, line, given == 3 ? argv[line.firstPositional + 2] : nullptr);
}

// --oauth2-login's arguments: the server and the user name, whose mailbox is authorized.
int runOAuth2LoginArguments(const char* program, CommandLine& line, int argc, char** argv) {
    if (argc - line.firstPositional != 2)
        return refuse(program, withHelpPointer("--oauth2-login takes the server and the user name "
                                               "(or --account=NAME)"));
    if (const auto refused = takeServer(program, line, argv[line.firstPositional]))
        return *refused;
    line.user = argv[line.firstPositional + 1];
    // --print-config connects to nothing, here as everywhere: no login is started.
    if (line.printConfig) {
        printConfig(stdout, line, commandLineOrigins(line), "", ArgumentPassword::Given);
        return kExitSuccess;
    }
    return runOAuth2Login(program, line);
}

} // namespace

int runServerArguments(const char* program, CommandLine& line, int argc, char** argv) {
    if (line.serverInfo && line.error.empty() && !line.configPath && line.parallel == 1)
        return runServerInfoArguments(program, line, argc, argv);
    if (line.oauth2Login && line.error.empty() && !line.configPath && line.parallel == 1)
        return runOAuth2LoginArguments(program, line, argc, argv);
    // Server, user name and password; a password read from elsewhere leaves out the last, and
    // so may a person at a terminal, who is then asked for it.
    const bool passwordArgument =
        line.passwordSource == PasswordSource::Argument && line.needsPassword();
    const bool asks =
        passwordArgument && argc - line.firstPositional == 2 && isatty(STDIN_FILENO) == 1;
    // --print-config connects to nothing: it shows the settings without a password.
    const bool leftOut =
        passwordArgument && !asks && line.printConfig && argc - line.firstPositional == 2;
    const int positionals = passwordArgument && !asks && !leftOut ? 3 : 2;
    if (argc - 1 < positionals)
        return usage(program);
    if (!line.error.empty())
        return refuse(program, withHelpPointer(line.error));
    if (line.configPath || line.parallel != 1)
        return refuse(program, withHelpPointer("--config and --parallel go with --account or "
                                               "--all-accounts"));
    if (argc - line.firstPositional < positionals)
        return usage(program);
    if (!passwordArgument && argc - line.firstPositional > positionals)
        return refuse(
            program, withHelpPointer(std::string("with ") +
                                     (line.needsPassword() ? passwordOptionName(line.passwordSource)
                                                           : "--oauth2") +
                                     " the password argument must be left out"));
    if (line.mode == Mode::None)
        return refuse(program, "Must specify one of -d or -s");
    if (const auto refused = takeServer(program, line, argv[line.firstPositional]))
        return *refused;
    line.user = argv[line.firstPositional + 1];
    if (line.printConfig) {
        printConfig(stdout, line, commandLineOrigins(line), "",
                    asks      ? ArgumentPassword::Prompted
                    : leftOut ? ArgumentPassword::Missing
                              : ArgumentPassword::Given);
        return kExitSuccess;
    }
    char* passwordArgumentText =
        passwordArgument && !asks ? argv[line.firstPositional + 2] : nullptr;
    const MailboxJob& job = line;
    const std::string prompt = "Password for " + *line.user + "@" + line.address->host + ": ";
    const PasswordFetch fetch = [&](Secret& password, std::string& why) {
        if (asks)
            return askPassword(prompt, password, why);
        if (passwordArgumentText == nullptr)
            return readJobPassword(job, password, why);
        // Out of the process's argument memory, where any local user can read it through ps or
        // /proc/PID/cmdline. This narrows the window; it cannot close it.
        password = Secret::takeFrom(passwordArgumentText);
        return true;
    };
    // With --retry, a file or a command is read again for each try.
    std::optional<Secret> kept;
    if (passwordArgument || line.passwordSource == PasswordSource::Environment)
        return runJobWithRetries(program, job, fetchedOnce(fetch, kept));
    return runJobWithRetries(program, job, fetch);
}

#include "front/cgi/cgi_policy.h"

#include "base/numbers.h"
#include "base/text.h"
#include "job/job.h"
#include "net/server_address.h"

#include <algorithm>
#include <tuple>

std::string readCgiTimeLimits(const char* timeout, const char* maxTime, int& timeoutSeconds,
                              int& maxTimeSeconds) {
    timeoutSeconds = kCgiTimeoutSeconds;
    maxTimeSeconds = kCgiMaxTimeSeconds;
    for (const auto& [name, value, seconds] :
         {std::tuple{"MAILBROOM_CGI_TIMEOUT", timeout, &timeoutSeconds},
          std::tuple{"MAILBROOM_CGI_MAX_TIME", maxTime, &maxTimeSeconds}}) {
        if (value == nullptr)
            continue;
        const auto number = parseStrictNumber(value, 0, kMaxTimeoutSeconds);
        if (!number)
            return std::string("Refused the request: ") + name +
                   " in the web server's configuration is not a number of seconds from 0 to " +
                   std::to_string(kMaxTimeoutSeconds) + "; no connection was tried\n";
        *seconds = static_cast<int>(*number);
    }
    return {};
}

int formBodySeconds(int timeoutSeconds, int maxTimeSeconds) {
    if (timeoutSeconds <= 0 || maxTimeSeconds <= 0)
        return std::max(timeoutSeconds, maxTimeSeconds);
    return std::min(timeoutSeconds, maxTimeSeconds);
}

bool namesAPort(std::string_view server) {
    std::string error;
    const auto address = parseServer(server, error);
    // A server that does not parse is refused here only when it tried to name a port; anything
    // else is left to the session, which reports it like any server it cannot reach.
    return address ? address->explicitPort : server.find(':') != std::string_view::npos;
}

namespace {

// The scheme written at the start of the server argument `server`, already taken apart into
// `address`, if any: true for pop3s://, false for pop3://.
std::optional<bool> writtenScheme(std::string_view server, const ServerAddress& address) {
    if (server.find("://") == std::string_view::npos)
        return std::nullopt;
    return address.tls;
}

// The same for a server argument not yet taken apart. Only a server that parses has one.
std::optional<bool> writtenScheme(std::string_view server) {
    std::string error;
    const auto address = parseServer(server, error);
    return address ? writtenScheme(server, *address) : std::nullopt;
}

CgiServer refuseServer(std::string line) {
    return CgiServer{{}, false, std::move(line)};
}

} // namespace

CgiServer applySecurity(std::string_view field, const CgiValue& security) {
    if (!security)
        return CgiServer{std::string(field), false, {}};
    const bool tls = *security == "tls";
    const bool starttls = *security == "starttls";
    if (!tls && !starttls && *security != "plain")
        return refuseServer("Refused the request: the connection must be \"tls\", \"starttls\" or "
                            "\"plain\"; no connection was tried\n");
    const auto scheme = writtenScheme(field);
    if (scheme && *scheme != tls)
        return refuseServer(tls ? "Refused the server: it names pop3://, without TLS, but the "
                                  "form asks for TLS; no connection was tried\n"
                                : "Refused the server: it names pop3s://, TLS on port 995, but the "
                                  "form asks for port 110; no connection was tried\n");
    if (tls && !scheme)
        return CgiServer{"pop3s://" + std::string(field), false, {}};
    return CgiServer{std::string(field), starttls, {}};
}

std::optional<std::vector<AllowedServer>> parseAllowedServers(std::string_view text,
                                                              std::string& error) {
    if (text.size() > kMaxServerListBytes) {
        error = "it is longer than " + std::to_string(kMaxServerListBytes) + " bytes";
        return std::nullopt;
    }
    constexpr std::string_view kSeparators = ", \t\r\n";
    std::vector<AllowedServer> list;
    for (size_t start = text.find_first_not_of(kSeparators); start != std::string_view::npos;
         start = text.find_first_not_of(kSeparators, start)) {
        const size_t end = std::min(text.find_first_of(kSeparators, start), text.size());
        const std::string_view entry = text.substr(start, end - start);
        start = end;
        std::string why;
        const auto address = parseServer(entry, why);
        if (!address) {
            error = why;
            return std::nullopt;
        }
        if (address->explicitPort) {
            // Built piece by piece: GCC 12 at -O2 warns (-Wrestrict, wrongly: its bug 105651) when
            // this string starts from a short literal, which stops a Release build with warnings
            // as errors.
            error.assign(1, '"');
            error.append(entry).append("\" names a port; the form uses the default ports");
            return std::nullopt;
        }
        list.push_back(AllowedServer{address->host, writtenScheme(entry, *address)});
    }
    return list;
}

bool isAllowedServer(const std::vector<AllowedServer>& list, std::string_view server) {
    std::string error;
    const auto address = parseServer(server, error);
    if (!address)
        return false;
    for (const AllowedServer& allowed : list)
        if (equalsIgnoringCase(allowed.host, address->host) &&
            (!allowed.tls || *allowed.tls == address->tls))
            return true;
    return false;
}

namespace {

// The form's days are the program's ages: the field's bound is --older-than's.
static_assert(kMaxCgiAgeDays * kSecondsPerDay == kMaxAgeSeconds);

CgiLimits refuseLimits(std::string line) {
    return CgiLimits{std::nullopt, std::nullopt, std::move(line)};
}

// The line that refuses a limit the request names but that cannot be taken; empty when `field`
// has no fault. `what` names it, such as "the age (older_than)"; `must` says what it must be.
std::string limitFault(const StrictField& field, const std::string& what, const std::string& must) {
    switch (field.fault) {
    case FieldFault::None:
        return {};
    case FieldFault::Repeated:
        return "Refused the request: " + what +
               " is given more than once; no connection was "
               "tried\n";
    case FieldFault::Misspelled:
        return "Refused the request: a field spelled like " + what +
               ", but not as the form spells it, was given; no connection was tried\n";
    case FieldFault::Unreadable:
        break;
    }
    return must;
}

} // namespace

CgiLimits readCgiLimits(const StrictField& olderThan, const StrictField& keepUnder, bool deletes) {
    const std::string age = "Refused the request: the age (older_than) must be a whole number of "
                            "days from 1 to " +
                            std::to_string(kMaxCgiAgeDays) + "; no connection was tried\n";
    const std::string size = "Refused the request: the mailbox size (keep_under) must be a whole "
                             "number of MB from 1 to " +
                             std::to_string(kMaxCgiSizeMiB) + "; no connection was tried\n";
    CgiLimits limits;
    if (std::string fault = limitFault(olderThan, "the age (older_than)", age); !fault.empty())
        return refuseLimits(std::move(fault));
    if (olderThan.value) {
        const auto days = parseStrictNumber(*olderThan.value, 1, kMaxCgiAgeDays);
        if (!days)
            return refuseLimits(age);
        limits.olderThan = *days * kSecondsPerDay;
    }
    if (std::string fault = limitFault(keepUnder, "the mailbox size (keep_under)", size);
        !fault.empty())
        return refuseLimits(std::move(fault));
    if (keepUnder.value) {
        const auto mebibytes = parseStrictNumber(*keepUnder.value, 1, kMaxCgiSizeMiB);
        if (!mebibytes)
            return refuseLimits(size);
        limits.keepUnder = *mebibytes * kBytesPerMiB;
    }
    // A count that carried them would judge every message without deleting: a dry run that the
    // form neither offers nor explains. Refused, so that nobody takes a count for a deletion.
    if ((limits.olderThan || limits.keepUnder) && !deletes)
        return refuseLimits("Refused the request: the age and the mailbox size (older_than, "
                            "keep_under) choose what a deletion takes, but the request asks only "
                            "to count (cmd is not delete); no connection was tried\n");
    return limits;
}

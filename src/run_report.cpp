/*
 * Keeps a running account of one mailbox job's session by observing its walk. The walk hands over
 * the message count, the LIST sizes, the UIDL listing and each settled message, and the report
 * tallies selections and accepted DELEs together with their bytes. With a JSON descriptor, each
 * settled message is written as one line at once. At the end, runObject and summaryLine turn the
 * tallies into the run's JSON object and a readable summary. Sizes are read through a pointer to
 * the walk's own vector, so byte tallies are only gathered while that vector lives.
 */
#include "run_report.h"

#include "job.h"
#include "match.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>

#include <unistd.h>

namespace {

using Json = nlohmann::json;

// One line of JSON. Strings from the server may hold invalid UTF-8: the library replaces it with
// U+FFFD instead of throwing.
std::string jsonLine(const Json& object) {
    return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Writes all of `line` and a line end to `fd`, whatever the pipe takes at a time.
void writeLine(int fd, std::string line) {
    // The line end is added to this copy so that one write loop sends the object and its end
    // together.
    line += '\n';
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A zero return also ends the loop, which would otherwise spin forever; the rest of the
        // line is dropped.
        if (n <= 0)
            return; // a reader that went away: the run goes on, as with standard output
        done += static_cast<size_t>(n);
    }
}

// The start of a UTF-8 sequence (not a continuation byte).
bool startsCharacter(char c) {
    // Continuation bytes have the form 10xxxxxx; for example 0xA9 & 0xC0 is 0x80, so it is not a
    // start.
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
}

const char* verdictWord(FilterResult verdict) {
    switch (verdict) {
    case FILTER_DELETE:
        return "delete";
    case FILTER_KEEP:
        return "keep";
    default:
        return "error"; // a refused TOP, a filter that failed or could not run
    }
}

} // namespace

const char* modeWord(const MailboxJob& job) {
    if (!job.walks())
        return "status";
    return job.deletes() ? "delete" : "dry-run";
}

const char* outcomeWord(SessionOutcome outcome) {
    switch (outcome) {
    case SessionOutcome::Completed:
        return "completed";
    case SessionOutcome::NoConnection:
        return "no-connection";
    case SessionOutcome::ConnectionLost:
        return "connection-lost";
    case SessionOutcome::LoginRefused:
        return "login-refused";
    case SessionOutcome::StatRefused:
        return "stat-refused";
    case SessionOutcome::QuitRefused:
        return "quit-refused";
    case SessionOutcome::QuitUnanswered:
        return "quit-unanswered";
    case SessionOutcome::UndoFailed:
        return "undo-failed";
    case SessionOutcome::FilterNotRun:
        return "filter-not-run";
    case SessionOutcome::ListRefused:
        return "list-refused";
    case SessionOutcome::StateNotSaved:
        return "state-not-saved";
    case SessionOutcome::TryLater:
        return "try-later";
    }
    // Reached only for a value outside the enumerators named, since the switch returns for each of
    // them.
    return "unknown";
}

std::string sizeText(uint64_t bytes) {
    constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024)
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    // For example, 13,000,000 bytes gives 12695.3 KiB, which is at least 1024, so it is divided
    // again to 12.398 and printed as "12.4 MiB".
    double value = static_cast<double>(bytes) / 1024;
    size_t unit = 0;
    // The unit stops at TiB, so larger counts print as several thousand TiB instead of indexing
    // past the table.
    while (value >= 1024 && unit + 1 < std::size(kUnits)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}

std::string reportedField(std::string_view field) {
    std::string decoded = decodeEncodedWords(field);
    // The limit is in bytes, not characters.
    if (decoded.size() <= kMaxReportedField)
        return decoded;
    size_t cut = kMaxReportedField;
    // Starts at the first byte to be dropped and steps back to a character start. If bytes 199 and
    // 200 form one character, the cut falls at 199 and the whole character goes. A run made only
    // of continuation bytes leaves just "...".
    while (cut > 0 && !startsCharacter(decoded[cut]))
        --cut;
    decoded.resize(cut);
    return decoded + "...";
}

// The run's seconds in runObject are measured from this construction.
RunReport::RunReport(const MailboxJob& job, int jsonFd, std::string account)
    : job_(job), jsonFd_(jsonFd), started_(std::chrono::steady_clock::now()),
      account_(std::move(account)) {}

void RunReport::counted(long count) {
    count_ = count;
}

void RunReport::sizesListed(const std::vector<long>& sizes) {
    // Only the address is kept; sizeOf reads through it, so the vector must outlive every later
    // settled call.
    sizes_ = &sizes;
    sizesKnown_ = true;
}

void RunReport::uidsListed(const UidlListing& uids) {
    // The listing is copied into the optional, so uids stay available after the walk's own listing
    // is gone.
    uids_ = uids;
}

bool RunReport::dryRun() const {
    return job_.walks() && !job_.deletes();
}

std::optional<long> RunReport::sizeOf(int number) const {
    // Message numbers are 1-based, so message 1 is sizes[0]; a negative entry marks a message LIST
    // never stated a size for.
    if (sizes_ == nullptr || number < 1 || static_cast<size_t>(number) > sizes_->size())
        return std::nullopt;
    const long size = (*sizes_)[static_cast<size_t>(number) - 1];
    return size < 0 ? std::nullopt : std::optional<long>(size);
}

void RunReport::settled(int number, FilterResult verdict, bool deleteAccepted,
                        const HeadFields* head) {
    // A message of unknown size adds 0 bytes, so the byte totals can fall short of the real ones.
    // The selected and deleted tallies are counted separately.
    const uint64_t bytes = static_cast<uint64_t>(sizeOf(number).value_or(0));
    if (verdict == FILTER_DELETE) {
        ++selected_;
        selectedBytes_ += bytes;
    }
    if (deleteAccepted) {
        ++deleted_;
        deletedBytes_ += bytes;
    }
    // The line is written before QUIT is answered, so "deleted" here means only that the server
    // accepted the DELE.
    if (jsonFd_ >= 0)
        writeLine(jsonFd_, messageObject(number, verdict, deleteAccepted, head));
}

std::string RunReport::messageObject(int number, FilterResult verdict, bool deleteAccepted,
                                     const HeadFields* head) const {
    // nlohmann::json keeps object keys in a std::map by default, so keys come out in alphabetical
    // order, not in the order set here.
    Json object = {{"type", "message"}};
    if (!account_.empty())
        object["account"] = account_;
    object["number"] = number;
    if (const auto size = sizeOf(number))
        object["size"] = *size;
    if (uids_ && !uids_->uid(number).empty())
        object["uid"] = std::string(uids_->uid(number));
    object["verdict"] = verdictWord(verdict);
    object["deleted"] = deleteAccepted;
    if (head != nullptr) {
        object["date"] = reportedField(head->date);
        object["from"] = reportedField(head->from);
        object["subject"] = reportedField(head->subject);
    }
    return jsonLine(object);
}

std::string RunReport::runObject(const RunEnd& end,
                                 const std::optional<UnreportedEnd>& unreported) const {
    Json object = {{"type", "run"}};
    if (!account_.empty())
        object["account"] = account_;
    object["server"] = job_.server ? Json(*job_.server) : Json(nullptr);
    object["user"] = job_.user ? Json(*job_.user) : Json(nullptr);
    object["mode"] = modeWord(job_);
    // A filter command takes precedence over rules when a job has both.
    if (job_.filterCmd)
        object["selection"] = *job_.filterCmd;
    else if (job_.hasRules())
        object["selection"] = job_.rulesText();
    else
        object["selection"] = nullptr; // every message, or none in a count
    object["counted"] = count_ ? Json(*count_) : Json(nullptr);
    object["selected"] = selected_;
    object["deleted"] = deleted_;
    // For example, a count of 2003 with 501 removed gives 1502 kept; in a dry run the selected
    // messages count as removed.
    object["kept"] = count_ ? Json(*count_ - static_cast<long>(removed())) : Json(nullptr);
    // Left out entirely, not set to null, when no LIST sizes arrived.
    if (sizesKnown_)
        object["bytesFreed"] = dryRun() ? selectedBytes_ : deletedBytes_;
    object["committed"] = committed_;
    object["outcome"] = end.outcome ? outcomeWord(*end.outcome) : "not-run";
    if (unreported) {
        object["outcome"] = unreported->outcome;
        // A "not-started" run keeps its tallies (all still zero); "crashed" and "stopped"
        // overwrite them with null.
        if (std::string_view(unreported->outcome) != kNotStartedOutcome)
            for (const char* unknown : {"selected", "deleted", "committed"})
                object[unknown] = nullptr;
    }
    object["exitStatus"] = end.exitStatus;
    object["responseCode"] = responseCode_ ? Json(*responseCode_) : Json(nullptr);
    // The steady clock is used so that a change to the wall clock cannot skew the duration.
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - started_;
    const double ran = unreported ? unreported->seconds : seconds.count();
    // Truncates to milliseconds toward zero: 12.34567 becomes 12345, then 12.345.
    object["seconds"] = static_cast<double>(static_cast<long long>(ran * 1000)) / 1000;
    return jsonLine(object);
}

std::string RunReport::summaryLine(const RunEnd& end) const {
    const std::string ended = end.outcome ? outcomeWord(*end.outcome) : "not-run";
    // Without a STAT count there is nothing to measure the other tallies against.
    if (!count_)
        return "Nothing deleted: the mailbox was not counted (" + ended + ")";
    const long count = *count_;
    if (!job_.walks())
        return "Found " + std::to_string(count) + " messages; none deleted";
    const std::string bytes =
        sizesKnown_ ? " (" + sizeText(dryRun() ? selectedBytes_ : deletedBytes_) + ")" : "";
    const std::string ofCount = std::to_string(removed()) + " of " + std::to_string(count) +
                                " messages" + bytes + "; " +
                                std::to_string(count - static_cast<long>(removed())) + " kept";
    if (dryRun())
        return "Would delete " + ofCount;
    if (!committed_ && deleted_ > 0) // marked, but no QUIT confirmed the marks
        return "Marked " + ofCount + ", but QUIT did not confirm the deletions (" + ended + ")";
    // Not committed and no DELE accepted: nothing was marked, so nothing was removed.
    if (!committed_)
        return "Deleted 0 of " + std::to_string(count) + " messages (" + ended + ")";
    return "Deleted " + ofCount;
}

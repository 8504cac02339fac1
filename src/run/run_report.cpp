/*
 * Collects what a run did and reports it in three forms: JSON objects written to a descriptor (one
 * per message and one for the run), a summary sentence, and a fixed-size RunRecord. The session
 * feeds it through counted, sizesListed, uidsListed, settled for each message, and refusedWith or
 * gaveUp. In a deleting run the message objects are held in a temporary file or in memory until
 * writeHeldMessages, so each can take its deleted flag from committed_ at that point; other runs
 * write them at once. Sizes are read through a stored pointer, so the vector given to sizesListed
 * must outlive the report.
 */
#include "run/run_report.h"

#include "job/job.h"
#include "judge/match.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <unistd.h>

namespace {

using Json = nlohmann::json;

// One line of JSON. Strings from the server may hold invalid UTF-8: the library replaces it with
// U+FFFD instead of throwing.
std::string jsonLine(const Json& object) {
    // An indent of -1 gives compact output with no line breaks, and ensure_ascii false keeps
    // non-ASCII text as UTF-8.
    return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Writes all of `line` and a line end to `fd`, whatever the pipe takes at a time.
void writeLine(int fd, std::string line) {
    line += '\n';
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        // A write interrupted by a signal is repeated. A partial write advances done, so only the
        // rest is written next.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // a reader that went away: the run goes on, as with standard output
        done += static_cast<size_t>(n);
    }
}

// The start of a UTF-8 sequence (not a continuation byte).
bool startsCharacter(char c) {
    // Continuation bytes have the form 10xxxxxx, so masking the top two bits gives 0x80 only for
    // them.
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
    // Walking is checked first: a job that does not walk is a status run, whatever deletes() says.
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
    return "unknown";
}

// Below 1024 the exact count is given, singular for one byte. Above that, the value is divided
// down until it is under 1024 or reaches TiB: 1536 gives "1.5 KiB" and 3221225472 gives "3.0 GiB".
std::string sizeText(uint64_t bytes) {
    constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024)
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    double value = static_cast<double>(bytes) / 1024;
    size_t unit = 0;
    // The unit stops at TiB, so larger sizes show as thousands of TiB instead of running past the
    // table.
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
    // The limit is measured in bytes of the decoded text, not of the raw field.
    if (decoded.size() <= kMaxReportedField)
        return decoded;
    size_t cut = kMaxReportedField;
    // The cut steps back to the first byte of a character, so no multibyte sequence is split.
    // decoded[cut] is in range because the text is longer than the limit. A text with no earlier
    // character start is cut to nothing.
    while (cut > 0 && !startsCharacter(decoded[cut]))
        --cut;
    decoded.resize(cut);
    return decoded + "...";
}

RunReport::RunReport(const MailboxJob& job, int jsonFd, std::string account)
    : job_(job), jsonFd_(jsonFd), started_(std::chrono::steady_clock::now()),
      account_(std::move(account)) {}

RunReport::~RunReport() {
    if (heldFile_ != nullptr)
        std::fclose(heldFile_);
}

void RunReport::hold(const std::string& object, bool deleteAccepted) {
    // The file is made only for the first line. If tmpfile fails, heldFile_ stays null, memory
    // takes that line, and the non-empty memory stops any later attempt.
    if (heldFile_ == nullptr && heldInMemory_.empty())
        heldFile_ = std::tmpfile(); // unlinked at once; gone with the process however it ends
    // The leading 1 or 0 records whether DELE was accepted. writeHeld reads it back and strips it
    // before parsing.
    const std::string line = (deleteAccepted ? "1" : "0") + object + "\n";
    // Once memory has taken a line, it takes the rest, so that the objects keep their order.
    if (heldFile_ != nullptr && heldInMemory_.empty()) {
        // The position before the write is kept so that a partial line can be cut off the file.
        const long before = std::ftell(heldFile_);
        if (std::fwrite(line.data(), 1, line.size(), heldFile_) == line.size())
            return;
        // A full disk: what part of the line went out is taken back, never read twice.
        std::fflush(heldFile_);
        if (before >= 0 && ftruncate(fileno(heldFile_), before) == 0)
            std::fseek(heldFile_, before, SEEK_SET);
    }
    heldInMemory_ += line; // no file, or a full disk: memory, which the walk's count bounds
}

void RunReport::writeHeld(std::string_view line) const {
    if (line.empty())
        return;
    const bool accepted = line.front() == '1';
    // Parsing without exceptions yields a discarded value on bad input instead of throwing.
    Json object = Json::parse(line.substr(1), nullptr, false);
    if (object.is_discarded())
        return; // never: this program wrote it
    // A message counts as deleted only when its DELE was accepted and the run committed. marked
    // keeps the DELE answer alone.
    object["deleted"] = accepted && committed_;
    object["marked"] = accepted;
    writeLine(jsonFd_, jsonLine(object));
}

void RunReport::writeHeldMessages() {
    // Line by line, so that a long walk's objects never stand in memory all at once.
    if (heldFile_ != nullptr) {
        // Writing left the position at the end, so reading starts again from the front.
        std::rewind(heldFile_);
        std::string line;
        char piece[4096];
        while (std::fgets(piece, sizeof piece, heldFile_) != nullptr) {
            line += piece;
            if (line.back() != '\n')
                continue; // a line longer than the piece: the rest follows
            line.pop_back();
            writeHeld(line);
            line.clear();
        }
        std::fclose(heldFile_);
        heldFile_ = nullptr;
    }
    // Memory's lines come after the file's, which is the order they were held in, since memory
    // takes over only after the file. The min covers a last line without a line end.
    for (size_t at = 0; at < heldInMemory_.size();) {
        const size_t end = std::min(heldInMemory_.find('\n', at), heldInMemory_.size());
        writeHeld(std::string_view(heldInMemory_).substr(at, end - at));
        at = end + 1;
    }
    heldInMemory_.clear();
}

void RunReport::counted(long count) {
    count_ = count;
}

void RunReport::sizesListed(const std::vector<long>& sizes) {
    // Only the address is kept, so later reads see the vector as it is then.
    sizes_ = &sizes;
    sizesKnown_ = true;
}

void RunReport::uidsListed(const UidlListing& uids) {
    uids_ = uids;
}

bool RunReport::dryRun() const {
    return job_.walks() && !job_.deletes();
}

std::optional<long> RunReport::sizeOf(int number) const {
    // Message numbers start at 1. A number out of range, or a negative size, gives no size.
    if (sizes_ == nullptr || number < 1 || static_cast<size_t>(number) > sizes_->size())
        return std::nullopt;
    const long size = (*sizes_)[static_cast<size_t>(number) - 1];
    return size < 0 ? std::nullopt : std::optional<long>(size);
}

void RunReport::settled(int number, FilterResult verdict, bool deleteAccepted,
                        const HeadFields* head) {
    // An unknown size counts as 0 bytes in both totals.
    const uint64_t bytes = static_cast<uint64_t>(sizeOf(number).value_or(0));
    if (verdict == FILTER_DELETE) {
        ++selected_;
        selectedBytes_ += bytes;
    }
    if (deleteAccepted) {
        ++deleted_;
        deletedBytes_ += bytes;
    }
    // Every verdict other than delete or keep counts as unjudged.
    if (verdict != FILTER_DELETE && verdict != FILTER_KEEP)
        ++unjudged_; // a refused TOP, a filter that failed: kept
    // Only the first message whose DELE was refused in a deleting run is kept, by its number; 0
    // means none yet.
    if (verdict == FILTER_DELETE && !deleteAccepted && job_.deletes() && refusedDele_ == 0)
        refusedDele_ = number;
    if (jsonFd_ < 0)
        return;
    // A deleting run holds the object until writeHeldMessages, where committed_ decides deleted.
    // Other runs write it at once with deleted false.
    if (job_.deletes())
        hold(messageObject(number, verdict, deleteAccepted, head, false), deleteAccepted);
    else
        writeLine(jsonFd_, messageObject(number, verdict, deleteAccepted, head, false));
}

void RunReport::refusedWith(ResponseCode code, std::string_view reply) {
    // A reply without a code leaves any earlier code name in place, while code_ always takes the
    // latest value.
    if (code != ResponseCode::None)
        responseCode_ = codeName(code);
    code_ = code;
    // At most kMaxRecordedReply - 1 characters of the reply are kept.
    refusal_.assign(reply.substr(0, kMaxRecordedReply - 1));
}

void RunReport::gaveUp(bool runTimeUp) {
    // Any call marks the run as given up. The argument only says whether the run's time limit was
    // the cause.
    gaveUp_ = runTimeUp;
}

RunRecord RunReport::record() const {
    RunRecord record;
    record.counted = count_.has_value();
    record.count = count_.value_or(0);
    record.selected = selected_;
    record.deleted = deleted_;
    record.unjudged = unjudged_;
    record.refusedDele = refusedDele_;
    record.committed = committed_;
    record.gaveUp = gaveUp_.has_value();
    record.runTimeUp = gaveUp_.value_or(false);
    record.code = code_;
    refusal_.copy(record.refusal, sizeof record.refusal - 1); // the rest stays zero
    return record;
}

std::string RunReport::messageObject(int number, FilterResult verdict, bool deleteAccepted,
                                     const HeadFields* head, bool deleted) const {
    Json object = {{"type", "message"}};
    if (!account_.empty())
        object["account"] = account_;
    object["number"] = number;
    if (const auto size = sizeOf(number))
        object["size"] = *size;
    if (uids_ && !uids_->uid(number).empty())
        object["uid"] = std::string(uids_->uid(number));
    object["verdict"] = verdictWord(verdict);
    object["deleted"] = deleted;
    object["marked"] = deleteAccepted;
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
    if (job_.filterCmd)
        object["selection"] = *job_.filterCmd;
    else if (job_.hasRules())
        object["selection"] = job_.rulesText();
    else
        object["selection"] = nullptr; // every message, or none in a count
    object["counted"] = count_ ? Json(*count_) : Json(nullptr);
    object["selected"] = selected_;
    // deleted counts DELEs only once the run committed, and kept is the count less removed().
    object["deleted"] = committed_ ? deleted_ : 0;
    object["marked"] = deleted_; // DELE accepted; deleted only once QUIT was answered +OK
    object["kept"] = count_ ? Json(*count_ - static_cast<long>(removed())) : Json(nullptr);
    if (sizesKnown_)
        object["bytesFreed"] = dryRun() ? selectedBytes_ : committed_ ? deletedBytes_ : 0;
    object["committed"] = committed_;
    object["outcome"] = end.outcome ? outcomeWord(*end.outcome) : "not-run";
    // An unreported end replaces the outcome. Unless it is the not-started outcome, the four
    // counters and the commit flag are set to null.
    if (unreported) {
        object["outcome"] = unreported->outcome;
        if (std::string_view(unreported->outcome) != kNotStartedOutcome)
            for (const char* unknown : {"selected", "deleted", "marked", "committed"})
                object[unknown] = nullptr;
    }
    object["exitStatus"] = end.exitStatus;
    object["responseCode"] = responseCode_ ? Json(*responseCode_) : Json(nullptr);
    object["refusal"] =
        refusal_.empty() ? Json(nullptr) : Json(refusal_.substr(0, refusal_.find_first_of("\r\n")));
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - started_;
    const double ran = unreported ? unreported->seconds : seconds.count();
    // Truncates to whole milliseconds, so 1.23456 s becomes 1.234.
    object["seconds"] = static_cast<double>(static_cast<long long>(ran * 1000)) / 1000;
    return jsonLine(object);
}

std::string RunReport::summaryLine(const RunEnd& end) const {
    const std::string ended = end.outcome ? outcomeWord(*end.outcome) : "not-run";
    // Without a count, the line names only the outcome.
    if (!count_)
        return "Nothing deleted: the mailbox was not counted (" + ended + ")";
    const long count = *count_;
    if (!job_.walks())
        return "Found " + std::to_string(count) + " messages; none deleted";
    const std::string bytes =
        sizesKnown_ ? " (" + sizeText(dryRun() ? selectedBytes_ : deletedBytes_) + ")" : "";
    // Marked or selected: the line says below whether QUIT confirmed them.
    const uint64_t taken = dryRun() ? selected_ : deleted_;
    const std::string ofCount = std::to_string(taken) + " of " + std::to_string(count) +
                                " messages" + bytes + "; " +
                                std::to_string(count - static_cast<long>(taken)) + " kept";
    if (dryRun())
        return "Would delete " + ofCount;
    if (!committed_ && deleted_ > 0) // marked, but no QUIT confirmed the marks
        return "Marked " + ofCount + ", but QUIT did not confirm the deletions (" + ended + ")";
    // With nothing marked and nothing committed, the line gives zero deletions and the outcome.
    if (!committed_)
        return "Deleted 0 of " + std::to_string(count) + " messages (" + ended + ")";
    return "Deleted " + ofCount;
}

#include "session/walk_observer.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

// Whether `line` is the header field `name` (matched without regard to case), and its value.
bool isField(std::string_view line, std::string_view name, std::string_view& value) {
    if (line.size() <= name.size() || line[name.size()] != ':')
        return false;
    for (size_t i = 0; i < name.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i])
            return false;
    value = line.substr(name.size() + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    return true;
}

// Adds `text` to `field` within kMaxTappedField bytes.
void appendBounded(std::string& field, std::string_view text) {
    const size_t room = kMaxTappedField - std::min(field.size(), kMaxTappedField);
    field.append(text.substr(0, room));
}

} // namespace

bool HeadTap::write(const char* data, size_t size) {
    for (size_t i = 0; i < size && !headEnded_; ++i) {
        const char c = data[i];
        if (c == '\n') {
            takeLine();
            line_.clear();
        } else if (line_.size() < kMaxTappedField) {
            line_ += c;
        }
    }
    return next_.write(data, size);
}

void HeadTap::takeLine() {
    if (!line_.empty() && line_.back() == '\r')
        line_.pop_back();
    if (!statusLineRead_) {
        statusLineRead_ = true;
        return;
    }
    if (line_.empty()) {
        headEnded_ = true;
        return;
    }
    if (line_.front() == ' ' || line_.front() == '\t') { // a folded field goes on (RFC 5322 2.2.3)
        if (field_ != nullptr)
            appendBounded(*field_, line_);
        return;
    }
    field_ = nullptr;
    std::string_view value;
    // The first of each field counts, as a reader of the head sees it.
    for (auto [name, kept] :
         {std::pair{"date", &fields_.date}, {"from", &fields_.from}, {"subject", &fields_.subject}})
        if (isField(line_, name, value) && kept->empty()) {
            appendBounded(*kept, value);
            field_ = kept;
        }
}

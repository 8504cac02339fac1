#include "system/secret.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <sys/prctl.h>

Secret::Secret(std::string_view bytes) {
    bytes_.reserve(bytes.size());
    bytes_.assign(bytes);
}

Secret::Secret(std::string&& bytes) : bytes_(std::move(bytes)) {
    wipe(bytes);
}

Secret::Secret(Secret&& other) noexcept : bytes_(std::move(other.bytes_)) {
    wipe(other.bytes_);
}

Secret& Secret::operator=(Secret&& other) noexcept {
    if (this != &other) {
        wipe(bytes_);
        bytes_ = std::move(other.bytes_);
        wipe(other.bytes_);
    }
    return *this;
}

Secret::~Secret() {
    wipe(bytes_);
}

Secret Secret::takeFrom(char* text) {
    Secret taken{std::string_view(text)};
    explicit_bzero(text, taken.size());
    return taken;
}

void Secret::wipe(std::string& bytes) {
    // Up to the capacity: within it resize never reallocates, and it makes every byte of the
    // storage (the in-object buffer of a short string included) one the program may write.
    bytes.resize(bytes.capacity());
    explicit_bzero(bytes.data(), bytes.size());
    bytes.clear();
}

void Secret::assign(std::string_view bytes) {
    clear();
    reserve(bytes.size());
    bytes_.assign(bytes);
}

void Secret::append(std::string_view bytes) {
    if (bytes.size() > bytes_.capacity() - bytes_.size())
        // At least doubling, as std::string grows, so that appending piece by piece stays linear.
        reserve(std::max(bytes_.size() + bytes.size(), 2 * bytes_.capacity()));
    bytes_.append(bytes);
}

void Secret::resize(size_t size) {
    if (size < bytes_.size())
        explicit_bzero(bytes_.data() + size, bytes_.size() - size);
    reserve(size);
    bytes_.resize(size);
}

void Secret::reserve(size_t capacity) {
    if (capacity <= bytes_.capacity())
        return;
    std::string grown;
    grown.reserve(capacity);
    grown.assign(bytes_);
    wipe(bytes_);
    // Takes the new heap buffer over; bytes_'s own storage was wiped just above.
    bytes_ = std::move(grown);
}

void Secret::clear() {
    wipe(bytes_);
}

bool keepMemoryFromOtherProcesses() {
    return prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
}

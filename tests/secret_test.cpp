#include "system/secret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include <malloc.h>

// Every block this binary frees is checked for the marker while a test watches: a Secret must
// never give storage back that still holds its bytes, however it got rid of it (destruction, a
// move, reassignment, growth). operator new and delete are replaced as a pair over malloc and
// free, so that a sanitizer still sees matching calls.
namespace {

// Long enough that std::string keeps it on the heap, and found nowhere by chance.
constexpr std::string_view kMarker = "Secret-test-marker-7f3a9c-never-elsewhere";

bool watching = false;
int freedHoldingMarker = 0;

void checkFreed(void* block) {
    if (!watching || block == nullptr)
        return;
    const size_t size = malloc_usable_size(block);
    const char* bytes = static_cast<const char*>(block);
    // Any piece of the marker counts: a wipe of fewer bytes than the storage shows that way, and
    // a string that is cleared writes a NUL over the first byte.
    constexpr size_t kPiece = 10;
    for (size_t at = 0; at + kPiece <= kMarker.size(); at += kPiece) {
        const std::string_view piece = kMarker.substr(at, kPiece);
        if (std::search(bytes, bytes + size, piece.begin(), piece.end()) != bytes + size) {
            ++freedHoldingMarker;
            return;
        }
    }
}

} // namespace

// Every form that does not take an alignment (those are left as they are, a pair of their own):
// a block from one allocator must never reach the other's free.
namespace {

void* allocate(size_t size) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}

void release(void* block) noexcept {
    checkFreed(block);
    std::free(block);
}

} // namespace

void* operator new(size_t size) {
    if (void* block = allocate(size))
        return block;
    throw std::bad_alloc();
}
void* operator new[](size_t size) {
    return operator new(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void operator delete(void* block) noexcept {
    release(block);
}
void operator delete[](void* block) noexcept {
    release(block);
}
void operator delete(void* block, size_t) noexcept {
    release(block);
}
void operator delete[](void* block, size_t) noexcept {
    release(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
    release(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    release(block);
}

namespace {

// Runs `use` on a Secret holding the marker and counts the freed blocks that still held it.
template <typename Use> int leakedBlocks(Use use) {
    freedHoldingMarker = 0;
    watching = true;
    {
        Secret secret{kMarker};
        use(secret);
    }
    watching = false;
    return freedHoldingMarker;
}

// True when the whole storage of `text` (its capacity, not just its size) holds only zeros.
bool allZero(const std::string& text) {
    const std::string_view storage(text.data(), text.capacity());
    return storage.find_first_not_of('\0') == std::string_view::npos;
}

} // namespace

TEST(Secret, NeverFreesStorageThatStillHoldsItsBytes) {
    struct Case {
        const char* what;
        void (*use)(Secret&);
    };
    const Case cases[] = {
        {"destroyed", [](Secret&) {}},
        // Moved into another, which is destroyed first; the source after it.
        {"moved from", [](Secret& s) { Secret taken(std::move(s)); }},
        // Reassigned by a move: the storage it held goes.
        {"move-assigned over", [](Secret& s) { s = Secret{std::string_view("other")}; }},
        // Moved over another that holds the marker too.
        {"moved onto", [](Secret& s) { Secret{kMarker} = std::move(s); }},
        // Grown far past its capacity, piece by piece: every reallocation frees a buffer.
        {"appended to",
         [](Secret& s) {
             for (int i = 0; i < 200; ++i)
                 s.append("more bytes after the marker ");
         }},
        // Replaced by a longer value.
        {"assigned", [](Secret& s) { s.assign(std::string(1000, 'x')); }},
        // Cut short and grown again: the cut-off bytes stay in the storage until it is wiped.
        {"resized",
         [](Secret& s) {
             s.resize(3);
             s.resize(10000);
         }},
        {"cleared", [](Secret& s) { s.clear(); }},
    };
    for (const Case& c : cases)
        EXPECT_EQ(leakedBlocks(c.use), 0) << c.what;
    // The check itself: a plain string gives its storage back unwiped.
    freedHoldingMarker = 0;
    watching = true;
    { std::string plain(kMarker); }
    watching = false;
    EXPECT_EQ(freedHoldingMarker, 1);
}

TEST(Secret, AdoptsAStringAndWipesWhatTheMoveLeftInIt) {
    for (const std::string_view bytes : {kMarker, std::string_view("short")}) {
        std::string carrier(bytes);
        const Secret secret(std::move(carrier));
        EXPECT_EQ(secret.view(), bytes);
        // Whatever storage the string kept (its in-object buffer for short contents) is zero.
        // Read as it lies: resizing would write zeros of its own.
        EXPECT_TRUE(allZero(carrier));
    }
    freedHoldingMarker = 0;
    watching = true;
    { const Secret secret{std::string(kMarker)}; }
    watching = false;
    EXPECT_EQ(freedHoldingMarker, 0);
}

TEST(Secret, KeepsItsBytesThroughEveryChange) {
    Secret secret{std::string_view("ab\0c", 4)}; // a NUL is a byte like any other
    EXPECT_EQ(secret.view(), std::string_view("ab\0c", 4));
    secret.append("de");
    EXPECT_EQ(secret.view(), std::string_view("ab\0cde", 6));
    secret.resize(2);
    EXPECT_EQ(secret.view(), "ab");
    secret.resize(4); // grown bytes are zero, not the ones cut off
    EXPECT_EQ(secret.view(), std::string_view("ab\0\0", 4));
    Secret moved(std::move(secret));
    EXPECT_EQ(moved.view(), std::string_view("ab\0\0", 4));
    EXPECT_TRUE(
        secret.empty()); // NOLINT(bugprone-use-after-move): the moved-from state is the point
    moved.assign("x");
    EXPECT_EQ(moved.view(), "x");
    moved.clear();
    EXPECT_TRUE(moved.empty());
}

TEST(Secret, TakesAnArgumentAndZeroesItWhereItLies) {
    char argument[] = "hunter2";
    const Secret secret = Secret::takeFrom(argument);
    EXPECT_EQ(secret.view(), "hunter2");
    EXPECT_EQ(std::string_view(argument, sizeof argument), std::string_view("\0\0\0\0\0\0\0\0", 8));

    std::string carried(kMarker);
    carried.resize(4); // the rest of the marker stays in the storage
    Secret::wipe(carried);
    EXPECT_TRUE(carried.empty());
    EXPECT_TRUE(allZero(carried));
}

#include "system/captured_run.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

TEST(RunInChild, KeepsWhatItPrintsAndHowItEnded) {
    const CapturedRun run = runInChild([] {
        std::printf("counted\n");
        return 3;
    });
    EXPECT_EQ(run.exitStatus, 3);
    EXPECT_EQ(run.output, "counted\n");

    // A child that dies says nothing of how it ended.
    const CapturedRun killed = runInChild([] {
        std::raise(SIGKILL);
        return 0;
    });
    EXPECT_EQ(killed.exitStatus, std::nullopt);
}

// Much more than the bound: the start and the end are kept, and the page says how much is not.
TEST(RunInChild, KeepsTheStartAndTheEndOfALongOutput) {
    constexpr int kLines = 20000;
    size_t printed = 0;
    for (int n = 1; n <= kLines; ++n)
        printed += std::snprintf(nullptr, 0, "deleting msg #%d\n", n);
    const CapturedRun run = runInChild([] {
        for (int n = 1; n <= kLines; ++n)
            std::printf("deleting msg #%d\n", n);
        return 0;
    });
    EXPECT_EQ(run.exitStatus, 0);
    const std::string omitted = "\n[... " +
                                std::to_string(printed - kCapturedHead - kCapturedTail) +
                                " bytes left out ...]\n";
    ASSERT_EQ(run.output.size(), kCapturedHead + omitted.size() + kCapturedTail);
    EXPECT_EQ(run.output.rfind("deleting msg #1\ndeleting msg #2\n", 0), 0u);
    EXPECT_EQ(run.output.substr(kCapturedHead, omitted.size()), omitted);
    EXPECT_TRUE(run.output.ends_with("deleting msg #20000\n"));
}

namespace {

struct Counts {
    long counted = 0;
    int deleted = 0;
    bool committed = false;
};

} // namespace

// The record comes back beside the output when the child ended normally, and not otherwise:
// what a crashed child left half written is no record.
TEST(RunInChild, BringsARecordBackOnlyFromAChildThatEnded) {
    std::optional<Counts> record;
    const CapturedRun run = runInChild<Counts>(
        [](Counts& counts) {
            counts = {12, 3, true};
            std::printf("deleted\n");
            return 0;
        },
        record);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.output, "deleted\n");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->counted, 12);
    EXPECT_EQ(record->deleted, 3);
    EXPECT_TRUE(record->committed);

    std::optional<Counts> none;
    const CapturedRun killed = runInChild<Counts>(
        [](Counts& counts) {
            counts.deleted = 5;
            std::raise(SIGKILL);
            return 0;
        },
        none);
    EXPECT_EQ(killed.exitStatus, std::nullopt);
    EXPECT_FALSE(none);
}

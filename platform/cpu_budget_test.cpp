/*
 * Checks the quota parsers and the rounding on literal values, which needs no cgroup on the test
 * machine, and then runs the real probing once on a thread pinned to a single core.
 */
#include "platform/cpu_budget.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace {

TEST(CpuBudget, QuotaLinesAsCgroupsWriteThem) {
    struct Case {
        const char* text;
        std::optional<double> cores;
    } cases[] = {
        {"max 100000", std::nullopt}, {"150000 100000", 1.5}, {"200000 100000\n", 2.0},
        {"50000 100000", 0.5},        {"", std::nullopt},     {"garbage", std::nullopt},
        {"100000 0", std::nullopt},
    };
    // The "100000 0" case guards the division: a zero period must give no quota.
    for (const Case& c : cases) EXPECT_EQ(platform::quota_from_cpu_max(c.text), c.cores) << c.text;
    EXPECT_EQ(platform::quota_from_cfs("-1", "100000"), std::nullopt);
    EXPECT_EQ(platform::quota_from_cfs("300000", "100000"), 3.0);
    EXPECT_EQ(platform::quota_from_cfs("", ""), std::nullopt);
}

TEST(CpuBudget, QuotaLowersTheAffinityAndRoundsUp) {
    EXPECT_EQ(platform::cores_within(16, std::nullopt), 16);
    EXPECT_EQ(platform::cores_within(16, 2.0), 2);
    EXPECT_EQ(platform::cores_within(16, 1.5), 2);
    EXPECT_EQ(platform::cores_within(16, 0.2), 1);
    EXPECT_EQ(platform::cores_within(2, 8.0), 2);
    EXPECT_EQ(platform::cores_within(0, std::nullopt), 1);
}

// The affinity mask is the calling thread's: a thread confined to one core
// (as taskset confines a whole run) sees one.
TEST(CpuBudget, FollowsTheAffinityMask) {
    int seen = 0;
    // Pinning affects the calling thread alone, so a thread of its own leaves the mask of the
    // other tests untouched.
    std::thread t([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
        int first = 0;
        while (!CPU_ISSET(first, &set)) ++first;
        CPU_ZERO(&set);
        CPU_SET(first, &set);
        ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
        // Expected to be 1 whatever quota the machine sets, since a quota can only lower the count
        // and the floor is 1. A failed ASSERT above leaves only this lambda, and seen then stays 0
        // and fails the last check.
        seen = platform::usable_cores();
    });
    t.join();
    EXPECT_EQ(seen, 1);
}

}  // namespace

// How many processors the process may use: its affinity and a cgroup's CPU limit.

#include "platform/System.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <optional>
#include <thread>
#include <vector>

namespace pellora::test {
namespace {

TEST(UsableProcessors, ACgroupLimitInWholeProcessorsRoundedUp)
{
    // Each text is a quota and a period: 150000 / 100000 is 1.5 and rounds up to 2, while 1000 /
    // 100000 still gives 1. No value means no limit, both for "max" and for text that gives no
    // usable ratio, such as a missing or zero period or a negative quota.
    struct Case {
        const char* text;
        std::optional<unsigned> processors;
    } cases[] = {
        {"max 100000", std::nullopt},
        {"max 100000\n", std::nullopt},
        {"100000 100000", 1u},
        {"150000 100000\n", 2u},
        {"50000 100000", 1u},
        {"1000 100000", 1u},
        {"400000 100000", 4u},
        {"", std::nullopt},
        {"100000", std::nullopt},
        {"abc 100000", std::nullopt},
        {"100000 0", std::nullopt},
        {"-5 100000", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(system::processorsAllowedBy(c.text), c.processors) << c.text;
}

// The affinity of the asking thread, as taskset sets it for a whole process.
unsigned usableWithAffinity(const std::vector<int>& cpus)
{
    unsigned usable = 0;
    // Pid 0 means the calling thread, so a short-lived thread takes the narrowed mask and the
    // test's own thread keeps its affinity.
    std::thread([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu : cpus) CPU_SET(cpu, &set);
        // Leaves usable at 0, which fails the callers' checks.
        if (sched_setaffinity(0, sizeof set, &set) != 0) return;
        usable = system::usableProcessors();
    }).join();
    return usable;
}

TEST(UsableProcessors, FollowTheAffinity)
{
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    const unsigned all = system::usableProcessors();
    EXPECT_GE(all, 1u);
    // An upper bound and not an equality, because a cgroup limit can lower the count further.
    EXPECT_LE(all, cpus.size());
    EXPECT_LE(all, std::thread::hardware_concurrency());

    EXPECT_EQ(usableWithAffinity({cpus.front()}), 1u);
    if (cpus.size() >= 2) {
        unsigned two = usableWithAffinity({cpus[0], cpus[1]});
        EXPECT_GE(two, 1u);
        EXPECT_LE(two, 2u);
    }
}

}  // namespace
}  // namespace pellora::test

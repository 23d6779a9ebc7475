// The recognition front's own rules: the seconds a round counts for, and its
// diagnostic text.

#include "services/SttEngine.h"

#include <gtest/gtest.h>

namespace pellora::test {
namespace {

TEST(SttEngineRules, CapturedSecondsAreRoundedHalvesUp)
{
    // 2.5 tells halves up from rounding to even, which would give 2; 0.49 and 1.49 lie just below
    // the step.
    struct {
        double captured;
        std::int64_t secs;
    } cases[] = {{0.0, 0}, {0.3, 0}, {0.49, 0}, {0.5, 1}, {1.49, 1}, {2.5, 3}, {29.99, 30}, {30.0, 30}};
    for (const auto& c : cases) EXPECT_EQ(SttEngine::roundedSeconds(c.captured), c.secs) << c.captured;
}

TEST(SttEngineRules, DebugTextGivesTheFiguresOfTheRound)
{
    // The figures are rounded as printf does it: 0.125 is an exact tie and goes to the even 0.12,
    // while 0.005 is stored slightly above its value and gives 0.01. chars counts what a reader
    // sees: the emoji and its skin tone are two code points but one character, hence 4.
    struct {
        std::int64_t secs;
        const char* text;
        double peak, gain, head, tail;
        const char* expected;
    } cases[] = {
        {3, "hello world", 0.1234, 5.67, 1.2, 0.125, "secs=3 chars=11 peak=0.123 gain=5.7 cut=1.20/0.12"},
        {0, "", 0.0005, 1.0, 0, 0, "secs=0 chars=0 peak=0.001 gain=1.0 cut=0.00/0.00"},
        {1, "你好 👋🏽", 0.9, 8.0, 0.005, 2.0, "secs=1 chars=4 peak=0.900 gain=8.0 cut=0.01/2.00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SttEngine::debugText(c.secs, c.text, c.peak, c.gain, c.head, c.tail), c.expected) << c.text;
}

}  // namespace
}  // namespace pellora::test

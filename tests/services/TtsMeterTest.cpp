/*
 * Checks how starts and stops of playback become whole-second "tts" records: rounding, the
 * 300-second limit, restarts, a clock set back, and the upload. The fixture's meter reads `now`
 * through a callback, so a test moves time with advance() instead of sleeping. What the meter
 * records goes to the usage meter, which keeps it pending in the defaults, and recorded() reads it
 * back from there. The last test builds its own usage meter with a token and a local backend.
 */
#include "services/TtsMeter.h"

#include "UsageBackend.h"
#include "platform/UserDefaults.h"
#include "services/BillingMeter.h"
#include "support/StderrCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <thread>

using namespace pellora;
using namespace std::chrono_literals;
using pellora::test::StderrCapture;
using pellora::test::TempDir;

namespace {

// A speaking-time meter on a clock the test moves, recording into a real usage
// meter without a token, so every interval stays pending where the test reads it.
class TtsMeterTest : public ::testing::Test {
protected:
    // Also takes negative time, to set the clock back. The cast is needed because fractional
    // seconds do not convert implicitly to the clock's whole ticks.
    void advance(std::chrono::duration<double> by) { now += std::chrono::duration_cast<std::chrono::system_clock::duration>(by); }

    std::vector<std::int64_t> recorded() const
    {
        std::vector<std::int64_t> secs;
        const auto text = defaults.value(BillingMeter::kPendKey).value_or("").get<std::string>();
        for (const auto& rec : BillingMeter::loadRecs(text)) {
            EXPECT_EQ(rec.kind, "tts");
            secs.push_back(rec.secs);
        }
        return secs;
    }

    TempDir dir;
    StderrCapture log;
    UserDefaults defaults{dir / "defaults.json"};
    std::shared_ptr<BillingMeter> ledger =
        std::make_shared<BillingMeter>(std::make_shared<BillingClient>("http://127.0.0.1:9/asr"), defaults);
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
    TtsMeter meter{ledger, [this] { return now; }};
};

}  // namespace

TEST_F(TtsMeterTest, IntervalsAreRoundedHalfAwayFromZero)
{
    const struct {
        double seconds;
        std::vector<std::int64_t> recorded;
    } cases[] = {
        {0.4, {}}, {0.49, {}}, {0.5, {1}}, {1.5, {2}}, {2.5, {3}}, {299.6, {300}}, {300.4, {300}},
    };
    for (const auto& c : cases) {
        // Records of earlier cases stay pending, so only those added after this count belong to
        // the case. 2.5 s must give 3, where rounding to even would give 2; 300.4 s rounds to 300
        // and logs nothing.
        const auto before = recorded().size();
        meter.playStarted();
        advance(std::chrono::duration<double>(c.seconds));
        meter.playStopped();
        const auto all = recorded();
        EXPECT_EQ(std::vector<std::int64_t>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.recorded)
            << c.seconds;
    }
    EXPECT_EQ(log.text(), "");
}

TEST_F(TtsMeterTest, AnIntervalPastTheLimitIsStoredAsTheLimitWithItsLine)
{
    meter.playStarted();
    advance(400s);
    meter.playStopped();
    EXPECT_EQ(recorded(), (std::vector<std::int64_t>{300}));
    EXPECT_EQ(log.count("PelloraMac: tts 单条计量异常（400 秒）已截断"), 1u) << log.text();
}

TEST_F(TtsMeterTest, ANewStartRecordsTheOpenIntervalFirst)
{
    meter.playStarted();
    advance(3s);
    meter.playStarted();
    advance(2s);
    meter.playStopped();
    EXPECT_EQ(recorded(), (std::vector<std::int64_t>{3, 2}));
}

TEST_F(TtsMeterTest, AnIntervalIsRecordedOnceAndAStopWhileIdleDoesNothing)
{
    meter.playStopped();
    meter.playStarted();
    advance(4s);
    meter.playStopped();
    advance(4s);
    meter.playStopped();
    EXPECT_EQ(recorded(), (std::vector<std::int64_t>{4}));
}

TEST_F(TtsMeterTest, AClockSetBackRecordsNothingAndEndsTheInterval)
{
    meter.playStarted();
    advance(-60s);
    meter.playStopped();
    // The clock now stands 60 s past the start: an interval still open would be recorded as 60.
    advance(120s);
    meter.playStopped();
    EXPECT_EQ(recorded(), std::vector<std::int64_t>{});
}

// The tenth interval starts an upload from inside the meter's lock: the usage
// meter and the upload client take their own locks, and nothing calls back.
TEST_F(TtsMeterTest, TheTenthIntervalUploadsWhileTheMeterHoldsItsLock)
{
    test::UsageBackend backend;
    TempDir fresh;
    UserDefaults store(fresh / "defaults.json");
    auto usage = std::make_shared<BillingMeter>(std::make_shared<BillingClient>(backend.endpoint()), store);
    usage->setToken("tok");
    auto speaking = std::make_unique<TtsMeter>(usage, [this] { return now; });
    // Each start closes the interval before it, so ten starts close nine and the stop below the
    // tenth: 10 × 2 s arrive as one record of 20.
    for (int i = 0; i < 10; ++i) {
        speaking->playStarted();
        advance(2s);
    }
    speaking->playStopped();
    ASSERT_TRUE(backend.waitForRequests(1));
    EXPECT_EQ(backend.body(0)["records"][0]["seconds"], 20);
    // This meter shares ownership of `usage`; while it lived, release() would wait in vain until
    // its time limit.
    speaking.reset();
    test::release(usage);  // before `store` goes
}

/*
 * Drives BillingMeter through a real BillingClient against a local UsageBackend, and checks what
 * is sent against what the defaults file holds. A measurement goes through record() into the
 * pending list; an upload turns that list into a stored batch with one summed record per kind, and
 * the batch stays stored until an answer settles it. The fixture's helpers read both lists back
 * from the defaults, and relaunch() rebuilds the meter from the file alone. Uploads run apart from
 * the test thread, so a request seen by the backend does not yet mean the stored state has
 * changed; the tests poll for that.
 */
#include "services/BillingMeter.h"

#include "UsageBackend.h"
#include "platform/UserDefaults.h"
#include "support/Poll.h"
#include "support/StderrCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

using namespace pellora;
using namespace std::chrono_literals;
using nlohmann::json;
using pellora::test::StderrCapture;
using pellora::test::TempDir;
using pellora::test::UsageBackend;
using Outcome = BillingClient::Outcome;
using Rec = BillingMeter::Rec;

namespace {

// Polls instead of checking once, because the backend sees a request before the meter has handled
// the answer and rewritten its stored state. The long default timeout costs time only when a test
// fails.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s)
{
    return test::waitUntil(condition, timeout, 5ms);
}

// A reply that waits until the test opens the gate, then answers `status`.
class Gate {
public:
    // Can be called once per Gate, since a promise hands out its future only once. The shared
    // future makes the lambda copyable. If a test ends early without opening the gate, destroying
    // the promise also makes the future ready, so wait() returns and the backend is not left
    // blocked.
    UsageBackend::Reply reply(int status)
    {
        return [future = opened_.get_future().share(), status](UsageBackend::Exchange& ex) {
            future.wait();
            ex.respond(status);
        };
    }
    void open() { opened_.set_value(); }

private:
    std::promise<void> opened_;
};

class BillingMeterTest : public ::testing::Test {
protected:
    // The destructor body runs before any member is destroyed, so the meter is released while the
    // client, the defaults and the backend still exist.
    ~BillingMeterTest() override { test::release(meter); }

    // Turns the callback of flush() into a blocking call. The promise is shared because a promise
    // cannot be copied and because the callback may hold it after this frame. The completion must
    // come exactly once: a second set_value() would throw.
    Outcome flushAndWait(bool force)
    {
        auto done = std::make_shared<std::promise<Outcome>>();
        auto outcome = done->get_future();
        meter->flush(force, [done](Outcome o) { done->set_value(o); });
        if (outcome.wait_for(30s) != std::future_status::ready) {
            // ADD_FAILURE() only records the failure and goes on, and there is no Outcome to
            // return, so the process ends here instead of blocking in get().
            ADD_FAILURE() << "no outcome";
            std::abort();
        }
        return outcome.get();
    }

    // A value that is not a string becomes a non-empty marker, so batchSettled() stays false for
    // it. loadRecs() would merely read it as no records, which is why some tests check the stored
    // text as well as pend().
    std::string stored(std::string_view key) const
    {
        const auto value = defaults->value(key);
        if (!value) return "";  // never stored
        return value->is_string() ? value->get<std::string>() : "<not a string>";
    }
    std::vector<Rec> pend() const { return BillingMeter::loadRecs(stored(BillingMeter::kPendKey)); }
    std::vector<Rec> batch() const { return BillingMeter::loadRecs(stored(BillingMeter::kBatchKey)); }
    bool batchSettled() const { return stored(BillingMeter::kBatchIdKey).empty() && stored(BillingMeter::kBatchKey).empty(); }

    // A new process: everything it knows comes from the defaults file.
    void relaunch()
    {
        // The old meter has to go before the defaults object it was built on is replaced. The
        // backend is kept, so request indexes run on across a relaunch, while the token has to be
        // set again.
        test::release(meter);
        client = std::make_shared<BillingClient>(backend.endpoint());
        defaults = std::make_unique<UserDefaults>(file);
        meter = std::make_shared<BillingMeter>(client, *defaults);
    }

    // The records of request `index`, as the backend received them.
    json sent(std::size_t index) const { return backend.body(index)["records"]; }

    // The order of these members matters: each initialiser uses members above it, and destruction
    // runs in reverse, taking the meter first and the folder last.
    TempDir dir;
    StderrCapture log;
    UsageBackend backend;
    std::filesystem::path file = dir / "defaults.json";
    std::unique_ptr<UserDefaults> defaults = std::make_unique<UserDefaults>(file);
    std::shared_ptr<BillingClient> client = std::make_shared<BillingClient>(backend.endpoint());
    std::shared_ptr<BillingMeter> meter = std::make_shared<BillingMeter>(client, *defaults);
};

}  // namespace

TEST_F(BillingMeterTest, MeasurementsAreKeptAcrossLaunchesWithFreshConsumptionIds)
{
    meter->record("asr", 5);
    meter->record("tts", 7);
    meter->record("TTS", 3);  // only "tts" exactly is speech output
    meter->record("", 2);
    relaunch();

    const auto recs = pend();
    ASSERT_EQ(recs.size(), 4u);
    const std::vector<std::pair<std::string, std::int64_t>> expected = {{"asr", 5}, {"tts", 7}, {"asr", 3}, {"asr", 2}};
    std::set<std::string> ids;
    for (std::size_t i = 0; i < recs.size(); ++i) {
        EXPECT_EQ(recs[i].kind, expected[i].first);
        EXPECT_EQ(recs[i].secs, expected[i].second);
        // "mac_tts_" also starts with "mac_", so the prefix check alone would let a speech id pass
        // on an "asr" record. The exact length, prefix plus 32 hex digits, tells them apart.
        const std::string prefix = recs[i].kind == "tts" ? "mac_tts_" : "mac_";
        EXPECT_TRUE(recs[i].id.starts_with(prefix)) << recs[i].id;
        EXPECT_EQ(recs[i].id.size(), prefix.size() + 32);
        EXPECT_EQ(recs[i].id.find_first_not_of("0123456789abcdef", prefix.size()), std::string::npos) << recs[i].id;
        ids.insert(recs[i].id);
    }
    EXPECT_EQ(ids.size(), 4u);
    EXPECT_EQ(stored(BillingMeter::kPendKey).find(' '), std::string::npos);
    // The records survive in the meter itself, not only in the file: a forced upload sends them.
    meter->setToken("tok");
    ASSERT_TRUE(backend.waitForRequests(1));
    // The three measurements counted as "asr" are summed, 5 + 3 + 2 = 10; the single "tts" one
    // stays 7.
    EXPECT_EQ(sent(0)[0]["seconds"], 10);
    EXPECT_EQ(sent(0)[1]["seconds"], 7);
}

TEST_F(BillingMeterTest, MeasurementsOutOfRangeAreIgnoredOrCut)
{
    struct Case {
        std::int64_t seconds;
        std::optional<std::int64_t> stored;
        const char* line;
    };
    const Case cases[] = {
        {0, std::nullopt, ""},
        {-4, std::nullopt, ""},
        {1, 1, ""},
        {300, 300, ""},
        {301, 300, "PelloraMac: tts 单条计量异常（301 秒）已截断"},
        {100000, 300, "PelloraMac: tts 单条计量异常（100000 秒）已截断"},
    };
    // Runs across the cases, because without a token nothing leaves the pending list. Cases that
    // are ignored must leave it unchanged, so it ends at 4.
    std::size_t count = 0;
    for (const auto& c : cases) {
        // The captured log keeps growing; cutting off what was there before leaves only the lines
        // this case wrote.
        const std::string before = log.text();
        meter->record("tts", c.seconds);
        const std::string lines = log.text().substr(before.size());
        if (c.stored) {
            ASSERT_EQ(pend().size(), ++count) << c.seconds;
            EXPECT_EQ(pend().back().secs, *c.stored) << c.seconds;
        }
        EXPECT_EQ(pend().size(), count) << c.seconds;
        if (*c.line) {
            EXPECT_NE(lines.find(c.line), std::string::npos) << lines;
        } else {
            EXPECT_EQ(lines, "") << c.seconds;
        }
    }
}

TEST_F(BillingMeterTest, WithoutATokenMeasurementsCollectAndNothingIsSent)
{
    for (int i = 0; i < 12; ++i) meter->record("asr", 1);
    // Twelve measurements are past the upload threshold of ten, yet the outcome is settled while
    // all of them stay pending. Settled therefore does not imply an empty pending list.
    EXPECT_EQ(flushAndWait(true), Outcome::settled);  // nothing to do
    meter->flushSynchronously(3.0);
    meter->setToken("");

    EXPECT_EQ(pend().size(), 12u);
    EXPECT_EQ(stored(BillingMeter::kBatchIdKey), "");
    // That no request comes can only be shown by leaving time for one to arrive.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(backend.requests().empty());
}

TEST_F(BillingMeterTest, TheTenthPendingMeasurementUploadsOneRecordPerKind)
{
    meter->setToken("tok");  // forces an upload of nothing
    // 4 + 5 makes nine pending, one short of the threshold, so the pause below must pass without a
    // request.
    for (int i = 0; i < 4; ++i) meter->record("tts", 5);
    for (int i = 0; i < 5; ++i) meter->record("asr", 300);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(backend.requests().empty());
    // Taken before the tenth measurement, because the upload empties the pending list and the
    // single ids could not be read afterwards.
    const auto measured = pend();

    meter->record("asr", 300);
    ASSERT_TRUE(backend.waitForRequests(1));
    const json records = sent(0);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["kind"], "asr");
    // 6 × 300 = 1800 and 4 × 5 = 20: the limit of 300 seconds holds for one measurement, not for
    // the sum. "asr" comes first although "tts" was recorded first.
    EXPECT_EQ(records[0]["seconds"], 1800);
    EXPECT_EQ(records[1]["kind"], "tts");
    EXPECT_EQ(records[1]["seconds"], 20);
    for (const auto& rec : measured) {
        EXPECT_NE(records[0]["consumeId"], rec.id);  // single measurements' ids never leave the device
        EXPECT_NE(records[1]["consumeId"], rec.id);
    }
    EXPECT_TRUE(eventually([&] { return batchSettled(); }));
    EXPECT_TRUE(pend().empty());
    EXPECT_EQ(stored(BillingMeter::kPendKey), "");
}

TEST_F(BillingMeterTest, AnUndeliveredBatchIsSentAgainUnchangedBeforeAnyNewOne)
{
    meter->setToken("tok");
    // One upload makes two attempts on a 503, so it takes both replies to make it fail. They
    // become requests 0 and 1.
    backend.then(503).then(503);
    for (int i = 0; i < 10; ++i) meter->record(i % 2 ? "tts" : "asr", 3);
    ASSERT_TRUE(backend.waitForRequests(2));
    // Waits for the failure to be logged, not just for the second request: new measurements
    // recorded while the upload still ran could not trigger one of their own.
    ASSERT_TRUE(eventually([&] { return log.count("上报失败") == 1; }));
    const std::string batchId = stored(BillingMeter::kBatchIdKey);
    EXPECT_TRUE(batchId.starts_with("macb")) << batchId;
    EXPECT_EQ(batch().size(), 2u);

    for (int i = 0; i < 10; ++i) meter->record("asr", 7);  // the tenth triggers an upload
    ASSERT_TRUE(backend.waitForRequests(3));
    // Equal records include equal consumeIds, so the repeat can be recognised as the same
    // consumption. The upload triggered by the tenth measurement sends only the stored batch.
    EXPECT_EQ(sent(2), sent(0));
    ASSERT_TRUE(eventually([&] { return batchSettled(); }));
    EXPECT_EQ(pend().size(), 10u);  // never merged into the stored batch

    EXPECT_EQ(flushAndWait(true), Outcome::settled);
    ASSERT_EQ(backend.requests().size(), 4u);
    ASSERT_EQ(sent(3).size(), 1u);
    // Ten measurements of 7 seconds that waited behind the old batch, now one record under a new
    // id.
    EXPECT_EQ(sent(3)[0]["seconds"], 70);
    EXPECT_NE(sent(3)[0]["consumeId"], sent(0)[0]["consumeId"]);
    EXPECT_TRUE(pend().empty());
    EXPECT_TRUE(batchSettled());
}

TEST_F(BillingMeterTest, OnlyTheFirstNonEmptyTokenForcesAnUpload)
{
    meter->record("asr", 4);
    meter->setToken("  tok-1\n");
    ASSERT_TRUE(backend.waitForRequests(1));
    // The blanks around the token are trimmed before it goes into the header and the body.
    EXPECT_EQ(backend.requests()[0].header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(backend.body(0)["token"], "tok-1");
    ASSERT_TRUE(eventually([&] { return batchSettled(); }));

    // Neither a changed token nor a repeated one forces an upload, so this measurement waits. The
    // next upload then uses the latest token.
    meter->record("asr", 4);
    meter->setToken("tok-2");
    meter->setToken("tok-2");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(backend.requests().size(), 1u);
    EXPECT_EQ(flushAndWait(true), Outcome::settled);  // "pageChange"
    ASSERT_EQ(backend.requests().size(), 2u);
    EXPECT_EQ(backend.requests()[1].header("Authorization"), "Bearer tok-2");
}

TEST_F(BillingMeterTest, AFirstTokenOfBlanksUsesUpTheForcedUpload)
{
    meter->record("asr", 4);
    // Blanks count as the first non-empty token even though trimming leaves nothing to send with.
    // The real token after it is then only a change and forces nothing.
    meter->setToken(" \t ");
    meter->setToken("tok");
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(backend.requests().empty());
    EXPECT_EQ(pend().size(), 1u);
}

TEST_F(BillingMeterTest, FlushesDuringAnUploadJoinIt)
{
    meter->setToken("tok");
    Gate gate;
    backend.then(gate.reply(200));
    meter->record("asr", 4);

    // The completions may run on another thread, so the list they share is guarded.
    std::mutex lock;
    std::vector<std::pair<int, Outcome>> calls;
    auto completion = [&](int who) {
        return [&, who](Outcome o) {
            std::lock_guard guard(lock);
            calls.emplace_back(who, o);
        };
    };
    meter->flush(true, completion(1));
    ASSERT_TRUE(backend.waitForRequests(1));
    meter->flush(true, completion(2));
    meter->flush(false, completion(3));
    // flushSynchronously() blocks the test thread, so another thread has to open the gate. The 200
    // ms leave time for the call to join the upload first.
    std::thread opener([&] {
        std::this_thread::sleep_for(200ms);
        gate.open();
    });
    meter->flushSynchronously(10.0);  // joins too, and returns with the outcome
    // Joined before the next ASSERT, which may return: destroying a thread that is still joinable
    // ends the process.
    opener.join();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(lock);
        return calls.size() == 3;
    }));

    // The callbacks come in the order of the calls, the unforced one included, and all four
    // flushes share one request.
    EXPECT_EQ(calls, (std::vector<std::pair<int, Outcome>>{{1, Outcome::settled}, {2, Outcome::settled}, {3, Outcome::settled}}));
    EXPECT_EQ(backend.requests().size(), 1u);
    EXPECT_TRUE(batchSettled());
}

TEST_F(BillingMeterTest, TheQuitUploadNeverHoldsTheQuitAndTheBatchGoesOnTheNextLaunch)
{
    meter->setToken("tok");
    for (int i = 0; i < 3; ++i) meter->record("tts", 2);
    backend.then(UsageBackend::stall);

    const auto start = std::chrono::steady_clock::now();
    meter->flushSynchronously(3.0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);  // 3.0 and some slack: catches a hang only
    EXPECT_EQ(backend.requests().size(), 1u);
    // The batch is stored although no answer came; that is what lets the next launch send it.
    // Three measurements of one kind make one record.
    EXPECT_EQ(batch().size(), 1u);
    const json quitRecords = sent(0);

    relaunch();
    meter->setToken("tok");
    ASSERT_TRUE(backend.waitForRequests(2));
    EXPECT_EQ(sent(1), quitRecords);
    EXPECT_TRUE(eventually([&] { return batchSettled(); }));
}

TEST_F(BillingMeterTest, TheQuitUploadIsOneShortAttempt)
{
    // Gets the upload forced by the first token out of the way, so that the stalled reply below
    // meets the quit upload.
    meter->record("asr", 2);
    meter->setToken("tok");
    ASSERT_TRUE(eventually([&] { return batchSettled(); }));
    meter->record("asr", 2);
    backend.then(UsageBackend::stall);

    const auto start = std::chrono::steady_clock::now();
    // The allowance of 12 seconds lies above the 10 second limit checked next. A return below that
    // limit shows that the outcome ended the wait, not the allowance running out.
    meter->flushSynchronously(12.0);  // returns with the outcome: the request gave up after 2 seconds
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(log.count("PelloraMac: 1 条时长记录上报失败（网络），留待下次补发"), 1u) << log.text();
    // Leaves time for a second attempt, which an ordinary flush would make after a failure. The
    // two requests counted are the settled one and this one.
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(backend.requests().size(), 2u);  // no second attempt
    EXPECT_EQ(batch().size(), 1u);
}

TEST_F(BillingMeterTest, AnswersDecideWhetherTheBatchIsKept)
{
    struct Case {
        std::vector<UsageBackend::Reply> replies;
        bool kept;
    };
    // A 404 settles the batch just as success does, so it is dropped and not repeated. The kept
    // cases need two replies because a flush tries twice.
    const Case cases[] = {
        {{UsageBackend::status(200)}, false},
        {{UsageBackend::status(201)}, false},
        {{UsageBackend::status(404)}, false},
        {{UsageBackend::status(503), UsageBackend::status(503)}, true},
        {{UsageBackend::garbage, UsageBackend::hangUp}, true},
    };
    meter->setToken("tok");
    for (const auto& c : cases) {
        for (const auto& reply : c.replies) backend.then(reply);
        meter->record("asr", 4);
        const auto outcome = flushAndWait(true);
        EXPECT_EQ(outcome, c.kept ? Outcome::retry : Outcome::settled);
        EXPECT_EQ(!batchSettled(), c.kept);
        if (c.kept) {
            // Sent again, unchanged, at the next trigger.
            const std::size_t before = backend.requests().size();
            // An unforced flush is enough for a stored batch. It also clears the batch, so the
            // next case starts with nothing left over.
            EXPECT_EQ(flushAndWait(false), Outcome::settled);
            EXPECT_EQ(sent(before), sent(before - 1));
            EXPECT_TRUE(batchSettled());
        }
    }
}

TEST_F(BillingMeterTest, NothingStoredOrPendingMakesNoRequest)
{
    meter->setToken("tok");
    EXPECT_EQ(flushAndWait(true), Outcome::settled);
    meter->flushSynchronously(3.0);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(backend.requests().empty());
}

TEST(BillingMeterRecs, LoadRecsTakesOnlyWellFormedRecords)
{
    const std::string id = R"("id":"mac_0123")";  // 8 characters
    // Two kinds of damage are told apart: an element that is not an object discards the whole
    // list, while an object with a missing or bad field is skipped alone, as in the row that
    // yields only 4. Whole numbers written as 2.0 count, 2.5 does not, and values beyond the
    // signed 64-bit range are refused. The last row checks that very deep nesting does not exhaust
    // the stack.
    const struct {
        std::string text;
        std::vector<std::int64_t> secs;
    } cases[] = {
        {"", {}},
        {"[]", {}},
        {"{}", {}},
        {"5", {}},
        {"null", {}},
        {R"("[]")", {}},
        {"[{", {}},
        {"\xff[]", {}},
        {R"([{"k":"asr","s":3,)" + id + "}]", {3}},
        {R"([{"s":3,"k":"tts",)" + id + R"(,"extra":[1]}])", {3}},
        {R"([{"k":"asr","s":3,)" + id + "},1]", {}},
        {R"([[],{"k":"asr","s":3,)" + id + "}]", {}},
        {R"([{"k":"asr","s":0,)" + id + "}]", {}},
        {R"([{"k":"asr","s":-2,)" + id + "}]", {}},
        {R"([{"k":"asr","s":2.5,)" + id + "}]", {}},
        {R"([{"k":"asr","s":2.0,)" + id + "}]", {2}},
        {R"([{"k":"asr","s":"2",)" + id + "}]", {}},
        {R"([{"k":"asr","s":true,)" + id + "}]", {}},
        {R"([{"k":"asr","s":1e30,)" + id + "}]", {}},
        {R"([{"k":"asr","s":18446744073709551615,)" + id + "}]", {}},
        {R"([{"k":"asr","s":9223372036854775807,)" + id + "}]", {9223372036854775807}},
        {R"([{"k":"ASR","s":3,)" + id + "}]", {}},
        {R"([{"s":3,)" + id + "}]", {}},
        {R"([{"k":"asr",)" + id + "}]", {}},
        {R"([{"k":"asr","s":3,"id":"mac_012"}])", {}},
        {R"([{"k":"asr","s":3,"id":"佩洛拉佩洛拉佩洛"}])", {3}},
        {R"([{"k":"asr","s":3,"id":12345678}])", {}},
        {R"([{"k":"asr","s":3},{"k":"tts","s":4,)" + id + "}]", {4}},
        {std::string(100000, '[') + std::string(100000, ']'), {}},
    };
    for (const auto& c : cases) {
        std::vector<std::int64_t> secs;
        for (const auto& rec : BillingMeter::loadRecs(c.text)) secs.push_back(rec.secs);
        // Cut to 80 characters so that a failure in the last row does not print 200000 brackets.
        EXPECT_EQ(secs, c.secs) << c.text.substr(0, 80);
    }
}

TEST(BillingMeterRecs, DumpRecsWritesCompactObjectsAndNothingForNoRecords)
{
    EXPECT_EQ(BillingMeter::dumpRecs({}), "");
    // 3000 seconds is above the limit for one measurement, which record() applies; writing and
    // loading must keep it, since a batch holds sums.
    const std::vector<Rec> recs = {{"asr", 3000, "mac_0123456789abcdef0123456789abcdef"}, {"tts", 1, "mac_tts_x1234567"}};
    const std::string text = BillingMeter::dumpRecs(recs);
    // Compared as parsed JSON, so the order of the keys within a record is left open.
    EXPECT_EQ(json::parse(text), json::parse(R"([{"k":"asr","s":3000,"id":"mac_0123456789abcdef0123456789abcdef"},
                                                 {"k":"tts","s":1,"id":"mac_tts_x1234567"}])"));
    EXPECT_EQ(text.find(' '), std::string::npos);
    EXPECT_EQ(BillingMeter::loadRecs(text), recs);
}

// Whatever the defaults file holds under the three keys, the meter keeps
// working and sends every valid measurement exactly once.
TEST(BillingMeterStoredShapes, AnyStoredShapeLeavesTheMeterWorking)
{
    const std::string valid = R"([{"k":"asr","s":5,"id":"mac_0123456789abcdef0123456789abcdef"}])";
    const struct {
        json pend, batchId, batch;
        std::int64_t asr;  // seconds sent for "asr" at the first token: the stored ones plus 4
    } cases[] = {
        {json(nullptr), json(7), json::object()},
        {json::array({1, 2}), json(true), json::array()},
        {json("[{"), json("macb1"), json("[]"), 4},
        {json(valid), json("macb1"), json("not json"), 9},
        {json(valid), json(""), json(valid), 9},
        {json(12.5), json::object({{"a", 1}}), json("[1,2,3]"), 4},
    };
    for (const auto& c : cases) {
        TempDir dir;
        UsageBackend backend;
        json file = {{BillingMeter::kPendKey, c.pend}, {BillingMeter::kBatchIdKey, c.batchId}, {BillingMeter::kBatchKey, c.batch}};
        // Written before UserDefaults is constructed, so that the odd shapes are what it loads.
        // The shared fixture creates its defaults too early for this.
        dir.write("defaults.json", file.dump());
        UserDefaults defaults(dir / "defaults.json");
        auto meter = std::make_shared<BillingMeter>(std::make_shared<BillingClient>(backend.endpoint()), defaults);

        meter->record("asr", 4);
        meter->setToken("tok");
        ASSERT_TRUE(backend.waitForRequests(1)) << file;
        const json records = backend.body(0)["records"];
        ASSERT_EQ(records.size(), 1u) << file;
        // The first two rows give no number, which leaves 0 and stands for the 4 seconds just
        // recorded. A 9 is the 5 stored as pending plus those 4; counting the copy in the batch as
        // well would give 14.
        EXPECT_EQ(records[0]["seconds"], c.asr ? c.asr : 4) << file;
        // Compares the raw value, so a wrong type left in the file fails too. The id is polled
        // because the request arrives before the batch is settled.
        EXPECT_TRUE(eventually([&] { return defaults.value(BillingMeter::kBatchIdKey) == json(""); })) << file;
        EXPECT_EQ(defaults.value(BillingMeter::kPendKey), json("")) << file;
        // The meter uses the defaults and the backend of this pass, so it is released before they
        // go out of scope.
        test::release(meter);
    }
}

/*
 * Sends usage records through a real BillingClient to a scripted HTTP backend and checks the
 * requests, the outcome and the log. A typical test queues answers with then, calls sendAndWait
 * and compares what came of it; with nothing queued, the backend answers 200. The outcome settled
 * means the records need no further sending, which includes a refusal, while retry leaves them for
 * a later upload. The fixture's log capture makes silence testable as well.
 */
#include "services/BillingClient.h"

#include "UsageBackend.h"
#include "support/StderrCapture.h"

#include <gtest/gtest.h>

#include <future>

using namespace pellora;
using namespace std::chrono_literals;
using pellora::test::StderrCapture;
using pellora::test::UsageBackend;
using Outcome = BillingClient::Outcome;

namespace {

// One record of each kind. The expected log lines count records, so the 2 in them comes from here.
const std::vector<BillingRec> kBatch = {
    {"asr", 42, "mac_0123456789abcdef0123456789abcdef"},
    {"tts", 12, "mac_tts_fedcba9876543210fedcba9876543210"},
};

class BillingClientTest : public ::testing::Test {
protected:
    // Without a token the client sends nothing, so each test starts with one.
    BillingClientTest() { client->setStoredToken("tok-1"); }

    // Turns the callback into a blocking call. The number of attempts includes the first, so 2
    // allows one retry.
    Outcome sendAndWait(int attempts, double timeout = 15.0, std::vector<BillingRec> records = kBatch)
    {
        // Shared with the callback, so the promise lives for as long as the callback does.
        auto done = std::make_shared<std::promise<Outcome>>();
        auto outcome = done->get_future();
        client->send(std::move(records), 1, attempts, timeout, [done](Outcome o) { done->set_value(o); });
        // There is no outcome to return after 30 seconds and get would block on, so the failure is
        // recorded and the process ends.
        if (outcome.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "no outcome";
            std::abort();
        }
        return outcome.get();
    }

    // Members are built in this order and destroyed in reverse: the client needs the backend's
    // endpoint, and the log capture outlasts them both.
    StderrCapture log;
    UsageBackend backend;
    std::shared_ptr<BillingClient> client = std::make_shared<BillingClient>(backend.endpoint());
};

}  // namespace

TEST_F(BillingClientTest, PostsTheTokenAndTheRecordsAsUsageOnly)
{
    EXPECT_EQ(sendAndWait(2), Outcome::settled);

    ASSERT_EQ(backend.requests().size(), 1u);
    const auto request = backend.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/asr");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(request.body.find_first_of(" \n"), std::string::npos) << request.body;
    const auto body = backend.body(0);
    EXPECT_EQ(body, nlohmann::json::parse(R"({"token":"tok-1","billOnly":true,"records":[
        {"kind":"asr","consumeId":"mac_0123456789abcdef0123456789abcdef","seconds":42},
        {"kind":"tts","consumeId":"mac_tts_fedcba9876543210fedcba9876543210","seconds":12}]})"));
    // The comparison above would also accept 42.0, since nlohmann::json treats equal integers and
    // floats as equal.
    EXPECT_TRUE(body["records"][0]["seconds"].is_number_integer());
    EXPECT_EQ(log.text(), "");  // 200 is silent
}

// The statuses are answered in order. The expected number of requests can be below the attempts
// allowed: a 404 with two attempts must produce just one.
struct StatusCase {
    const char* name;
    std::vector<int> statuses;
    int attempts;
    std::size_t requests;
    Outcome outcome;
    const char* line;  // expected system-log line, or empty for none
};

// Found by gtest through the argument's namespace; without it, a failing case would be printed as
// raw bytes.
void PrintTo(const StatusCase& c, std::ostream* out)
{
    *out << c.name;
}

class BillingClientStatusTest : public BillingClientTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(BillingClientStatusTest, RetriesOnlyWhatTheBackendAsksToRetry)
{
    const auto& c = GetParam();
    for (int status : c.statuses) backend.then(status);

    EXPECT_EQ(sendAndWait(c.attempts), c.outcome);
    EXPECT_EQ(backend.requests().size(), c.requests);
    if (*c.line) {
        EXPECT_EQ(log.count(c.line), 1u) << log.text();
    } else {
        EXPECT_EQ(log.text(), "");
    }
    // The chain is over: nothing follows.
    std::this_thread::sleep_for(800ms);
    // The 800 ms pause is longer than the 0.6 seconds a retry waits, so one attempt too many would
    // have arrived by now.
    EXPECT_EQ(backend.requests().size(), c.requests);
}

// Logged once for the batch when its last attempt has failed, not for each attempt: 503 followed
// by 200 leaves no line.
const char* const kNetworkLine = "PelloraMac: 2 条时长记录上报失败（网络），留待下次补发";

// In this table 408, 425, 429, 500 and 503 are worth another attempt. Everything else but 200 is a
// refusal, even 201, and is settled so that the same records are not sent forever.
INSTANTIATE_TEST_SUITE_P(
    Statuses, BillingClientStatusTest,
    ::testing::Values(StatusCase{"503Twice", {503, 503}, 2, 2, Outcome::retry, kNetworkLine},
                      StatusCase{"503ThenOk", {503, 200}, 2, 2, Outcome::settled, ""},
                      StatusCase{"408ThenOk", {408, 200}, 2, 2, Outcome::settled, ""},
                      StatusCase{"425Then429", {425, 429}, 2, 2, Outcome::retry, kNetworkLine},
                      StatusCase{"500OnTheOnlyAttempt", {500}, 1, 1, Outcome::retry, kNetworkLine},
                      StatusCase{"404IsRefused", {404}, 2, 1, Outcome::settled, "PelloraMac: 2 条时长记录被拒，HTTP 404"},
                      StatusCase{"201IsRefused", {201}, 2, 1, Outcome::settled, "PelloraMac: 2 条时长记录被拒，HTTP 201"},
                      StatusCase{"400IsRefused", {400}, 2, 1, Outcome::settled, "PelloraMac: 2 条时长记录被拒，HTTP 400"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(BillingClientTest, ABrokenAnswerIsRetriedLikeANetworkFailure)
{
    backend.then(UsageBackend::garbage).then(UsageBackend::hangUp);
    EXPECT_EQ(sendAndWait(2), Outcome::retry);
    EXPECT_EQ(backend.requests().size(), 2u);
    EXPECT_EQ(log.count(kNetworkLine), 1u) << log.text();
}

TEST_F(BillingClientTest, AnAnswerWithoutEndIsCutOffAndRetriedLikeANetworkFailure)
{
    backend.then([](UsageBackend::Exchange& ex) {
        ex.head(200);  // no length: the body runs on until the client hangs up
        const std::string chunk(65536, 'x');
        // send returns false once the client has hung up, which ends the loop.
        while (ex.send(chunk)) {
        }
    });
    // The 200 in the head is not enough to settle the batch; the answer has to come to an end too.
    EXPECT_EQ(sendAndWait(1), Outcome::retry);
    EXPECT_EQ(log.count(kNetworkLine), 1u) << log.text();
}

TEST_F(BillingClientTest, AStalledBackendFailsWhenTheRequestTimesOut)
{
    backend.then(UsageBackend::stall);
    // The half-second limit runs out long before the 30 seconds sendAndWait allows.
    EXPECT_EQ(sendAndWait(1, 0.5), Outcome::retry);
    EXPECT_EQ(backend.requests().size(), 1u);
    EXPECT_EQ(log.count(kNetworkLine), 1u) << log.text();
}

TEST_F(BillingClientTest, WithoutATokenNothingIsSentOrLogged)
{
    client->setStoredToken("");
    EXPECT_EQ(sendAndWait(2), Outcome::retry);
    EXPECT_TRUE(backend.requests().empty());
    EXPECT_EQ(log.text(), "");
}

TEST_F(BillingClientTest, AnAddressThatIsNoURLIsRetriedLater)
{
    // This client replaces the fixture's and has no token yet. Without one the test would pass for
    // the wrong reason.
    client = std::make_shared<BillingClient>("not an address");
    client->setStoredToken("tok-1");
    EXPECT_EQ(sendAndWait(2), Outcome::retry);
    EXPECT_EQ(log.text(), "");
}

TEST_F(BillingClientTest, TheRetryCarriesTheTokenOfItsOwnTime)
{
    backend.then([this](UsageBackend::Exchange& ex) {
        // Changed before the 503 goes out, so the retry cannot be built with the old token.
        client->setStoredToken("tok-2");
        ex.respond(503);
    });
    EXPECT_EQ(sendAndWait(2), Outcome::settled);
    ASSERT_EQ(backend.requests().size(), 2u);
    EXPECT_EQ(backend.requests()[1].header("Authorization"), "Bearer tok-2");
    EXPECT_EQ(backend.body(1)["token"], "tok-2");
    // Only the token differs. The records keep their consumption ids, so a repeat can be
    // recognised as the same usage.
    EXPECT_EQ(backend.body(0)["records"], backend.body(1)["records"]);
}

TEST_F(BillingClientTest, AClientGoneBeforeItsRetryEndsTheChainSilently)
{
    backend.then(503);
    auto called = std::make_shared<std::atomic<bool>>(false);
    // Calls send directly, because sendAndWait would abort the process when no outcome arrives.
    client->send(kBatch, 1, 2, 15.0, [called](Outcome) { *called = true; });
    ASSERT_TRUE(backend.waitForRequests(1));
    std::this_thread::sleep_for(200ms);  // the 503 is in; the retry waits its 0.6 seconds
    // A waiting retry must not keep the client alive. If it did, the second request would go out
    // during the 900 ms that follow.
    client.reset();
    std::this_thread::sleep_for(900ms);
    EXPECT_FALSE(*called);
    EXPECT_EQ(backend.requests().size(), 1u);
}

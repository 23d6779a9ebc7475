// Kills a real process that records and uploads usage at random moments, many
// times over, against a backend that counts every second it accepts. Whatever
// the moment (inside `record`, while a batch is formed, during an upload,
// during the quit wait), no recorded measurement may be lost and none may be
// sent in two different batches.

#include "services/BillingClient.h"
#include "services/BillingMeter.h"
#include "support/Poll.h"
#include "support/TempDir.h"
#include "support/TestHttpServer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <random>
#include <sstream>
#include <thread>

using namespace pellora;
using namespace std::chrono_literals;
using nlohmann::json;
using pellora::test::TempDir;
using pellora::test::TestHttpServer;

extern char** environ;

namespace {

// The backend: accepted records by consumption id. A batch sent again carries
// the same ids, so it counts once; a measurement that went out in two
// different batches would count twice.
class CountingBackend {
public:
    explicit CountingBackend(std::uint32_t seed) : random_(seed) {}

    // Seconds by consumption id. A copy: an answer still on its way from a
    // killed run may add to the backend while the test counts.
    std::map<std::string, std::int64_t> accepted() const
    {
        std::lock_guard guard(lock_);
        return accepted_;
    }
    void acceptEverything() { reliable_ = true; }
    std::string endpoint() const { return BillingClient::endpointFor(server_.url("")); }

private:
    enum class Answer { ok, slowOk, unavailable, hangUp, slowHangUp };

    Answer pick()
    {
        std::lock_guard guard(lock_);
        if (reliable_) return Answer::ok;
        const auto roll = random_() % 20;
        return roll < 8 ? Answer::ok : roll < 12 ? Answer::slowOk : roll < 15 ? Answer::unavailable : roll < 18 ? Answer::hangUp : Answer::slowHangUp;
    }

    void accept(const json& body)
    {
        std::lock_guard guard(lock_);
        for (const auto& rec : body.at("records")) {
            const auto id = rec.at("consumeId").get<std::string>();
            const auto seconds = rec.at("seconds").get<std::int64_t>();
            const auto [at, fresh] = accepted_.emplace(id, seconds);
            if (!fresh && at->second != seconds) ADD_FAILURE() << "consumption id " << id << " came back with other seconds";
        }
    }

    void answer(TestHttpServer::Exchange& ex)
    {
        const json body = json::parse(ex.request().body);
        EXPECT_EQ(body.at("billOnly"), true);
        switch (pick()) {
        case Answer::slowOk:
            ex.pause(100ms);
            [[fallthrough]];
        case Answer::ok:
            accept(body);
            ex.respond(200);
            return;
        case Answer::unavailable:
            ex.respond(503);
            return;
        case Answer::slowHangUp:
            ex.pause(400ms);
            return;
        case Answer::hangUp:
            return;
        }
    }

    mutable std::mutex lock_;
    std::mt19937 random_;
    bool reliable_ = false;
    std::map<std::string, std::int64_t> accepted_;
    TestHttpServer server_{[this](TestHttpServer::Exchange& ex) { answer(ex); }};
};

pid_t start(const std::vector<std::string>& argv, const std::filesystem::path& output)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error) throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

// Waits for the process to end; false when it is still running after `timeout`.
bool reap(pid_t pid, int& status, std::chrono::milliseconds timeout)
{
    return test::waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout, 2ms);
}

// What one killed run recorded, read from the lines the driver wrote.
struct RunLog {
    std::int64_t recorded = 0;  // seconds whose `record` returned
    std::int64_t inDoubt = 0;   // seconds of a `record` the kill interrupted
    bool quitting = false;      // the kill came during the quit wait
};

RunLog readRunLog(const std::string& text)
{
    RunLog log;
    std::istringstream lines(text);
    std::string word;
    std::int64_t begun = 0;
    while (lines >> word) {
        if (word == "begin") {
            lines >> begun;
            log.inDoubt = begun;
        } else if (word == "done") {
            log.recorded += begun;
            log.inDoubt = 0;
        } else if (word == "quit") {
            log.quitting = true;
        } else if (word == "ended") {
            log.quitting = false;
        }
    }
    return log;
}

// Every second the system still answers for: accepted by the backend, in the
// stored batch (counted once with what the backend already has), or pending.
std::int64_t sum(const std::map<std::string, std::int64_t>& accepted)
{
    std::int64_t seconds = 0;
    for (const auto& [id, secs] : accepted) seconds += secs;
    return seconds;
}

std::int64_t accountedSeconds(const std::filesystem::path& file, const CountingBackend& backend)
{
    const auto accepted = backend.accepted();
    std::int64_t seconds = sum(accepted);
    const json stored = json::parse(pellora::test::readFile(file), nullptr, false);
    if (!stored.is_object()) return seconds;
    auto text = [&](std::string_view key) { return stored.value(std::string(key), json("")).get<std::string>(); };
    for (const auto& rec : BillingMeter::loadRecs(text(BillingMeter::kPendKey))) seconds += rec.secs;
    if (!text(BillingMeter::kBatchIdKey).empty()) {
        for (const auto& rec : BillingMeter::loadRecs(text(BillingMeter::kBatchKey)))
            if (!accepted.contains(rec.id)) seconds += rec.secs;
    }
    return seconds;
}

}  // namespace

TEST(BillingCrash, KilledAtAnyMomentTheMeterLosesAndRepeatsNothing)
{
    const auto seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    TempDir dir;
    CountingBackend backend(seed);
    const auto defaults = dir / "defaults.json";
    const auto output = dir / "driver.txt";

    std::int64_t expected = 0;
    int interrupted = 0, duringQuit = 0;
    constexpr int kRuns = 150;
    for (int run = 0; run < kRuns; ++run) {
        const pid_t pid = start({BILLING_DRIVER, defaults.string(), backend.endpoint(), "run", std::to_string(random())}, output);
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 200));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_TRUE(reap(pid, status, 10s));

        const RunLog log = readRunLog(pellora::test::readFile(output));
        const std::int64_t accounted = accountedSeconds(defaults, backend);
        // The interrupted measurement may or may not have been stored; either is sound.
        if (log.inDoubt && accounted == expected + log.recorded + log.inDoubt) ++interrupted;
        ASSERT_TRUE(accounted == expected + log.recorded || accounted == expected + log.recorded + log.inDoubt)
            << "run " << run << ": accounted " << accounted << ", before " << expected << ", recorded " << log.recorded
            << ", in doubt " << log.inDoubt;
        expected = accounted;
        duringQuit += log.quitting;
    }

    backend.acceptEverything();
    const pid_t pid = start({BILLING_DRIVER, defaults.string(), backend.endpoint(), "drain"}, output);
    int status = 0;
    ASSERT_TRUE(reap(pid, status, 60s));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(sum(backend.accepted()), expected);
    std::cout << kRuns << " runs killed, " << expected << " seconds recorded, " << interrupted
              << " kills inside a stored record, " << duringQuit << " during the quit wait\n";
}

// Recognition through the real application: the page asks for the microphone,
// the test answers the question on the screen, the page starts and stops a
// round while the test speaks into the private sound server's microphone.
// Runs under tests/support/with-pulse.sh.

#include "app/AppTest.h"

#include "support/SoundServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <deque>
#include <mutex>

namespace pellora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Operations for the page, handed out one at a time to its polling script.
class PageCommands {
public:
    void send(const std::string& script)
    {
        std::lock_guard guard(lock_);
        queue_.push_back(script);
    }
    // The page runs whatever the test sends it.
    std::string pageScript() const
    {
        return "const next = () => fetch('" + server_.url("/command") +
               "').then(r => r.text()).then(t => { if (t) eval(t); setTimeout(next, 100); },"
               " () => setTimeout(next, 100)); next();";
    }

private:
    std::mutex lock_;
    std::deque<std::string> queue_;
    TestHttpServer server_{[this](TestHttpServer::Exchange& exchange) {
        std::string script;
        {
            std::lock_guard guard(lock_);
            if (!queue_.empty()) {
                script = queue_.front();
                queue_.pop_front();
            }
        }
        exchange.respond(200, script, {{"Access-Control-Allow-Origin", "*"}});
    }};
};

class RecognitionTest : public AppTest {
protected:
    void SetUp() override { installRecognition(); }

    std::vector<Json> eventsNamed(const std::string& name, std::size_t count, std::chrono::milliseconds timeout = 30s)
    {
        return pollUntil(
            [&] {
                std::vector<Json> found;
                for (auto& event : reports(collector, "event"))
                    if (event[0] == name) found.push_back(event);
                return found;
            },
            [&](const auto& found) { return found.size() >= count; }, timeout);
    }

    PageCommands commands;
};

TEST_F(RecognitionTest, AskOnceThenTalkAndGetTheText)
{
    writeStartPage("call('requestMic');" + commands.pageScript());
    auto app = launch();
    auto question = display.waitForWindow(app->pid(), micQuestion, 15s);
    ASSERT_TRUE(question) << app->output();
    auto loaded = waitForReports(collector, "loaded", 1);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0]["state"]["sttAvailable"], true);

    display.typeKeys(*question, "Return");  // "好"
    EXPECT_EQ(eventsNamed("mic_granted", 1).size(), 1u) << app->output();

    commands.send("call('sttSetDebug', [true]); call('startListening', ['r1']);");
    ASSERT_EQ(eventsNamed("stt_ready", 1), (std::vector<Json>{{"stt_ready", "r1", "", ""}})) << app->output();
    {
        SinkFeed feed(home / "speech.wav");
        ASSERT_TRUE(feed.waitDone(20s));
    }
    std::this_thread::sleep_for(300ms);  // the tail of it on its way through the server
    commands.send("call('stopListening');");
    auto finals = eventsNamed("stt_final", 1, 60s);
    ASSERT_EQ(finals, (std::vector<Json>{{"stt_final", "r1", "hello world", ""}})) << app->output();
    // Each report travels on a request of its own: the debug line, sent
    // first, may still be on its way. Reports are ordered as the page sent them.
    ASSERT_EQ(eventsNamed("stt_debug", 1).size(), 1u) << app->output();
    auto all = reports(collector, "event");
    auto debug = std::find_if(all.begin(), all.end(), [](const Json& e) { return e[0] == "stt_debug"; });
    ASSERT_NE(debug, all.end());
    EXPECT_LT(debug - all.begin(), std::find(all.begin(), all.end(), finals[0]) - all.begin());

    // Quitting stops recognition and ends the process.
    auto window = display.waitForWindow(app->pid(), mainWindowTitle, 15s);
    ASSERT_TRUE(window);
    display.typeKeys(*window, "ctrl+q");
    EXPECT_EQ(app->waitExit(15s), 0) << app->output();

    // The answer is remembered: the next launch grants at once, with no question.
    writeStartPage("call('requestMic');");
    auto again = launch();
    EXPECT_EQ(eventsNamed("mic_granted", 2).size(), 2u) << again->output();
    for (const auto& w : display.windowsOf(again->pid())) EXPECT_NE(w.title, micQuestion);
}

TEST_F(RecognitionTest, ADamagedModelNeverEndsTheApplication)
{
    auto model = home / ".local/share/Pellora/models/ggml-tiny.en.bin";
    fs::resize_file(model, fs::file_size(model) * 2 / 3);
    home.write(".config/Pellora/defaults.json", R"({"pellora.microphone": "authorized"})");
    writeStartPage(commands.pageScript());
    auto app = launch();
    auto loaded = waitForReports(collector, "loaded", 1);
    ASSERT_EQ(loaded.size(), 1u) << app->output();
    // The settings offer the pack: nothing usable is installed.
    EXPECT_EQ(loaded[0]["state"]["voicePack"]["state"], "idle");
    EXPECT_EQ(loaded[0]["state"]["sttAvailable"], false);
    commands.send("call('startListening', ['r1']);");
    ASSERT_EQ(eventsNamed("stt_ready", 1).size(), 1u) << app->output();
    {
        SinkFeed feed(home / "speech.wav");
        ASSERT_TRUE(feed.waitDone(20s));
    }
    commands.send("call('stopListening');");
    auto errors = eventsNamed("stt_error", 1);
    ASSERT_EQ(errors.size(), 1u) << app->output();
    EXPECT_EQ(errors[0][2], "NO_ENGINE_RESPONSE");
    // Which file is damaged, what a user of this application can do about it, and where a file goes.
    EXPECT_EQ(errors[0][3], "语音模型文件已损坏（ggml-tiny.en.bin）：请在设置里重新下载语音包，或把完好的 ggml 模型文件（.bin）放到 " +
                                (home / ".local/share/Pellora/models").string() + " 文件夹");
    EXPECT_FALSE(app->waitExit(200ms));
    auto window = display.waitForWindow(app->pid(), mainWindowTitle, 15s);
    ASSERT_TRUE(window);
    display.typeKeys(*window, "ctrl+q");
    EXPECT_EQ(app->waitExit(15s), 0) << app->output();
}

}  // namespace
}  // namespace pellora::test

// The origin running on 127.0.0.1:8443, spoken to over plain sockets.
#include "net/LocalOriginServer.h"
#include "platform/Dispatch.h"
#include "support/RawClient.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

using namespace pellora;
using namespace std::chrono_literals;
using test::fetch;
using test::RawClient;

namespace {

// Runs a real server over a temporary folder and compares what it sends, byte for byte, with
// replies built by the small helpers below. The fixture fills the folder, starts the server and
// pumps the main queue until the server reports ready or failed; the tests then talk to it through
// blocking sockets. The port is fixed, so a server has to be released before the next one can
// listen. The last two tests do without the fixture, because they need a server short of
// descriptors or one whose port is taken.
constexpr std::uint16_t port = LocalOriginServer::port;
// The title is not ASCII, so a Content-Length counted in characters instead of bytes would show up
// as a mismatch.
const std::string indexPage = "<!doctype html><title>佩洛拉</title>\n";

// The length is passed apart from the body because a HEAD reply states the size of a body it does
// not carry.
std::string reply(std::string_view status, std::string_view type, std::size_t length, std::string_view body = "")
{
    return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(type) +
           "\r\nContent-Length: " + std::to_string(length) +
           "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + std::string(body);
}

bool hasIpv6Loopback()
{
    // Port 0 lets the system pick a free port, so the probe fails only if the address itself
    // cannot be bound.
    test::PortBlocker probe(0, "::1");
    return probe.holding();
}

std::string ok(std::string_view type, std::string_view body)
{
    return reply("200 OK", type, body.size(), body);
}

// A refusal has an empty body, while a missing key answers with the text "Not Found". The
// difference lets the tests tell which of the two paths a request took.
const std::string refused = reply("404 Not Found", "text/plain; charset=utf-8", 0);

std::string notFound(std::string_view type)
{
    // 9 is the length of "Not Found".
    return reply("404 Not Found", type, 9, "Not Found");
}

// A filler header line that brings a head to `size` bytes without a blank line.
std::string headWithoutEnd(std::size_t size)
{
    std::string head = "GET /index.html HTTP/1.1\r\nX-Filler: ";
    // The fixed start is 36 bytes long; a smaller size would cut into it instead of adding filler.
    head.resize(size, 'a');
    return head;
}

}  // namespace

// Serves a prepared folder afresh for each test. The files cover the odd names and links that the
// routing table has to treat differently.
class OriginServing : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Makes the test's thread the main one, so that the server's callbacks run while this
        // thread pumps the queue.
        dispatch::adoptMainThread();
        // Lies beside www and not in it, so only a link or a ".." that got through could reach it.
        folder.write("outside.txt", "outside\n");
        folder.write("www/index.html", indexPage);
        folder.write("www/js/app.js", "console.log(1);\n");
        folder.write("www/with space.txt", "spaced\n");
        // The percent signs here and in the next name are literal: the files are found only if a
        // path that cannot be decoded is looked up unchanged.
        folder.write("www/%zz.txt", "percent\n");
        folder.write("www/%ff.txt", "undecoded\n");
        // The name is the UTF-8 form of U+FFFD, which is what an invalid byte in a request turns
        // into.
        folder.write("www/\xEF\xBF\xBD.txt", "replaced\n");
        folder.write("www/a..b.txt", "dots\n");
        folder.write("www/back\\slash.txt", "backslash\n");
        folder.write("www/IMG.PNG", "\x89PNG\r\n");
        folder.write("www/font.woff2", "wOF2");
        folder.write("www/.hidden.txt", "hidden\n");
        folder.write("www/.git/config", "hidden\n");
        folder.write("www/assets/.cache/x.js", "hidden\n");
        // Has to exist when the server is constructed, since that is when its path enters the
        // table; it is removed once the server is ready.
        folder.write("www/gone.css", "body{}\n");
        // A relative target is resolved from the link's own folder, so this leads from www up to
        // outside.txt.
        std::filesystem::create_symlink("../outside.txt", folder / "www/outside-link.txt");
        std::filesystem::create_symlink("js", folder / "www/folder-link");

        server = std::make_shared<LocalOriginServer>(folder / "www");
        // Both callbacks are set before start(), so neither outcome can be missed.
        server->onReady = [this] {
            readyOnMain = dispatch::isMainThread();
            ready = true;
        };
        server->onFailure = [this](const LocalOriginServer::Failure& failed) { failure = failed.message; };
        server->start();
        // Stops on either outcome, so a failure to listen is reported at once with its message and
        // not as a timeout. A failed assertion in SetUp keeps the test's body from running.
        ASSERT_TRUE(dispatch::runMainUntil([&] { return ready || !failure.empty(); }, 5s));
        ASSERT_TRUE(ready) << failure;
        // A file of the table that can no longer be read.
        std::filesystem::remove(folder / "www/gone.css");
    }

    // The same folder served anew under other limits.
    void restartWith(LocalOriginLimits limits)
    {
        // The old server goes first because both use the same port. Files written before this call
        // are in the new server's table.
        server.reset();
        server = std::make_shared<LocalOriginServer>(folder / "www", limits);
        bool listening = false;
        server->onReady = [&] { listening = true; };
        server->start();
        ASSERT_TRUE(dispatch::runMainUntil([&] { return listening; }, 5s));
    }

    // Declared before the server and so destroyed after it: the fixture lets go of the server
    // while the folder still exists.
    test::TempDir folder;
    std::shared_ptr<LocalOriginServer> server;
    bool ready = false, readyOnMain = false;
    std::string failure;
};

TEST_F(OriginServing, ReportsReadyOnTheMainQueue)
{
    EXPECT_TRUE(readyOnMain);
}

TEST_F(OriginServing, AnswersTheStartPageWithExactlyFiveHeadLines)
{
    // Written out in full and not built with reply(), so the helper's format is itself checked
    // against fixed text.
    EXPECT_EQ(fetch(port, "GET / HTTP/1.1\r\nHost: localhost:8443\r\n\r\n"),
              "HTTP/1.1 200 OK\r\n"
              "Content-Type: text/html; charset=utf-8\r\n"
              "Content-Length: " +
                  std::to_string(indexPage.size()) +
                  "\r\n"
                  "Cache-Control: no-store\r\n"
                  "Connection: close\r\n"
                  "\r\n" +
                  indexPage);
}

TEST_F(OriginServing, AnswersOnEveryAddressLocalhostNames)
{
    if (!hasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
    EXPECT_EQ(fetch(port, "GET / HTTP/1.1\r\n\r\n", "::1"), ok("text/html; charset=utf-8", indexPage));
}

TEST_F(OriginServing, RoutesEachRequestToItsReply)
{
    const std::string page = ok("text/html; charset=utf-8", indexPage);
    // The order of the checks shows in the rows. The method comes before the path: DELETE
    // /a..b.txt gives 405, while GET of the same path gives the empty 404. Decoding comes before
    // the refusal, so "%2e%2e" is refused just like "..". The version may be missing, the method
    // may be in lower case, and a body after the head is ignored.
    const std::pair<std::string, std::string> cases[] = {
        {"GET // HTTP/1.1\r\n\r\n", page},
        {"get /index.html\r\n\r\n", page},
        {"  GET   /index.html   HTTP/1.1  \r\n\r\n", page},
        {"GET /index.html HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody", page},
        {"HEAD /index.html HTTP/1.1\r\n\r\n", reply("200 OK", "text/html; charset=utf-8", indexPage.size())},
        {"GET /js/app.js?v=3 HTTP/1.1\r\n\r\n", ok("application/javascript; charset=utf-8", "console.log(1);\n")},
        {"GET /with%20space.txt HTTP/1.1\r\n\r\n", ok("text/plain; charset=utf-8", "spaced\n")},
        // Undecodable paths are looked up as they came.
        {"GET /%zz.txt HTTP/1.1\r\n\r\n", ok("text/plain; charset=utf-8", "percent\n")},
        {"GET /%ff.txt HTTP/1.1\r\n\r\n", ok("text/plain; charset=utf-8", "undecoded\n")},
        // Bytes of the head that are not UTF-8 read as U+FFFD.
        {"GET /\xFF.txt HTTP/1.1\r\n\r\n", ok("text/plain; charset=utf-8", "replaced\n")},
        {"GET /IMG.PNG HTTP/1.1\r\n\r\n", ok("image/png", "\x89PNG\r\n")},
        {"GET /font.woff2 HTTP/1.1\r\n\r\n", ok("font/woff2", "wOF2")},
        // Dot pairs and backslashes are refused, even where such a file exists.
        {"GET /a..b.txt HTTP/1.1\r\n\r\n", refused},
        {"GET /a%2e%2eb.txt HTTP/1.1\r\n\r\n", refused},
        {"GET /back\\slash.txt HTTP/1.1\r\n\r\n", refused},
        {"GET /back%5Cslash.txt HTTP/1.1\r\n\r\n", refused},
        {"GET /../outside.txt HTTP/1.1\r\n\r\n", refused},
        {"GET /%2E%2E/outside.txt HTTP/1.1\r\n\r\n", refused},
        {"GET /js/../index.html HTTP/1.1\r\n\r\n", refused},
        {"POST /index.html HTTP/1.1\r\n\r\n", reply("405 Method Not Allowed", "text/plain; charset=utf-8", 0)},
        {"DELETE /a..b.txt HTTP/1.1\r\n\r\n", reply("405 Method Not Allowed", "text/plain; charset=utf-8", 0)},
        {"GET\r\n\r\n", reply("400 Bad Request", "text/plain; charset=utf-8", 0)},
        {"\r\n\r\n", reply("400 Bad Request", "text/plain; charset=utf-8", 0)},
        // A bare LF does not end the request line: the target runs on into "Host:".
        {"GET /index.html\nHost: x\r\n\r\n", notFound("text/plain; charset=utf-8")},
        // Missing keys answer the text, in the type the key names; HEAD too.
        {"GET /missing.png HTTP/1.1\r\n\r\n", notFound("image/png")},
        {"HEAD /missing.png HTTP/1.1\r\n\r\n", notFound("image/png")},
        {"GET /js HTTP/1.1\r\n\r\n", notFound("text/plain; charset=utf-8")},
        {"GET /__douyin/ HTTP/1.1\r\n\r\n", notFound("text/plain; charset=utf-8")},
        {"GET //etc/passwd HTTP/1.1\r\n\r\n", notFound("text/plain; charset=utf-8")},
        // Hidden files and folders are not in the table.
        {"GET /.hidden.txt HTTP/1.1\r\n\r\n", notFound("text/plain; charset=utf-8")},
        {"GET /.git/config HTTP/1.1\r\n\r\n", notFound("text/plain; charset=utf-8")},
        {"GET /assets/.cache/x.js HTTP/1.1\r\n\r\n", notFound("application/javascript; charset=utf-8")},
        // In the table but unreadable: a file removed since, a link to a folder.
        {"GET /gone.css HTTP/1.1\r\n\r\n", reply("404 Not Found", "text/css; charset=utf-8", 0)},
        {"GET /folder-link HTTP/1.1\r\n\r\n", refused},
        // A link in the folder is an entry like a file, wherever it points.
        {"GET /outside-link.txt HTTP/1.1\r\n\r\n", ok("text/plain; charset=utf-8", "outside\n")},
    };
    // The whole reply is compared, so an extra header or a stray body after a HEAD fails the row
    // as well.
    for (const auto& [request, expected] : cases) EXPECT_EQ(fetch(port, request), expected) << request;
}

TEST_F(OriginServing, SignInRouteHandsItsQueryAsReceivedToTheHookAndServesItsPage)
{
    // The path is decoded before the route is matched, so "/%5F%5Fdouyin" reaches the hook, but
    // the query is not: "%2B" stays as it is. Only the first "?" splits, so "?a?b" hands over
    // "a?b".
    struct Case {
        const char* request;
        const char* query;  // what the hook gets: not decoded, nothing replaced
    } cases[] = {
        {"GET /__douyin?code=C0DE&state=s+1%2B2 HTTP/1.1", "code=C0DE&state=s+1%2B2"},
        {"GET //__douyin?state=s&error=access_denied HTTP/1.1", "state=s&error=access_denied"},
        {"GET /%5F%5Fdouyin?a=%zz HTTP/1.1", "a=%zz"},
        {"GET /__douyin?a?b HTTP/1.1", "a?b"},
        {"GET /__douyin? HTTP/1.1", ""},
        {"GET /__douyin HTTP/1.1", ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> queries;
        std::mutex lock;
        // The hook refers to this round's locals. That holds because fetch() returns only after
        // the reply, and the next round sets a new hook before it sends anything. The lock covers
        // a call from another thread.
        server->onSignInRedirect = [&](std::string_view query) {
            std::lock_guard guard(lock);
            queries.emplace_back(query);
            return "<p>" + std::string(query) + "</p>";
        };
        std::string page = "<p>" + std::string(c.query) + "</p>";
        EXPECT_EQ(fetch(port, std::string(c.request) + "\r\n\r\n"), ok("text/html; charset=utf-8", page)) << c.request;
        std::lock_guard guard(lock);
        // Exactly one entry: the hook must run once for each request.
        EXPECT_EQ(queries, std::vector<std::string>{c.query}) << c.request;
    }

    // HEAD reaches the hook too and gets the same head without the page.
    std::atomic<int> calls = 0;
    server->onSignInRedirect = [&](std::string_view) {
        ++calls;
        return std::string("<p>signed in</p>");
    };
    // 16 is the length of "<p>signed in</p>": the hook has to run for HEAD too, or the size could
    // not be stated.
    EXPECT_EQ(fetch(port, "HEAD /__douyin?code=C&state=s HTTP/1.1\r\n\r\n"), reply("200 OK", "text/html; charset=utf-8", 16));
    EXPECT_EQ(calls, 1);

    // Without a hook there is no such route.
    server->onSignInRedirect = nullptr;
    // The path now falls through to the table, which has no such key, and a name without an ending
    // gets the plain text type.
    EXPECT_EQ(fetch(port, "GET /__douyin?code=C HTTP/1.1\r\n\r\n"), notFound("text/plain; charset=utf-8"));
}

TEST_F(OriginServing, ReassemblesAHeadSplitOverSeveralReceives)
{
    RawClient client(port);
    // The closing CR LF CR LF is spread over the last three parts, so looking for it in the newest
    // bytes alone would miss it.
    for (std::string_view part : {"GE", "T /index", ".html HTTP/1.1\r", "\n\r", "\n"}) {
        ASSERT_TRUE(client.send(part));
        std::this_thread::sleep_for(20ms);  // lets each part arrive on its own
    }
    EXPECT_EQ(client.readToEnd(), ok("text/html; charset=utf-8", indexPage));
}

TEST_F(OriginServing, ReadsAHeadOfTheLimitFurther)
{
    RawClient client(port);
    // The limit applies to a head whose end has not been seen: exactly this many bytes are still
    // allowed, and the blank line may follow beyond them.
    ASSERT_TRUE(client.send(headWithoutEnd(LocalOriginServer::maximumHead)));
    ASSERT_TRUE(client.send("\r\n\r\n"));
    EXPECT_EQ(client.readToEnd(), ok("text/html; charset=utf-8", indexPage));
}

TEST_F(OriginServing, DropsAHeadPastTheLimitWithoutReply)
{
    RawClient client(port);
    ASSERT_TRUE(client.send(headWithoutEnd(LocalOriginServer::maximumHead + 1)));
    // An empty string means closed without a byte sent; a connection still open when the wait runs
    // out gives nullopt instead.
    EXPECT_EQ(client.readToEnd(), "");
}

TEST_F(OriginServing, DropsAnUnfinishedHeadWhenThePeerStopsSending)
{
    // In turn: bare LFs that do not count as a blank line, a header line with no blank line after
    // it, and nothing at all.
    for (std::string_view head : {"GET /index.html HTTP/1.1\n\n", "GET /index.html HTTP/1.1\r\n", ""}) {
        RawClient client(port);
        ASSERT_TRUE(client.send(head));
        // Closes only the sending side, so the client could still receive a reply if the server
        // sent one.
        client.finishSending();
        EXPECT_EQ(client.readToEnd(), "") << head;
    }
}

TEST_F(OriginServing, SurvivesPeersThatLeaveOrSendGarbage)
{
    {
        RawClient leaving(port);
        ASSERT_TRUE(leaving.send("GET /index"));
    }
    std::string noise;
    // 131 is odd, so every 256 steps run through all byte values: 7, 138, 13, 144 and so on. CR is
    // never followed by LF, so the noise holds no blank line of its own.
    for (int i = 0; i < 4096; ++i) noise += static_cast<char>((i * 131 + 7) % 256);
    EXPECT_NE(fetch(port, noise + "\r\n\r\n"), "");  // some reply, whatever it is
    {
        RawClient noisy(port);
        ASSERT_TRUE(noisy.send(noise));
        noisy.finishSending();
        // The same noise without an end is an unfinished head, so it gets no reply.
        EXPECT_EQ(noisy.readToEnd(), "");
    }
    // The server must still answer normally after all of this.
    EXPECT_EQ(fetch(port, "GET / HTTP/1.1\r\n\r\n"), ok("text/html; charset=utf-8", indexPage));
}

TEST_F(OriginServing, ServesInParallelWhileOtherPeersStaySilent)
{
    std::string script(256 * 1024, 'x');
    folder.write("www/js/app.js", script);  // the table keeps the path; the bytes are read per request
    // Both stay open during the whole crowd below: one sends nothing, the other stops one line
    // short of a complete head.
    RawClient silent(port), halfway(port);
    ASSERT_TRUE(halfway.send("GET /js/app.js HTTP/1.1\r\n"));

    constexpr int clients = 32;
    // Sized beforehand so that each thread writes to its own element; nothing is reallocated and
    // no lock is needed.
    std::vector<std::string> answers(clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&, i] { answers[static_cast<std::size_t>(i)] = fetch(port, "GET /js/app.js\r\n\r\n"); });
    for (auto& thread : threads) thread.join();
    for (const auto& answer : answers) EXPECT_EQ(answer, ok("application/javascript; charset=utf-8", script));

    EXPECT_EQ(silent.readToEnd(50ms), std::nullopt);  // both still wait for their heads
    // The header line already ended in CR LF, so these two bytes complete the blank line.
    ASSERT_TRUE(halfway.send("\r\n"));
    EXPECT_EQ(halfway.readToEnd(), ok("application/javascript; charset=utf-8", script));
}

TEST_F(OriginServing, DeliversALargeFileToAReaderThatLagsBehind)
{
    std::string video(32 * 1024 * 1024, '\0');
    // The bytes go 0, 7, 14 up to 252 and then wrap to 3, so neighbouring bytes differ and a
    // shifted or damaged stretch is visible.
    for (std::size_t i = 0; i < video.size(); ++i) video[i] = static_cast<char>(i * 7);
    folder.write("www/intro.mp4", video);
    auto restarted = std::make_shared<LocalOriginServer>(folder / "www");  // the table now holds the file
    // The new server is already built but not yet listening; the old one has to give up the port
    // before start().
    server.reset();
    bool listening = false;
    restarted->onReady = [&] { listening = true; };
    restarted->start();
    ASSERT_TRUE(dispatch::runMainUntil([&] { return listening; }, 5s));

    RawClient client(port);
    ASSERT_TRUE(client.send("GET /intro.mp4 HTTP/1.1\r\n\r\n"));
    std::this_thread::sleep_for(100ms);  // the socket fills and the server must wait to write on
    EXPECT_EQ(client.readToEnd(), ok("video/mp4", video));
}

TEST_F(OriginServing, ReleasingTheServerClosesItsConnectionsAndThePort)
{
    // Leaves a connection open in the middle of its head, which is the state the release has to
    // clean up.
    RawClient waiting(port);
    ASSERT_TRUE(waiting.send("GET /"));
    server.reset();
    EXPECT_EQ(waiting.readToEnd(), "");

    auto second = std::make_shared<LocalOriginServer>(folder / "www");
    bool listening = false;
    second->onReady = [&] { listening = true; };
    // Listening again on the same port shows that the release really freed it, with no waiting
    // time in between.
    second->start();
    EXPECT_TRUE(dispatch::runMainUntil([&] { return listening; }, 5s));
}

TEST_F(OriginServing, APeerThatDoesNotFinishItsHeadInTimeIsDropped)
{
    std::string video(8 * 1024 * 1024, 'v');
    folder.write("www/intro.mp4", video);
    // Comes after the file is written, so that the new table holds intro.mp4.
    restartWith({.headDeadline = 1s});
    RawClient silent(port), trickling(port), slowReader(port);
    ASSERT_TRUE(silent.send("G"));
    ASSERT_TRUE(slowReader.send("GET /intro.mp4 HTTP/1.1\r\n\r\n"));
    // Each byte comes soon after the last, so a limit on the pause between bytes would never
    // strike. The second is over after about 17 bytes, well before the blank line, so the deadline
    // must cover the head as a whole.
    std::thread trickle([&] {
        for (char c : std::string_view("GET /index.html HTTP/1.1\r\n\r\n")) {
            // Sending may fail once the server has closed the connection; that is the expected
            // outcome and simply ends the thread.
            if (!trickling.send(std::string_view(&c, 1))) return;
            std::this_thread::sleep_for(60ms);  // 30 bytes: well past the deadline
        }
    });
    EXPECT_EQ(silent.readToEnd(), "");
    // The thread uses the same client, so it must be finished before the client is read here.
    trickle.join();
    EXPECT_EQ(trickling.readToEnd(), "") << "a head sent too slowly";
    std::this_thread::sleep_for(1200ms);  // the answer takes longer than the head's deadline: no matter
    // Compared with == inside EXPECT_TRUE so that a mismatch does not print megabytes of data.
    EXPECT_TRUE(slowReader.readToEnd() == ok("video/mp4", video)) << "the whole file";
}

TEST_F(OriginServing, ManyIdlePeersCannotCrowdOutThePage)
{
    constexpr std::size_t cap = 16, crowd = 200;
    // With a deadline of an hour, time cannot be what closes the idle peers; only the cap can.
    restartWith({.maxConnections = cap, .headDeadline = std::chrono::hours(1)});
    std::vector<std::unique_ptr<RawClient>> idle;
    for (std::size_t i = 0; i < crowd; ++i) {
        idle.push_back(std::make_unique<RawClient>(port));
        ASSERT_TRUE(idle.back()->send("G"));
    }
    EXPECT_EQ(fetch(port, "GET /index.html HTTP/1.1\r\n\r\n"), ok("text/html; charset=utf-8", indexPage));
    // The oldest idle ones made room: no more than the cap are held open.
    auto stillOpen = [&] {
        // No value after 50 ms means the connection is still open; a dropped one yields an empty
        // string. With 16 left open, one count takes about 0.8 s.
        return std::ranges::count_if(idle, [](const auto& client) { return !client->readToEnd(50ms).has_value(); });
    };
    // Counted repeatedly, because the closes may reach the clients some time after the page was
    // served.
    EXPECT_TRUE(dispatch::runMainUntil([&] { return stillOpen() <= static_cast<std::ptrdiff_t>(cap); }, 10s)) << stillOpen();
}

TEST(OriginListening, ThePageIsServedWhenDescriptorsRunShort)
{
    // In a child whose descriptor limit is far below what the crowd opens,
    // first with every descriptor taken by something else for a while.
    test::TempDir folder;
    folder.write("www/index.html", indexPage);
    // One pipe for each direction: the child reports that it is ready, and the parent tells it
    // when to go on and when to end.
    int toChild[2], fromChild[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(fromChild), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // Each side closes the pipe ends it does not use. The child's last read ends only when no
    // write end of toChild is left open, its own copy included.
    if (child == 0) {
        ::close(toChild[1]);
        ::close(fromChild[0]);
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        // dup() returns the lowest free number. If that is 7, the limit becomes 47 and the child
        // can use 7 to 46, with 7 already taken by this call.
        limit.rlim_cur = static_cast<rlim_t>(::dup(0) + 40);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        auto server = std::make_shared<LocalOriginServer>(folder / "www", LocalOriginLimits{.headDeadline = std::chrono::hours(1)});
        // Started before the descriptors are used up, since listening needs some of its own.
        server->start();
        std::vector<int> hogs;
        // Duplicates until the limit refuses another one, so the server has none left for
        // accepting a connection.
        for (int fd; (fd = ::dup(0)) >= 0;) hogs.push_back(fd);
        char go;
        [[maybe_unused]] auto written = ::write(fromChild[1], "r", 1);
        [[maybe_unused]] auto got = ::read(toChild[0], &go, 1);  // the crowd is in: give the descriptors back
        for (int fd : hogs) ::close(fd);
        // Returns 0 when the parent closes its end of the pipe.
        got = ::read(toChild[0], &go, 1);  // until the parent is done
        // Ends the child without running destructors: a normal return would remove the folder and
        // carry on with the remaining tests in a second process.
        _exit(0);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    char ready = 0;
    // Waits for the child's "r". If the child dies early, the read returns 0 and the test fails
    // here instead of hanging.
    ASSERT_EQ(::read(fromChild[0], &ready, 1), 1);

    std::vector<std::unique_ptr<RawClient>> crowd;
    // Far more peers than the child has descriptors for. The kernel can complete a connection
    // before the server accepts it, so they queue up while nothing can be accepted.
    for (int i = 0; i < 300; ++i) {
        crowd.push_back(std::make_unique<RawClient>(port));
        crowd.back()->send("G");
    }
    RawClient page(port);
    ASSERT_TRUE(page.send("GET /index.html HTTP/1.1\r\n\r\n"));
    ASSERT_EQ(::write(toChild[1], "g", 1), 1);
    // The page's request stands behind the crowd. The idle peers cannot all be held within 40
    // descriptors and no deadline closes them in time, so the server has to drop some to get this
    // far.
    EXPECT_EQ(page.readToEnd(), ok("text/html; charset=utf-8", indexPage));

    ::close(toChild[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Also rules out that the child was ended by a signal, such as a crash.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(OriginListening, ReportsThatThePortIsTakenOnTheMainQueue)
{
    dispatch::adoptMainThread();
    std::vector<std::string> hosts = {"127.0.0.1"};
    if (hasIpv6Loopback()) hosts.push_back("::1");
    // Takes one address per round, so a single occupied address, IPv4 or IPv6, must be enough for
    // the server to report failure. The blocker frees the port at the end of each round.
    for (const auto& host : hosts) {
        test::PortBlocker blocker(LocalOriginServer::port, host);
        ASSERT_TRUE(blocker.holding()) << host;
        test::TempDir www;
        auto server = std::make_shared<LocalOriginServer>(www.path());
        std::optional<std::string> failure;
        bool onMain = false, ready = false, portTaken = false;
        server->onReady = [&] { ready = true; };
        server->onFailure = [&](const LocalOriginServer::Failure& failed) {
            onMain = dispatch::isMainThread();
            failure = failed.message;
            portTaken = failed.portTaken;
        };
        server->start();
        EXPECT_FALSE(failure) << "the failure arrives later, from the queue";
        ASSERT_TRUE(dispatch::runMainUntil([&] { return failure.has_value(); }, 5s)) << host;
        // The part after the colon is the system's text for EADDRINUSE, so the cause has to reach
        // the message.
        EXPECT_EQ(*failure, "本地源无法监听 8443：Address already in use") << host;
        EXPECT_TRUE(portTaken) << host;
        EXPECT_TRUE(onMain) << host;
        // Failure and readiness exclude each other, even when the other loopback address was free.
        EXPECT_FALSE(ready) << host;
    }
}

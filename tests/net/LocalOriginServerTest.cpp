// The server's pure functions; serving itself is covered in LocalOriginServingTest.
#include "net/LocalOriginServer.h"

#include <gtest/gtest.h>

using namespace pellora;

// Checks the server's fixed addresses and runs its static functions over tables of input and
// expected result, with no server started and no socket opened. A failing row prints its input, so
// it can be found in the table.
TEST(LocalOriginServerTest, OriginNamesLocalhostAndThePort)
{
    EXPECT_EQ(LocalOriginServer::origin, "http://localhost:8443");
    EXPECT_EQ(LocalOriginServer::startURL, "http://localhost:8443/index.html");
}

TEST(LocalOriginServerTest, HeaderEndIsTheFirstBlankLine)
{
    struct Case {
        std::string_view bytes;
        std::optional<std::size_t> end;
    };
    // The result is the offset where CR LF CR LF begins: "GET / HTTP/1.1" is 14 bytes long, and
    // "\r\nHost: x" adds 9 to make 23. In "a\r\r\n\r\n" the first CR still belongs to the line,
    // hence 2.
    const Case cases[] = {
        {"", std::nullopt},
        {"\r\n\r", std::nullopt},
        {"\r\n\r\n", 0},
        {"GET / HTTP/1.1\r\n\r\n", 14},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\nbody\r\n\r\n", 23},
        {"GET / HTTP/1.1\n\n", std::nullopt},
        {"GET / HTTP/1.1\r\n\n\r\n", std::nullopt},
        {"a\r\r\n\r\n", 2},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(row.bytes)));
        EXPECT_EQ(LocalOriginServer::headerEnd(row.bytes), row.end);
    }
}

TEST(LocalOriginServerTest, NormalizeDropsLeadingSlashesAndDefaultsToTheStartPage)
{
    // Only leading slashes go; inner and trailing ones stay. ".." passes through unchanged, so
    // refusing it is not this function's job.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/", "index.html"},
        {"//", "index.html"},
        {"", "index.html"},
        {"/index.html", "index.html"},
        {"///js/app.js", "js/app.js"},
        {"/js/", "js/"},
        {"/a//b", "a//b"},
        {"/../x", "../x"},
    };
    for (const auto& [path, key] : cases) EXPECT_EQ(LocalOriginServer::normalize(path), key) << path;
}

TEST(LocalOriginServerTest, OnlyLoopbackPeersAreServed)
{
    const std::pair<std::string_view, bool> cases[] = {
        {"127.0.0.1", true},
        {"127.5.5.5", true},
        {"127.", true},
        {"::1", true},
        {"::ffff:127.0.0.1", true},
        {"localhost", true},
        {"LOCALHOST", true},
        {"LocalHost", true},
        {"127", false},
        {"1270.0.0.1", false},
        {"128.0.0.1", false},
        {"10.0.0.1", false},
        {"0.0.0.0", false},
        {"::ffff:10.0.0.1", false},
        {"::ffff:127.0.0.2", false},
        {"::2", false},
        {"localhost.example.com", false},
        {"", false},
    };
    for (const auto& [host, allowed] : cases)
        EXPECT_EQ(LocalOriginServer::isLoopback(Endpoint{std::string(host), 50000}), allowed) << host;
    // A peer without a known address counts as foreign.
    EXPECT_FALSE(LocalOriginServer::isLoopback(std::nullopt));
}

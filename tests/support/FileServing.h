#pragma once
// Answers a test server's request the way a file host does: the body with an
// ETag, and the rest of it (206) for a Range request whose If-Range still
// matches, or 416 naming the size when nothing is left after the range's
// start. Scripted faults: ignore Range, drop the connection part-way, go
// slowly, or answer with another status.
//
//   TestHttpServer host([&](auto& ex) { serveFile(ex, body, {.dropAfter = 1000}); });

#include "support/TestHttpServer.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pellora::test {

struct FileServing {
    std::string etag = "\"v1\"";     // empty: no validator at all
    bool honourRange = true;         // false: always the whole body with 200
    std::optional<std::size_t> dropAfter{};  // close after this many body bytes of this answer
    // The body in chunks, without a length; with `dropAfter` the connection
    // closes before the last chunk, so even a drop after every byte is a drop.
    bool chunked = false;
    // No more than this many body bytes until `release` answers true (or the
    // server stops): the test lets the rest go once it has seen what it waits for.
    std::optional<std::size_t> holdAfter{};
    std::function<bool()> release{};
    std::size_t chunk = 64 * 1024;   // bytes per write
    std::chrono::milliseconds pause{0};  // between writes
    int status = 200;                // anything else: that status with a short body
};

void serveFile(TestHttpServer::Exchange& exchange, std::string_view body, const FileServing& how = {});

// The first byte a request asks for with "Range: bytes=N-"; none without one.
std::optional<std::size_t> rangeStart(const RecordedRequest& request);

}  // namespace pellora::test

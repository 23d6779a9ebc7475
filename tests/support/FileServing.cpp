/*
 * Plays a file host for one request at a time, with no state kept between calls. The scripted
 * status is checked first, then rangeStart and If-Range decide between 416, 206 and a full 200.
 * The head goes out before a write loop that sends the chosen part piece by piece, applying the
 * hold, the pause and the early stop.
 */
#include "support/FileServing.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace pellora::test {

std::optional<std::size_t> rangeStart(const RecordedRequest& request)
{
    // Takes only the open-ended form: "bytes=100-" gives 100, while "bytes=0-99", "bytes=-" and
    // "bytes=1x-" give none, so the caller sends the whole body.
    std::string range = request.header("Range");
    if (!range.starts_with("bytes=") || !range.ends_with("-")) return std::nullopt;
    std::size_t first = 0;
    auto [end, error] = std::from_chars(range.data() + 6, range.data() + range.size() - 1, first);
    if (error != std::errc{} || end != range.data() + range.size() - 1) return std::nullopt;
    return first;
}

void serveFile(TestHttpServer::Exchange& exchange, std::string_view body, const FileServing& how)
{
    if (how.status != 200) {
        exchange.respond(how.status, "no such file");
        return;
    }
    Headers headers{{"Accept-Ranges", "bytes"}};
    if (!how.etag.empty()) headers.emplace_back("ETag", how.etag);
    auto first = rangeStart(exchange.request());
    std::string ifRange = exchange.request().header("If-Range");
    // Without If-Range the range applies as it stands; a different tag means the client holds
    // another file's bytes and gets the whole body.
    const bool sameFile = ifRange.empty() || ifRange == how.etag;
    if (how.honourRange && first && *first >= body.size() && sameFile) {
        exchange.respond(416, "", {{"Content-Range", "bytes */" + std::to_string(body.size())}});
        return;
    }
    bool partial = how.honourRange && first && *first < body.size() && sameFile;
    std::string_view part = body;
    if (partial) {
        part = body.substr(*first);
        // The last position is inclusive: "bytes=4-" on 10 bytes gives "bytes 4-9/10". The size is
        // at least 1 here, so the subtraction can't wrap.
        headers.emplace_back("Content-Range", "bytes " + std::to_string(*first) + "-" + std::to_string(body.size() - 1)
                                                  + "/" + std::to_string(body.size()));
    }
    headers.emplace_back(how.chunked ? "Transfer-Encoding" : "Content-Length",
                         how.chunked ? "chunked" : std::to_string(part.size()));
    exchange.head(partial ? 206 : 200, headers);
    // Counts from the start of this part, not of the file. The length already announced stays that
    // of the full part, so the client can tell that bytes are lacking.
    std::size_t limit = std::min(part.size(), how.dropAfter.value_or(part.size()));
    for (std::size_t sent = 0; sent < limit;) {
        if (how.holdAfter && sent >= *how.holdAfter)
            while (!how.release() && exchange.pause(std::chrono::milliseconds(10))) {
            }
        std::size_t n = std::min(how.chunk, limit - sent);
        // Ends a write exactly at the hold point: with a hold at 100 and 64 KiB writes, the first
        // write is 100 bytes and the wait comes before the next.
        if (how.holdAfter && sent < *how.holdAfter) n = std::min(n, *how.holdAfter - sent);
        char chunkHead[32];
        std::snprintf(chunkHead, sizeof chunkHead, "%zx\r\n", n);
        if (how.chunked && !exchange.send(chunkHead)) return;
        if (!exchange.send(part.substr(sent, n))) return;
        if (how.chunked && !exchange.send("\r\n")) return;
        sent += n;
        if (how.pause.count() > 0) exchange.pause(how.pause);
    }
    if (how.chunked && !how.dropAfter) exchange.send("0\r\n\r\n");
}

}  // namespace pellora::test

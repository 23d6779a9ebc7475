/*
 * Checks the media type and charset that Mime derives from a path, using one table of paths and
 * expected answers. A single test walks the table and asks both questions of each row, so a new
 * case needs only a new row. Rows cover known suffixes, mixed case, and names that merely resemble
 * a suffix.
 */
#include "support/Mime.h"

#include <gtest/gtest.h>

using namespace pellora;

namespace {

struct TypeCase {
    std::string_view path;
    std::string_view type;
    // nullopt expects no charset at all, as for images, fonts, audio and video; it is not the same
    // as an empty string.
    std::optional<std::string_view> charset;
};

constexpr std::string_view utf8 = "utf-8";

// Unknown suffixes expect the plain text fallback with utf-8: "archive.tar.gz" is judged by ".gz",
// and the dot in "folder.png/readme" belongs to a folder, not to the file name.
const TypeCase typeCases[] = {
    {"index.html", "text/html", utf8},
    {"old/page.htm", "text/html", utf8},
    {"js/app.js", "application/javascript", utf8},
    {"module.mjs", "application/javascript", utf8},
    {"style.css", "text/css", utf8},
    {"data.json", "application/json", utf8},
    {"logo.svg", "image/svg+xml", utf8},
    {"poster.png", "image/png", std::nullopt},
    {"photo.jpg", "image/jpeg", std::nullopt},
    {"photo.jpeg", "image/jpeg", std::nullopt},
    {"photo.webp", "image/webp", std::nullopt},
    {"spinner.gif", "image/gif", std::nullopt},
    {"favicon.ico", "image/x-icon", std::nullopt},
    {"font.woff2", "font/woff2", std::nullopt},
    {"font.woff", "font/woff", std::nullopt},
    {"font.ttf", "font/ttf", std::nullopt},
    {"font.otf", "font/otf", std::nullopt},
    {"ding.mp3", "audio/mpeg", std::nullopt},
    {"voice.m4a", "audio/mp4", std::nullopt},
    {"intro.mp4", "video/mp4", std::nullopt},
    {"notes.txt", "text/plain", utf8},
    {"README.md", "text/plain", utf8},
    // Case is ignored.
    {"IMG.PNG", "image/png", std::nullopt},
    {"Index.HTML", "text/html", utf8},
    {"Font.WOFF2", "font/woff2", std::nullopt},
    // Only a whole suffix, dot included, counts.
    {"html", "text/plain", utf8},
    {"png", "text/plain", utf8},
    {"images/xpng", "text/plain", utf8},
    {"archive.tar.gz", "text/plain", utf8},
    {"script.js.map", "text/plain", utf8},
    {"folder.png/readme", "text/plain", utf8},
    {"", "text/plain", utf8},
};

}  // namespace

TEST(MimeTest, TypeAndCharsetFollowTheSuffix)
{
    for (const auto& row : typeCases) {
        // Names the path in a failure, since the expectations share the same lines for every row
        // and the loop goes on after a mismatch.
        SCOPED_TRACE(row.path);
        EXPECT_EQ(Mime::of(row.path), row.type);
        EXPECT_EQ(Mime::charset(row.path), row.charset);
    }
}

/*
 * Checks the log appender on real files in temporary folders: the form of a line, the size limit,
 * places that cannot be written, and several threads writing at once. The single-threaded tests
 * compare exact bytes after the 14-character stamp. The concurrent ones pair writeConcurrently,
 * which derives each line's padding length from its thread and index, with expectWholeLines, which
 * recomputes that length to notice torn, lost or doubled lines.
 */
#include "support/DiagnosticLog.h"

#include "support/NormalUser.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace dlog = pellora::diagnostic_log;
using pellora::test::readFile;
using pellora::test::TempDir;

namespace {

// Local time in 14 characters, the same form the log lines must carry, so the two can be compared
// as text.
std::string stampNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%m-%d %H:%M:%S", &local);
    return text;
}

// Whether `line` begins with the stamp "MM-DD HH:MM:SS" and two spaces; the
// text after it is then line.substr(kStampWidth).
constexpr std::size_t kStampWidth = 16;
bool startsWithStamp(std::string_view line)
{
    constexpr std::string_view shape = "00-00 00:00:00  ";  // 0 stands for any digit
    // Keeps the indexing below in range; a longer line is fine, as only its first 16 characters
    // are looked at.
    if (line.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        // isdigit is undefined for negative values, which bytes of UTF-8 text can be where char is
        // signed.
        const bool fits = shape[i] == '0' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
        if (!fits) return false;
    }
    return true;
}

// A final line feed adds no empty element: "a\nb\n" gives two lines.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

}  // namespace

TEST(DiagnosticLog, LineIsStampTwoSpacesTextAndLineFeed)
{
    TempDir dir;
    const fs::path file = dir / "stt_log.txt";
    const std::string before = stampNow();
    dlog::append(file, "hello world");
    const std::string after = stampNow();

    const std::string content = readFile(file);
    EXPECT_TRUE(startsWithStamp(content)) << content;
    EXPECT_EQ(content.substr(kStampWidth), "hello world\n");
    const std::string stamp = content.substr(0, 14);
    // The clock may tick during the append, so the stamp may match the time taken before it or the
    // one taken after it.
    EXPECT_TRUE(stamp == before || stamp == after) << stamp;
}

TEST(DiagnosticLog, LinesAreAppendedInOrder)
{
    TempDir dir;
    const fs::path file = dir / "log.txt";
    dlog::append(file, "one");
    dlog::append(file, "two");
    const auto all = lines(readFile(file));
    // Stops the test here on a wrong count, since the lines below index both elements.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].substr(14), "  one");
    EXPECT_EQ(all[1].substr(14), "  two");
}

TEST(DiagnosticLog, EmptyTextGivesStampAndTwoSpaces)
{
    TempDir dir;
    dlog::append(dir / "log.txt", "");
    const std::string content = readFile(dir / "log.txt");
    // 14 for the stamp, then two spaces and the line feed.
    ASSERT_EQ(content.size(), 14u + 3u);
    EXPECT_EQ(content.substr(14), "  \n");
}

TEST(DiagnosticLog, TextIsWrittenUnchangedAsUtf8)
{
    TempDir dir;
    // The line break inside the text is neither escaped nor given a stamp of its own, so this one
    // entry covers two lines of the file.
    const std::string text = "识别完成 → \"ok\"\nsecond line\t\\";
    dlog::append(dir / "log.txt", text);
    EXPECT_EQ(readFile(dir / "log.txt").substr(14), "  " + text + "\n");
}

TEST(DiagnosticLog, FileOfExactlyTheLimitStays)
{
    TempDir dir;
    const std::string filler(dlog::kSizeLimit, 'a');
    const fs::path file = dir.write("log.txt", filler);
    dlog::append(file, "next");
    const std::string content = readFile(file);
    // The size is judged before writing, so the file may end above the limit: here by 14 + 2 + 4 +
    // 1 = 21 bytes.
    ASSERT_EQ(content.size(), dlog::kSizeLimit + 14 + 2 + 4 + 1);
    EXPECT_EQ(content.substr(0, filler.size()), filler);
    EXPECT_EQ(content.substr(filler.size() + 14), "  next\n");
}

TEST(DiagnosticLog, FileOneByteOverTheLimitIsDeletedFirst)
{
    TempDir dir;
    const fs::path file = dir.write("log.txt", std::string(dlog::kSizeLimit + 1, 'a'));
    dlog::append(file, "fresh");
    const std::string content = readFile(file);
    // One byte more than in the test above and the old content goes completely: only the new
    // line's 22 bytes remain.
    ASSERT_EQ(content.size(), 14u + 2 + 5 + 1);
    EXPECT_EQ(content.substr(14), "  fresh\n");
}

TEST(DiagnosticLog, MissingFoldersAreCreated)
{
    TempDir dir;
    const fs::path file = dir / "a" / "b" / "Pellora" / "stt_log.txt";
    dlog::append(file, "first");
    EXPECT_EQ(lines(readFile(file)).size(), 1u);
}

TEST(DiagnosticLog, UnwritablePlacesAreIgnored)
{
    TempDir dir;
    dir.write("plain-file", "x");
    // The folder is a regular file: neither the folder nor the log can be made.
    EXPECT_NO_THROW(dlog::append(dir / "plain-file" / "stt_log.txt", "lost"));
    // The failed append must also leave the file standing in the folder's place untouched.
    EXPECT_EQ(readFile(dir / "plain-file"), "x");
    // The log's name is taken by a folder.
    fs::create_directory(dir / "stt_log.txt");
    EXPECT_NO_THROW(dlog::append(dir / "stt_log.txt", "lost"));
    EXPECT_TRUE(fs::is_directory(dir / "stt_log.txt"));
}

TEST(DiagnosticLog, ReadOnlyFolderIsIgnored)
{
    if (pellora::test::rerunAsNormalUser()) return;  // the folder's mode does not bind root
    TempDir dir;
    fs::create_directory(dir / "locked");
    ::chmod((dir / "locked").c_str(), 0500);
    EXPECT_NO_THROW(dlog::append(dir / "locked" / "log.txt", "lost"));
    EXPECT_FALSE(fs::exists(dir / "locked" / "log.txt"));
    ::chmod((dir / "locked").c_str(), 0700);
}

namespace {

// Writers on several threads; every line must arrive whole, once.
void expectWholeLines(const fs::path& file, int threads, int perThread)
{
    const auto all = lines(readFile(file));
    // With the count right and each thread and index pair seen once, no line can have been lost in
    // favour of a doubled one.
    ASSERT_EQ(all.size(), static_cast<std::size_t>(threads * perThread));
    std::set<std::pair<int, int>> seen;
    for (const auto& line : all) {
        // The stamp, then "t<thread> i<index> ", a run of x and "|".
        ASSERT_TRUE(startsWithStamp(line)) << line.substr(0, 80);
        const std::string text = line.substr(kStampWidth);
        int t = -1, i = -1, head = 0;
        // %n stores how many characters were consumed and is not counted in the result, hence 2.
        // For "t2 i5 xxx|" `head` is 6, where the padding starts.
        ASSERT_EQ(std::sscanf(text.c_str(), "t%d i%d %n", &t, &i, &head), 2) << line.substr(0, 80);
        const std::string_view padding = std::string_view(text).substr(static_cast<std::size_t>(head));
        ASSERT_TRUE(padding.ends_with('|')) << line.substr(0, 80);
        // The first character other than x must be the closing bar, so a piece of another line
        // inside the padding fails. With no padding both sides are 0.
        EXPECT_EQ(padding.find_first_not_of('x'), padding.size() - 1) << line.substr(0, 80);
        // The writer's formula again: thread 2, index 5 gives 262 + 85 = 347 x's, and thread 7,
        // index 119 gives 2940 % 700 = 140.
        EXPECT_EQ(padding.size() - 1, static_cast<std::size_t>((t * 131 + i * 17) % 700));
        EXPECT_TRUE(seen.emplace(t, i).second);
    }
}

void writeConcurrently(const fs::path& file, int threads, int perThread)
{
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // `t` is copied because the loop goes on changing it; `file` may be a reference because
        // all workers are joined before the function returns.
        workers.emplace_back([&file, t, perThread] {
            for (int i = 0; i < perThread; ++i) {
                // Lengths run from 0 to 699, so lines of different threads differ in size and a
                // mixed-up one shows.
                const std::string padding(static_cast<std::size_t>((t * 131 + i * 17) % 700), 'x');
                dlog::append(file, "t" + std::to_string(t) + " i" + std::to_string(i) + " " + padding + "|");
            }
        });
    }
    for (auto& worker : workers) worker.join();
}

}  // namespace

TEST(DiagnosticLog, ConcurrentWritersNeverInterleaveWithinALine)
{
    TempDir dir;
    const fs::path file = dir / "log.txt";
    writeConcurrently(file, 8, 120);  // about 370 kB, below the limit
    expectWholeLines(file, 8, 120);
}

TEST(DiagnosticLog, ConcurrentWritersAtTheLimitLoseNoLine)
{
    TempDir dir;
    // Starting one byte over the limit makes the deletion fall among the racing first appends. A
    // thread that deleted the file after another had written would leave fewer than 8 * 60 = 480
    // lines.
    const fs::path file = dir.write("log.txt", std::string(dlog::kSizeLimit + 1, 'a'));
    writeConcurrently(file, 8, 60);
    // Exactly one deletion happened: the file holds every line and no filler.
    expectWholeLines(file, 8, 60);
}

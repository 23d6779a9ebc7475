// Unpacking real zip archives: what lands in the folder, what is refused, and
// that nothing is ever written outside it.

#include "platform/Archive.h"

#include "support/SmallVolume.h"
#include "support/TempDir.h"
#include "support/ZipBuilder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

namespace pellora::test {
namespace {

namespace fs = std::filesystem;
using Kind = ZipEntry::Kind;

// Every path below `folder`, relative, with a trailing "/" for folders and "@" for links.
std::vector<std::string> listing(const fs::path& folder)
{
    std::vector<std::string> found;
    // The walk doesn't follow links to folders by default, so a link shows up as one entry and
    // nothing behind it is listed.
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        std::string name = fs::relative(it->path(), folder).string();
        // The link test comes first because is_directory() follows links: a link to a folder would
        // otherwise be listed as "name/" and pass for a real folder.
        if (it->is_symlink()) name += "@";
        else if (it->is_directory()) name += "/";
        found.push_back(name);
    }
    // Directory order is unspecified. Sorting lets the tests compare with a literal list, which
    // must itself be in byte order.
    std::sort(found.begin(), found.end());
    return found;
}

// Gives each test its own temporary folder, with the staging folder to unpack into and the path
// where the test writes its archive.
class ArchiveTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(staging); }

    // Declared before the two paths, which are built from it: members are initialised in the order
    // of declaration.
    TempDir dir;
    // The extra level "root" catches escapes. An entry "../escaped.txt" would land in
    // root/escaped.txt, still inside the temporary folder, where a listing of root shows it.
    const fs::path staging = dir / "root/staging";
    const fs::path zip = dir / "pack.zip";
};

TEST_F(ArchiveTest, UnpacksFilesAndFolders)
{
    // "tts/kitten/" has no entry of its own, yet the listing below expects it: the folders above a
    // file must be made even when the archive doesn't name them.
    writeZip(zip, {{.name = "manifest.json", .data = "{}"},
                   {.name = "tts/", .kind = Kind::folder},
                   {.name = "tts/kitten/tokens.txt", .data = "a 1\n"},
                   {.name = "ggml-tiny.en.bin", .size = 100000}});
    auto result = archive::unpackZip(zip, staging);
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(listing(staging), (std::vector<std::string>{"ggml-tiny.en.bin", "manifest.json", "tts/", "tts/kitten/",
                                                          "tts/kitten/tokens.txt"}));
    EXPECT_EQ(readFile(staging / "tts/kitten/tokens.txt"), "a 1\n");
    EXPECT_EQ(fs::file_size(staging / "ggml-tiny.en.bin"), 100000u);
}

// Entries that would land outside the folder fail the whole unpacking, as an
// archive tool's exit status and message would; links are left out silently.
TEST_F(ArchiveTest, NothingLandsOutsideTheFolder)
{
    struct Case {
        const char* name;
        std::vector<ZipEntry> entries;
        // When set, this is the whole expected message, with the entry's name in front and the
        // newline at the end.
        std::optional<std::string> message;  // none: the unpacking succeeds
        std::vector<std::string> unpacked;
    } cases[] = {
        {"a parent-folder entry", {{.name = "ok.txt", .data = "1"}, {.name = "../escaped.txt", .data = "x"}},
         "../escaped.txt: Path contains '..'\n", {"ok.txt"}},
        {"a parent folder in the middle", {{.name = "tts/../../escaped.txt", .data = "x"}},
         "tts/../../escaped.txt: Path contains '..'\n", {}},
        {"an absolute path", {{.name = (dir / "root/escaped.txt").string(), .data = "x"}},
         (dir / "root/escaped.txt").string() + ": Path is absolute\n", {}},
        {"a link out and a file through it",
         {{.name = "out", .data = (dir / "root").string(), .kind = Kind::symlink},
          {.name = "out/escaped.txt", .data = "x"}},
         std::nullopt, {"out/", "out/escaped.txt"}},
        {"a link to a file", {{.name = "passwd", .data = "/etc/passwd", .kind = Kind::symlink}}, std::nullopt, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty folder. Without this the ok.txt that the first case
        // leaves behind would show in the listing of the second.
        fs::remove_all(staging);
        fs::create_directories(staging);
        writeZip(zip, c.entries);
        auto result = archive::unpackZip(zip, staging);
        if (c.message) {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().code, 1);
            EXPECT_EQ(result.error().message, *c.message);
        } else {
            EXPECT_TRUE(result.ok()) << result.error().message;
        }
        // Checked for refused archives too: entries before the bad one stay on disk, as ok.txt
        // does. In the link case "out/" is a real folder made for the file, not the link, which
        // would be listed as "out@".
        EXPECT_EQ(listing(staging), c.unpacked);
        std::vector<std::string> beside;
        // Entries of root are relative, so "staging/" and "staging/ok.txt" are skipped, while an
        // "escaped.txt" next to them would be kept and fail the check.
        for (const auto& entry : listing(dir / "root"))
            if (!entry.starts_with("staging/")) beside.push_back(entry);
        EXPECT_EQ(beside, std::vector<std::string>{}) << "nothing beside the folder";
    }
}

TEST_F(ArchiveTest, ALinkAlreadyInTheFolderIsNeverWrittenThrough)
{
    fs::create_directories(dir / "outside");
    // The archive itself is harmless here: only this link, there before the unpacking, could carry
    // tts/model.onnx to outside/model.onnx.
    fs::create_directory_symlink(dir / "outside", staging / "tts");
    writeZip(zip, {{.name = "tts/model.onnx", .data = "x"}});
    auto result = archive::unpackZip(zip, staging);
    EXPECT_FALSE(result.ok());
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
}

// What is unpacked is moved and removed afterwards: the owner may write it
// whatever modes the archive stores, and the rest of each mode is the archive's.
TEST_F(ArchiveTest, TheOwnerMayWriteWhatIsUnpackedFromAReadOnlyTree)
{
    // Folders come before their contents. A mode of 0555 put on "tts/" at once, without the
    // owner's write bit, would keep an ordinary user from creating anything in it.
    writeZip(zip, {{.name = "tts/", .kind = Kind::folder, .mode = 0555},
                   {.name = "tts/kitten/", .kind = Kind::folder, .mode = 0500},
                   {.name = "tts/kitten/voices.bin", .data = "v", .mode = 0444},
                   {.name = "tts/kitten/tokens.txt", .data = "t", .mode = 0400}});
    // The expected modes hold for this mask only: under 077, for example, 0555 would end as 0700
    // instead of 0755. The mask belongs to the whole process, so it is put back before the first
    // assertion can leave the test.
    const mode_t mask = ::umask(022);
    auto result = archive::unpackZip(zip, staging);
    ::umask(mask);
    ASSERT_TRUE(result.ok()) << result.error().message;
    // Each value is the stored mode with 0200 added: 0555 gives 0755, 0500 gives 0700, 0444 gives
    // 0644 and 0400 gives 0600.
    const std::pair<const char*, unsigned> expected[] = {
        {"tts", 0755}, {"tts/kitten", 0700}, {"tts/kitten/voices.bin", 0644}, {"tts/kitten/tokens.txt", 0600}};
    for (const auto& [name, mode] : expected) {
        const auto unpacked = static_cast<unsigned>(fs::status(staging / name).permissions());
        EXPECT_EQ(unpacked, mode) << name << ": " << std::oct << unpacked << " instead of " << mode;
    }
}

TEST_F(ArchiveTest, AFileThatIsNoZipFailsWithTheReadersMessage)
{
    dir.write("pack.zip", "this is not a zip archive");
    auto result = archive::unpackZip(zip, staging);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, 1);
    EXPECT_FALSE(result.error().message.empty());
    EXPECT_TRUE(result.error().message.ends_with("\n"));
    // A file that can't be opened takes another path than one that can't be read as a zip, but its
    // message must end in a newline just the same.
    auto missing = archive::unpackZip(dir / "missing.zip", staging);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().message.ends_with("\n"));
}

TEST_F(ArchiveTest, AddsUpTheSizesTheEntriesDeclare)
{
    struct Case {
        const char* name;
        std::vector<ZipEntry> entries;
        // The expected sum over all entries. In the mixed case the folder adds nothing and the
        // files add 3000 and 2, so 3002 bytes, while the count of 3 includes the folder.
        std::int64_t bytes;
        std::int64_t entryCount;
    } cases[] = {
        {"an empty archive", {}, 0, 0},
        {"files and folders",
         {{.name = "tts/", .kind = Kind::folder}, {.name = "tts/a.bin", .size = 3000}, {.name = "b.txt", .data = "xy"}},
         3002, 3},
        {"zeros count as what they unpack to", {{.name = "zeros.bin", .zeros = 5000000}}, 5000000, 1},
        {"links take no room", {{.name = "link", .data = "/etc/passwd", .kind = Kind::symlink}}, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeZip(zip, c.entries);
        auto declared = archive::declaredContents(zip);
        ASSERT_TRUE(declared.ok()) << declared.error().message;
        EXPECT_EQ(declared.value().bytes, c.bytes);
        EXPECT_EQ(declared.value().entries, c.entryCount);
    }
    dir.write("pack.zip", "no zip");
    EXPECT_FALSE(archive::declaredContents(zip).ok());
}

// A crafted zip64 directory may declare any size up to 2^64 - 1 per entry: the
// sum stops at the largest value instead of wrapping round to a small one.
TEST_F(ArchiveTest, DeclaredSizesAddUpToTheLargestValueAtMost)
{
    // The largest signed 64-bit value, 2^63 - 1, held unsigned so that it can stand among the
    // declared sizes.
    constexpr std::uint64_t kMax = INT64_MAX;
    struct Case {
        const char* name;
        // Wrapped to 64 bits, the three thirds would add up to just 2. The two sizes of
        // 0x7000000000000000 still fit an unsigned sum, but read as signed it would be negative.
        std::vector<std::uint64_t> sizes;
        std::int64_t bytes;
    } cases[] = {
        {"three thirds of 2^64 and 2 bytes", {0x5555555555555556, 0x5555555555555556, 0x5555555555555556}, INT64_MAX},
        {"two that pass 2^63 together", {0x7000000000000000, 0x7000000000000000}, INT64_MAX},
        {"the largest, then one byte", {kMax, 1}, INT64_MAX},
        {"the largest exactly", {kMax - 1, 1}, INT64_MAX},
        {"more than 4 GiB, well within", {std::uint64_t{5} << 30, std::uint64_t{3} << 30}, std::int64_t{8} << 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<DeclaredEntry> entries;
        // The size before the push numbers the entry, so the names are model-0.bin, model-1.bin
        // and so on, without duplicates.
        for (auto size : c.sizes) entries.push_back({"model-" + std::to_string(entries.size()) + ".bin", size});
        writeZipDeclaring(zip, entries);
        auto declared = archive::declaredContents(zip);
        ASSERT_TRUE(declared.ok()) << declared.error().message;
        EXPECT_EQ(declared.value().bytes, c.bytes);
        // Only the bytes stop at a largest value; the entries are still counted in full.
        EXPECT_EQ(declared.value().entries, static_cast<std::int64_t>(c.sizes.size()));
    }
}

// An entry that unpacks to far more than it takes in the archive stops once
// it has passed the floor, before it fills the disk.
TEST_F(ArchiveTest, AnEntryBeyondTheCompressionRatioStopsTheUnpacking)
{
    struct Case {
        const char* name;
        ZipEntry entry;
        // The small file of zeros passes although zeros compress very well, because it ends below
        // the floor. The 3 MiB file passes because it hardly shrinks.
        bool refused;
    } cases[] = {
        {"zeros", {.name = "bomb.bin", .zeros = 8 << 20}, true},
        {"a few zeros below the floor", {.name = "small.bin", .zeros = 500000}, false},
        {"data that does not compress", {.name = "model.bin", .size = 3 << 20}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(staging);
        fs::create_directories(staging);
        writeZip(zip, {c.entry});
        auto result = archive::unpackZip(zip, staging, {.maxRatio = 100});
        if (c.refused) {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().message, c.entry.name + ": Compression ratio is too high\n");
            // libarchive gives the file its declared length on closing; what it holds stays short.
            struct stat written {};
            ASSERT_EQ(::stat((staging / c.entry.name).c_str(), &written), 0);
            // st_blocks counts units of 512 bytes really allocated, so the test is for less than 4
            // MiB on disk out of 8 MiB of zeros. st_size would show the declared length and prove
            // nothing.
            EXPECT_LT(written.st_blocks * 512, 4 << 20) << "stopped early";
        } else {
            EXPECT_TRUE(result.ok()) << result.error().message;
        }
    }
}

TEST_F(ArchiveTest, ACancelledUnpackingStopsBeforeTheNextBlock)
{
    writeZip(zip, {{.name = "a.bin", .size = 300000}, {.name = "b.bin", .size = 300000}});
    auto cancellation = std::make_shared<Cancellation>();
    // Cancelled before the call, so the outcome doesn't depend on timing: not even a.bin may be
    // created.
    cancellation->cancel();
    auto result = archive::unpackZip(zip, staging, {.cancellation = cancellation});
    ASSERT_FALSE(result.ok());
    // A cancellation has its own code, which tells it from the 1 that refused or unreadable
    // archives give.
    EXPECT_EQ(result.error().code, ECANCELED);
    EXPECT_TRUE(fs::is_empty(staging));
}

// libarchive reports a failed write of file data as a warning only.
TEST(ArchiveOnAFullVolume, AFailedWriteFailsTheUnpacking)
{
    // The test has two roles. Where a small volume is at hand it does the real check and returns;
    // otherwise it has itself run on one, through the call at the end.
    if (auto volume = smallVolume()) {
        TempDir dir;
        // The archive lies in the ordinary temporary folder and takes no room on the volume.
        // small.txt fits, so the error has to name model.bin, the entry that failed.
        writeZip(dir / "pack.zip", {{.name = "small.txt", .data = "x"}, {.name = "model.bin", .size = 3 << 20}});
        fs::create_directories(*volume / "staging");
        auto result = archive::unpackZip(dir / "pack.zip", *volume / "staging");
        ASSERT_FALSE(result.ok()) << "a 3 MiB file on a 1 MiB volume";
        EXPECT_EQ(result.error().code, ENOSPC);
        EXPECT_TRUE(result.error().message.starts_with("model.bin: ")) << result.error().message;
        return;
    }
    TempDir dir;
    // The string names this very test, so the two must be renamed together.
    expectPassesOnSmallVolume("ArchiveOnAFullVolume.AFailedWriteFailsTheUnpacking", dir / "volume", 1 << 20);
}

}  // namespace
}  // namespace pellora::test

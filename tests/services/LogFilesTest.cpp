// SttEngine::appendSttLog and KittenTts::log write into the application-support
// folder, $XDG_DATA_HOME/Pellora; GLib reads the variable once, so this binary
// sets it before anything asks.
#include "services/KittenTts.h"
#include "services/SttEngine.h"

#include "platform/Paths.h"
#include "support/DiagnosticLog.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace fs = std::filesystem;
using pellora::KittenTts;
using pellora::SttEngine;
using pellora::test::readFile;

namespace {

// Gives the tests a data home of their own. gtest calls SetUp once, before the first test, so the
// variable is in place by the time a test asks for a path.
class DataHome : public ::testing::Environment {
public:
    void SetUp() override
    {
        dir = std::make_unique<pellora::test::TempDir>();
        ::setenv("XDG_DATA_HOME", (dir->path() / "data").c_str(), 1);
    }
    void TearDown() override { dir.reset(); }
    // Static so that folder() can reach it; null before SetUp and after TearDown.
    static inline std::unique_ptr<pellora::test::TempDir> dir;
};
const auto* const dataHome = ::testing::AddGlobalTestEnvironment(new DataHome);

fs::path folder()
{
    return DataHome::dir->path() / "data" / "Pellora";
}

}  // namespace

TEST(LogFiles, BothLogsLieInTheApplicationSupportFolder)
{
    // Asserted, not expected: were another folder in use, the test must stop before it writes a
    // log there.
    ASSERT_EQ(pellora::paths::appSupportDir(), folder());
    SttEngine::appendSttLog("stt line");
    KittenTts::log("tts line");
    // Skips the 14 characters ahead of the text. Comparing all the rest means the file holds this
    // one line, so neither log may exist beforehand.
    EXPECT_EQ(readFile(folder() / "stt_log.txt").substr(14), "  stt line\n");
    EXPECT_EQ(readFile(folder() / "tts_log.txt").substr(14), "  tts line\n");
}

TEST(LogFiles, TheTwoFilesGrowAndAreDeletedIndependently)
{
    fs::create_directories(folder());
    pellora::test::TempDir scratch;
    // One byte over the limit, so the next append has to start the file afresh.
    fs::copy_file(scratch.write("big", std::string(pellora::diagnostic_log::kSizeLimit + 1, 'a')),
                  folder() / "stt_log.txt", fs::copy_options::overwrite_existing);
    fs::remove(folder() / "tts_log.txt");
    KittenTts::log("tts");
    SttEngine::appendSttLog("stt");
    EXPECT_EQ(readFile(folder() / "stt_log.txt").substr(14), "  stt\n");
    EXPECT_EQ(readFile(folder() / "tts_log.txt").substr(14), "  tts\n");
}

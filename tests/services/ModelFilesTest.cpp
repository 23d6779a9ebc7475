// Where the model files are found and what counts as one, for recognition,
// the voice pack's installed test and the offline voice alike.

#include "services/ModelFiles.h"

#include "services/VoicePack.h"
#include "support/TempDir.h"
#include "support/TestModels.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace pellora::test {
namespace {

namespace fs = std::filesystem;
namespace mf = model_files;

// Each case of a table is named by its `name`.
struct CaseName {
    // gtest hands over its parameter info, whose `param` is the LookupCase. The names must be
    // unique within the suite and made of letters, digits and underscores.
    template <typename Info>
    std::string operator()(const Info& test) const
    {
        return test.param.name;
    }
};

// Makes `entry` in `folder`: "x/" a folder, "x->y" a link to y, "x=" an empty
// file, "x!" a model file cut short, anything else a small whole model file.
void make(const fs::path& folder, const std::string& entry)
{
    // The first mark that matches decides. Only this branch and the last one create missing parent
    // folders; the three between them need `folder` to exist already.
    if (entry.ends_with("/")) {
        fs::create_directories(folder / entry);
    } else if (auto arrow = entry.find("->"); arrow != std::string::npos) {
        // The target is stored as written, so it resolves against the link's own folder and need
        // not exist: "ggml-tiny.bin->gone.bin" leaves a link ggml-tiny.bin that leads nowhere.
        fs::create_symlink(entry.substr(arrow + 2), folder / entry.substr(0, arrow));
    } else if (entry.ends_with("=")) {
        // Opening the temporary stream creates the file, and the end of the statement closes it.
        std::ofstream(folder / entry.substr(0, entry.size() - 1));
    } else if (entry.ends_with("!")) {
        // The first 3000 bytes are intact, so the file is neither empty nor wrong at its start.
        // The whole container has to stay longer than that, or this would write an undamaged file.
        std::ofstream(folder / entry.substr(0, entry.size() - 1), std::ios::binary) << wholeModelContainer().substr(0, 3000);
    } else {
        fs::create_directories((folder / entry).parent_path());
        std::ofstream(folder / entry, std::ios::binary) << wholeModelContainer();
    }
}

// One arrangement of the two folders with the answers the lookups must give. Expected paths are
// relative to the test's root.
struct LookupCase {
    const char* name;
    std::vector<std::string> support, bundle;  // entries of the two folders
    const char* pref;
    const char* model;  // "support/<name>", "bundle/<name>" or "" for none
    // Can differ from `model`: model.gguf is found when preferred, but its extension does not
    // count without a preference, so this is false there.
    bool available;     // with no preferred name
    const char* vad;    // likewise
    // Defaults to none, so that rows without a damaged file can leave it out.
    const char* damaged = "";  // the first damaged model file passed over, with the preferred name
};

class ModelLookupTest : public ::testing::TestWithParam<LookupCase> {};

TEST_P(ModelLookupTest, FindsTheModelFiles)
{
    const auto& c = GetParam();
    TempDir root;
    fs::create_directories(root / "support");
    fs::create_directories(root / "bundle");
    for (const auto& entry : c.support) make(root / "support", entry);
    for (const auto& entry : c.bundle) make(root / "bundle", entry);
    // The order is the precedence, support ahead of bundle. `missing` is never created, so each
    // case also requires an absent folder to be passed over quietly.
    std::vector<fs::path> dirs = {root / "support", root / "bundle", root / "missing"};
    // Turns "" into nullopt and anything else into a path under the root, the form the lookups
    // answer in.
    auto expect = [&](const char* expected) -> std::optional<fs::path> {
        if (!*expected) return std::nullopt;
        return root / expected;
    };
    EXPECT_EQ(mf::recognitionModel(c.pref, dirs), expect(c.model));
    // Reported even when a whole model turns up later: in aDamagedPreferredFileGivesWay the model
    // is ggml-tiny.bin and this is mine.bin.
    EXPECT_EQ(mf::lookUpRecognitionModel(c.pref, dirs).damaged, expect(c.damaged));
    EXPECT_EQ(mf::recognitionModel("", dirs).has_value(), c.available);
    EXPECT_EQ(mf::voiceActivityModel(dirs), expect(c.vad));
    // The voice pack counts as installed exactly when recognition finds a model in its folder.
    EXPECT_EQ(VoicePack::isInstalled(root / "support"), mf::recognitionModel("", {root / "support"}).has_value());
}

// The rows fix the search order: the preferred name, then the known names, then another .bin file.
// A name is tried in both folders before the next name: with ggml-base.en.bin in support and
// ggml-small.en.bin in bundle, small.en is looked for in support, then found in bundle, and
// base.en never gets its turn. The folder order decides only between equal names, as in
// sameNameSupportFirst.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModelLookupTest,
    ::testing::Values(
        LookupCase{"nothing", {}, {}, "", "", false, ""},
        LookupCase{"preferredInTheBundleOnly", {"ggml-tiny.bin"}, {"mine.bin"}, "mine.bin", "bundle/mine.bin", true, ""},
        LookupCase{"preferredNowhere", {"ggml-tiny.bin"}, {}, "gone.bin", "support/ggml-tiny.bin", true, ""},
        LookupCase{"anEarlierNameBeatsAnEarlierFolder", {"ggml-base.en.bin"}, {"ggml-small.en.bin"}, "",
                   "bundle/ggml-small.en.bin", true, ""},
        LookupCase{"fixedNamesInOrder", {"ggml-tiny.bin", "ggml-base.en.bin", "other.bin"}, {}, "",
                   "support/ggml-base.en.bin", true, ""},
        LookupCase{"sameNameSupportFirst", {"ggml-tiny.en.bin"}, {"ggml-tiny.en.bin"}, "", "support/ggml-tiny.en.bin",
                   true, ""},
        LookupCase{"anyBinUpperCase", {}, {"Model.BIN"}, "", "bundle/Model.BIN", true, ""},
        LookupCase{"onlyAVoiceActivityModel", {"GGML-Silero-v5.BIN"}, {}, "", "", false, "support/GGML-Silero-v5.BIN"},
        LookupCase{"voiceActivityModelIsSkipped", {"ggml-silero.bin", "x.txt"}, {"custom.bin"}, "", "bundle/custom.bin",
                   true, "support/ggml-silero.bin"},
        LookupCase{"subfoldersAreNotSearched", {"tts/", "tts/ggml-tiny.bin", "tts/ggml-silero.bin"}, {}, "", "", false,
                   ""},
        LookupCase{"preferredWithAnotherExtension", {"model.gguf"}, {}, "model.gguf", "support/model.gguf", false, ""},
        LookupCase{"wrongExtensionIsNoModel", {"ggml-notes.txt", "bin"}, {}, "", "", false, ""},
        // Only a file with something in it is a model.
        LookupCase{"aFolderWithAKnownNameIsNoModel", {"ggml-tiny.bin/", "ggml-silero.bin/"}, {"other.bin"}, "",
                   "bundle/other.bin", true, ""},
        LookupCase{"anEmptyFileIsNoModel", {"ggml-tiny.bin=", "ggml-silero.bin="}, {}, "", "", false, ""},
        LookupCase{"aDanglingLinkIsNoModel", {"ggml-tiny.bin->gone.bin", "ggml-silero.bin->gone.bin"}, {}, "", "",
                   false, ""},
        LookupCase{"aLinkCountsByWhatItPointsAt", {"real.txt", "ggml-tiny.bin->real.txt"}, {}, "",
                   "support/ggml-tiny.bin", true, ""},
        LookupCase{"sizeDoesNotMatter", {"whisper.bin"}, {}, "", "support/whisper.bin", true, ""},
        // A damaged file is passed over for the next whole one, wherever that is.
        LookupCase{"aDamagedFixedNameGivesWayToTheNext", {"ggml-base.en.bin!", "ggml-tiny.bin"}, {}, "",
                   "support/ggml-tiny.bin", true, "", "support/ggml-base.en.bin"},
        LookupCase{"aDamagedFileGivesWayToTheBundle", {"ggml-tiny.bin!"}, {"ggml-tiny.bin"}, "", "bundle/ggml-tiny.bin",
                   true, "", "support/ggml-tiny.bin"},
        LookupCase{"aDamagedPreferredFileGivesWay", {"mine.bin!", "ggml-tiny.bin"}, {}, "mine.bin",
                   "support/ggml-tiny.bin", true, "", "support/mine.bin"},
        LookupCase{"aDamagedFileGivesWayToOneListed", {"ggml-tiny.bin!", "b.bin"}, {}, "", "support/b.bin", true, "",
                   "support/ggml-tiny.bin"},
        LookupCase{"everyCandidateDamaged", {"ggml-base.en.bin!", "other.bin!"}, {}, "", "", false, "",
                   "support/ggml-base.en.bin"},
        LookupCase{"aCutShortModelOfAnotherName", {"model.gguf!"}, {}, "model.gguf", "", false, "",
                   "support/model.gguf"},
        // The preferred name never leaves the models folders.
        LookupCase{"preferredWithAFolderPart", {"sub/mine.bin", "ggml-tiny.bin"}, {}, "sub/mine.bin",
                   "support/ggml-tiny.bin", true, ""},
        LookupCase{"preferredOutsideTheFolders", {"ggml-tiny.bin"}, {"../support/ggml-tiny.bin"}, "../bundle/x.bin",
                   "support/ggml-tiny.bin", true, ""}),
    CaseName());

TEST(ModelFiles, APreferredNameIsAPlainFileName)
{
    // The last name needs its explicit length of 3: built from the bare literal, the view would
    // end at the NUL and be "a", a plain name.
    struct Case {
        std::string_view name;
        bool plain;
    } cases[] = {
        {"ggml-base.en.bin", true}, {".hidden.bin", true},  {"", false},          {".", false},
        {"..", false},              {"../x.bin", false},    {"/etc/passwd", false}, {"sub/x.bin", false},
        {"x.bin/", false},          {std::string_view("a\0b", 3), false},
    };
    for (const auto& c : cases) EXPECT_EQ(mf::isPlainFileName(c.name), c.plain) << c.name;

    TempDir root;
    root.write("outside/secret.bin", "not for recognition");
    fs::create_directories(root / "models");
    // Joining an absolute path to a folder with `/` drops the folder, so a name like this has to
    // be turned down before it is joined. The relative one below climbs out through "..".
    EXPECT_EQ(mf::recognitionModel((root / "outside/secret.bin").string(), {root / "models"}), std::nullopt);
    EXPECT_EQ(mf::recognitionModel("../outside/secret.bin", {root / "models"}), std::nullopt);
}

TEST(ModelFiles, TheVoiceFolderHoldsAllFourEntries)
{
    TempDir root;
    // Builds a folder with every entry the voice needs, espeak-ng-data as a folder and the others
    // as files. make creates the parent folder along the way.
    auto full = [&](const std::string& name) {
        for (auto entry : mf::voiceEntries) make(root / name, std::string(entry) + (entry == "espeak-ng-data" ? "/" : ""));
        return root / name;
    };
    auto complete = full("complete"), later = full("later");
    make(root / "incomplete", "tokens.txt");
    // A folder that is absent or lacks an entry is passed over, and of two complete ones the first
    // listed wins.
    EXPECT_EQ(mf::voiceFolder({root / "absent", root / "incomplete", complete, later}), complete);
    EXPECT_EQ(mf::voiceFolder({root / "incomplete"}), std::nullopt);
}

TEST(ModelFiles, TheFoldersLookedIn)
{
    // XDG_DATA_HOME must be set when this runs, since a path cannot be built from a null pointer.
    const fs::path models = fs::path(std::getenv("XDG_DATA_HOME")) / "Pellora/models";  // the test's own home
    TempDir resources;
    setenv("PELLORA_RESOURCES", resources.path().c_str(), 1);
    EXPECT_EQ(mf::userModelsDir(), models);
    // The resources folder is empty here, so its models folder is listed without existing; the
    // lookups cope with that.
    EXPECT_EQ(mf::recognitionDirs(), (std::vector<fs::path>{models, resources / "models"}));
    EXPECT_EQ(mf::voiceDirs(), (std::vector<fs::path>{models / "tts/kitten", resources / "tts/kitten",
                                                      resources / "models/tts/kitten"}));
    // With the resources folder itself absent, its entries drop out and the user's own folder
    // remains. The variable has to be read on each call for this second setting to show.
    setenv("PELLORA_RESOURCES", (resources / "absent").c_str(), 1);
    EXPECT_EQ(mf::recognitionDirs(), std::vector<fs::path>{models});
    EXPECT_EQ(mf::voiceDirs(), std::vector<fs::path>{models / "tts/kitten"});
    // The environment outlives the test, so later tests in this process would otherwise still see
    // the setting.
    unsetenv("PELLORA_RESOURCES");
}

}  // namespace
}  // namespace pellora::test

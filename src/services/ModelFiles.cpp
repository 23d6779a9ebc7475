/*
 * Decides which files on disk count as models and picks the one to use. The tests run from cheap
 * to costly: the name first, then a look at the file's status and size, and for recognition models
 * a walk through the container. The folder functions give ordered lists, and the lookups take such
 * a list and stop at their first hit, so the order of the list is the order of preference. File
 * system errors come back as error codes and count as "not there".
 */
#include "services/ModelFiles.h"

#include "platform/Paths.h"
#include "services/ModelContainer.h"
#include "support/Text.h"

#include <algorithm>
#include <functional>
#include <string>

namespace pellora::model_files {

namespace fs = std::filesystem;

namespace {

// The extension is what follows the last dot: "a.BIN" passes, "a.bin.part" does not, and neither
// does a file called just ".bin", which has no extension.
bool namedLikeARecognitionFile(const fs::path& file)
{
    return text::equalsIgnoringAsciiCase(file.extension().string(), ".bin");
}

bool namedLikeAVoiceActivityModel(const fs::path& file)
{
    constexpr std::string_view prefix = "ggml-silero";
    const std::string name = file.filename().string();
    return namedLikeARecognitionFile(file) && name.size() >= prefix.size()
           && text::equalsIgnoringAsciiCase(std::string_view(name).substr(0, prefix.size()), prefix);
}

// The first entry of `dir`, in the order the file system lists them, that
// `matches`; a folder that cannot be listed has none.
std::optional<fs::path> firstEntry(const fs::path& dir, const std::function<bool(const fs::path&)>& matches)
{
    std::error_code error;
    fs::directory_iterator it(dir, error);
    if (error) return std::nullopt;
    // Stepping with an error code keeps a folder that fails midway from throwing; the entries
    // before the failure were already refused, so the answer is none.
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) return std::nullopt;
        if (matches(it->path())) return it->path();
    }
    return std::nullopt;
}

}  // namespace

fs::path userModelsDir()
{
    return paths::appSupportDir() / "models";
}

std::vector<fs::path> recognitionDirs()
{
    std::vector<fs::path> dirs = {userModelsDir()};
    if (auto resources = paths::resourceDir()) dirs.push_back(*resources / "models");
    return dirs;
}

std::vector<fs::path> voiceDirs()
{
    std::vector<fs::path> dirs = {userModelsDir() / "tts" / "kitten"};
    if (auto resources = paths::resourceDir()) {
        dirs.push_back(*resources / "tts" / "kitten");
        dirs.push_back(*resources / "models" / "tts" / "kitten");
    }
    return dirs;
}

bool isModelFile(const fs::path& file)
{
    std::error_code error;
    auto status = fs::status(file, error);  // through links
    if (error || !fs::is_regular_file(status)) return false;
    // The file can vanish after the status call, so the size has its own error to check.
    auto size = fs::file_size(file, error);
    return !error && size > 0;
}

bool isRecognitionModel(const fs::path& file)
{
    return namedLikeARecognitionFile(file) && !namedLikeAVoiceActivityModel(file) && isModelFile(file)
           && model_container::isWholeRecognitionModel(file);
}

bool isVoiceActivityModel(const fs::path& file)
{
    return namedLikeAVoiceActivityModel(file) && isModelFile(file);
}

bool isPlainFileName(std::string_view name)
{
    // A zero byte would end the name early in the system's calls, so the file opened would differ
    // from the name tested here.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

RecognitionLookup lookUpRecognitionModel(std::string_view preferred, const std::vector<fs::path>& dirs)
{
    RecognitionLookup found;
    // Takes `file` when it is a whole model; notes the first damaged one.
    auto take = [&found](const fs::path& file) {
        // A missing or empty file is passed over without being noted as damaged.
        if (!isModelFile(file)) return false;
        if (model_container::isWholeRecognitionModel(file)) {
            found.model = file;
            return true;
        }
        if (!found.damaged) found.damaged = file;
        return false;
    };
    if (isPlainFileName(preferred)) {
        for (const auto& dir : dirs)
            if (take(dir / preferred)) return found;
    }
    // With "ggml-tiny.en.bin" in the first folder and "ggml-small.en.bin" in the second, the small
    // model wins, because each name is tried in all folders before the next name.
    for (auto name : knownRecognitionModels)
        for (const auto& dir : dirs)
            if (take(dir / name)) return found;
    for (const auto& dir : dirs) {
        // take() has already stored the model in `found`, so the path returned here only signals
        // success. The name tests come before it, so this pass never notes other kinds of file as
        // damaged.
        auto listed = firstEntry(dir, [&take](const fs::path& file) {
            return namedLikeARecognitionFile(file) && !namedLikeAVoiceActivityModel(file) && take(file);
        });
        if (listed) return found;
    }
    return found;
}

std::optional<fs::path> recognitionModel(std::string_view preferred, const std::vector<fs::path>& dirs)
{
    return lookUpRecognitionModel(preferred, dirs).model;
}

std::optional<fs::path> voiceActivityModel(const std::vector<fs::path>& dirs)
{
    for (const auto& dir : dirs)
        if (auto vad = firstEntry(dir, isVoiceActivityModel)) return vad;
    return std::nullopt;
}

std::optional<fs::path> voiceFolder(const std::vector<fs::path>& candidates)
{
    for (const auto& dir : candidates) {
        std::error_code error;
        // An entry that cannot be examined counts as missing, and one missing entry rules out the
        // folder.
        bool complete = std::all_of(voiceEntries.begin(), voiceEntries.end(),
                                    [&](std::string_view entry) { return fs::exists(dir / entry, error); });
        if (complete) return dir;
    }
    return std::nullopt;
}

bool holdsRecognitionModel(const fs::path& modelsDir)
{
    // The empty name skips the preferred pass, leaving the known names and then the folder's
    // listing.
    return recognitionModel("", {modelsDir}).has_value();
}

}  // namespace pellora::model_files

#pragma once
// Where the model files lie and what counts as one. The voice pack unpacks into
// the models folder of the application-support folder; models may also come
// with the application, in its resource folder. Recognition, the voice pack's
// installed test and the offline voice all ask here, so that "installed" means
// the same thing to each of them.
//
// A model file is a regular file (a link counts by what it points at, so a
// dangling link does not count, nor does a folder) that is not empty. A
// recognition model is a model file directly in a models folder whose name
// ends in ".bin" and does not begin with "ggml-silero", both in any case, and
// that is whole in the library's container (services/ModelContainer.h): a
// damaged one is passed over for the next. One whose name does begin so is a
// voice-activity model. The offline voice is a folder holding all four
// entries of a Kitten model.
//
// Nothing is cached: every call looks at the disk again, so a pack installed
// while the application runs is found at the next call. Any thread.

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace pellora::model_files {

// The recognition models that win over any other, best first.
inline constexpr std::array<std::string_view, 8> knownRecognitionModels = {
    "ggml-medium.en-q5_0.bin", "ggml-medium.en.bin", "ggml-small.en.bin", "ggml-base.en.bin",
    "ggml-tiny.en.bin",        "ggml-small.bin",     "ggml-base.bin",     "ggml-tiny.bin",
};

// The four entries an offline voice folder holds.
inline constexpr std::array<std::string_view, 4> voiceEntries = {"model.fp32.onnx", "voices.bin", "tokens.txt",
                                                                 "espeak-ng-data"};

// "models" in the application-support folder, where the voice pack installs.
std::filesystem::path userModelsDir();
// Where recognition models are looked for, in order: userModelsDir(), then
// "models" in the resource folder when there is one.
std::vector<std::filesystem::path> recognitionDirs();
// Where the offline voice is looked for, in order: "tts/kitten" in
// userModelsDir(), then "tts/kitten" and "models/tts/kitten" in the resource folder.
std::vector<std::filesystem::path> voiceDirs();

bool isModelFile(const std::filesystem::path& file);
bool isRecognitionModel(const std::filesystem::path& file);
bool isVoiceActivityModel(const std::filesystem::path& file);

// A name that can only mean a file directly in a models folder: not empty,
// no folder part, not "." or "..".
bool isPlainFileName(std::string_view name);

// The recognition model to use, first whole one wins: the model file
// `preferred` (any extension) in each folder, when it is a plain file name;
// then each known name, folders inner, so a better model anywhere beats a
// worse one in an earlier folder; then the recognition models each folder lists.
std::optional<std::filesystem::path> recognitionModel(std::string_view preferred,
                                                      const std::vector<std::filesystem::path>& dirs);
// What that lookup met: the model it takes, and the first damaged model file
// it passed over on the way (the one to name when none is whole).
struct RecognitionLookup {
    std::optional<std::filesystem::path> model;
    std::optional<std::filesystem::path> damaged;
};
RecognitionLookup lookUpRecognitionModel(std::string_view preferred, const std::vector<std::filesystem::path>& dirs);
// The first voice-activity model the folders list.
std::optional<std::filesystem::path> voiceActivityModel(const std::vector<std::filesystem::path>& dirs);
// The first candidate holding all the voice entries.
std::optional<std::filesystem::path> voiceFolder(const std::vector<std::filesystem::path>& candidates);

// Whether `modelsDir` holds a recognition model: what makes a voice pack installed.
bool holdsRecognitionModel(const std::filesystem::path& modelsDir);

}  // namespace pellora::model_files

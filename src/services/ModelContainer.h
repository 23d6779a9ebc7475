#pragma once
// Whether a file is whole in the recognition library's model container: its
// header makes sense, and its parts, walked by the sizes they state, end
// exactly at the end of the file. The library aborts the whole process on
// some damaged files, and takes others for what they are not; a file that
// fails here never reaches it, and the model lookup passes it over. Which
// tensors a model needs is still the library's own check at load. Any thread.

#include <filesystem>

namespace pellora::model_container {

// A recognition model: header, mel filters, vocabulary, then tensors to the end.
bool isWholeRecognitionModel(const std::filesystem::path& file);

// A voice-activity model, which the library loads inside every transcription
// and never checks: one that says it has the four encoder layers the loader
// builds, and holds each of the fifteen tensors they need once.
bool isWholeVoiceActivityModel(const std::filesystem::path& file);

}  // namespace pellora::model_container

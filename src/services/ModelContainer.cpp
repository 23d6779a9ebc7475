#include "services/ModelContainer.h"

#include <ggml.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace pellora::model_container {

namespace fs = std::filesystem;

namespace {

// Reads a file in the library's model container by the sizes it states,
// never past its end.
class ContainerReader {
    static constexpr std::int64_t kShortSkip = 4096;

public:
    explicit ContainerReader(const fs::path& file) : in_(file, std::ios::binary)
    {
        std::error_code error;
        total_ = static_cast<std::int64_t>(fs::file_size(file, error));
        if (error) in_.setstate(std::ios::failbit);
    }

    bool read32(std::int32_t& value)
    {
        if (!in_.read(reinterpret_cast<char*>(&value), sizeof value)) return false;
        position_ += sizeof value;
        return true;
    }
    bool positive(std::int32_t& value) { return read32(value) && value > 0; }
    bool skip(std::int64_t bytes)
    {
        if (!in_ || bytes < 0 || bytes > total_ - position()) return false;
        // A seek throws the stream's buffer away; the vocabulary's tens of
        // thousands of short words are passed through it instead.
        if (bytes < kShortSkip ? !in_.ignore(bytes) : !in_.seekg(bytes, std::ios::cur)) return false;
        position_ += bytes;
        return true;
    }
    bool readText(std::int64_t length, std::string& text)
    {
        if (!in_ || length < 0 || length > total_ - position()) return false;
        text.resize(static_cast<std::size_t>(length));
        if (!in_.read(text.data(), length)) return false;
        position_ += length;
        return true;
    }
    bool hasMagic()
    {
        std::int32_t magic = 0;
        return read32(magic) && static_cast<std::uint32_t>(magic) == WSP_GGML_FILE_MAGIC;
    }

    // The names of the tensors that follow, when every one of them is whole
    // and the last ends exactly at the end of the file.
    std::optional<std::vector<std::string>> tensorsToTheEnd()
    {
        std::vector<std::string> names;
        while (in_ && position() < total_) {
            std::int32_t dims = 0, nameLength = 0, type = 0;
            if (!read32(dims) || !read32(nameLength) || !read32(type)) return std::nullopt;
            if (dims < 0 || dims > 4 || nameLength <= 0 || nameLength > 4096) return std::nullopt;
            if (type < 0 || type >= WSP_GGML_TYPE_COUNT) return std::nullopt;
            const auto ggmlType = static_cast<wsp_ggml_type>(type);
            const std::int64_t block = wsp_ggml_blck_size(ggmlType);
            const std::int64_t blockBytes = static_cast<std::int64_t>(wsp_ggml_type_size(ggmlType));
            if (block <= 0 || blockBytes <= 0) return std::nullopt;
            std::int64_t elements = 1;
            for (std::int32_t d = 0; d < dims; ++d) {
                std::int32_t extent = 0;
                if (!positive(extent)) return std::nullopt;
                if (elements > total_ / extent) return std::nullopt;  // more than the file could hold
                elements *= extent;
            }
            if (elements % block != 0) return std::nullopt;
            std::string name;
            if (!readText(nameLength, name) || !skip(elements / block * blockBytes)) return std::nullopt;
            names.push_back(std::move(name));
        }
        if (!in_ || position() != total_) return std::nullopt;
        return names;
    }

private:
    // Counted rather than asked of the stream, which would ask the system each time.
    std::int64_t position() const { return position_; }

    std::ifstream in_;
    std::int64_t total_ = 0;
    std::int64_t position_ = 0;
};

}  // namespace

// The loader takes a file without tensors for an empty test model and one cut
// short for whatever its reads return, and the library then aborts the
// process on the nonsense.
bool isWholeRecognitionModel(const fs::path& file)
{
    ContainerReader in(file);
    if (!in.hasMagic()) return false;
    std::int32_t h[11];  // vocabulary, audio ctx/state/head/layer, text ctx/state/head/layer, mels, ftype
    for (auto& value : h)
        if (!in.read32(value)) return false;
    for (int i = 0; i < 10; ++i)
        if (h[i] <= 0) return false;
    if (h[10] < 0 || h[2] % h[3] != 0 || h[6] % h[7] != 0) return false;

    std::int32_t mels = 0, bins = 0;
    if (!in.positive(mels) || !in.positive(bins) || !in.skip(std::int64_t{mels} * bins * 4)) return false;

    std::int32_t words = 0;
    if (!in.read32(words) || words < 0) return false;
    for (std::int32_t i = 0; i < words; ++i) {
        std::int32_t length = 0;
        if (!in.read32(length) || !in.skip(static_cast<std::uint32_t>(length))) return false;
    }
    auto tensors = in.tensorsToTheEnd();
    return tensors && !tensors->empty();
}

// Its loader takes a file without tensors for an empty test model and then
// ends the process in an assertion.
bool isWholeVoiceActivityModel(const fs::path& file)
{
    constexpr std::int32_t kEncoderLayers = 4;
    constexpr std::size_t kTensors = kEncoderLayers * 2 + 4 + 2 + 1;
    ContainerReader in(file);
    if (!in.hasMagic()) return false;
    std::int32_t typeLength = 0;
    std::string type;
    if (!in.positive(typeLength) || typeLength > 256 || !in.readText(typeLength, type)) return false;
    std::int32_t version[3];
    for (auto& part : version)
        if (!in.read32(part)) return false;
    std::int32_t window = 0, context = 0, layers = 0;
    if (!in.positive(window) || !in.positive(context) || !in.read32(layers) || layers != kEncoderLayers) return false;
    for (int i = 0; i < layers * 3 + 4; ++i) {  // each layer's channels in and out and kernel; LSTM and final conv sizes
        std::int32_t size = 0;
        if (!in.positive(size)) return false;
    }
    auto tensors = in.tensorsToTheEnd();
    if (!tensors || tensors->size() != kTensors) return false;
    std::sort(tensors->begin(), tensors->end());
    return std::adjacent_find(tensors->begin(), tensors->end()) == tensors->end();
}


}  // namespace pellora::model_container

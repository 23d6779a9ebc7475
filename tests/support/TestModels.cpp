#include "support/TestModels.h"

#include <cstdint>
#include <stdexcept>

namespace pellora::test {

const TestModels& testModels()
{
    static const TestModels models = [] {
        std::filesystem::path dir = PELLORA_TEST_MODELS;
        return TestModels{dir / "ggml-hello.bin", dir / "ggml-silero-energy.bin", dir / "ggml-silero-always.bin",
                          dir / "ggml-silero-never.bin"};
    }();
    return models;
}

std::string wholeModelContainer(std::size_t bytes)
{
    // magic, 11 header values, one mel filter, no words, then one tensor of
    // 8-bit integers (type 24) named "w" that fills the rest.
    constexpr std::size_t kHeader = 4 + 11 * 4 + 3 * 4 + 4 + 4 * 4 + 1;
    if (bytes <= kHeader) throw std::invalid_argument("a model container needs more than 81 bytes");
    std::string file;
    auto put = [&file](std::uint32_t value) { file.append(reinterpret_cast<const char*>(&value), 4); };
    put(0x67676d6c);
    for (int i = 0; i < 10; ++i) put(1);  // vocabulary, audio and text sizes, mels
    put(0);                               // ftype
    put(1);                               // mel filters: 1 by 1
    put(1);
    put(0);
    put(0);                               // no words
    put(1);                               // dimensions
    put(1);                               // name length
    put(24);                              // 8-bit integers
    put(static_cast<std::uint32_t>(bytes - kHeader));
    file += "w";
    file.resize(bytes, '\x01');
    return file;
}

}  // namespace pellora::test

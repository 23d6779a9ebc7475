#include "support/TestModels.h"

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

}  // namespace pellora::test

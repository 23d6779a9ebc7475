// Recognises two seconds of a buzzing tone with the model given, through the
// recogniser's own calls (the model load with its CPU backend, one
// whisper_full), and prints the text. cpu_variants_test runs it as other
// processors under emulation.
//   recognition_driver MODEL

#include "services/WhisperRecognizer.h"

#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s MODEL\n", argv[0]);
        return 2;
    }
    std::vector<float> samples(32000);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 220.0 * static_cast<double>(i) / 16000.0));
    auto context = pellora::WhisperRecognizer::loadModel(argv[1], false);
    if (!context) {
        std::fprintf(stderr, "recognition_driver: cannot load %s\n", argv[1]);
        return 1;
    }
    auto transcript = pellora::WhisperRecognizer::recognise(context.get(), samples, std::nullopt);
    if (!transcript.ok) {
        std::fprintf(stderr, "recognition_driver: %s\n", transcript.failure.c_str());
        return 1;
    }
    std::printf("%s\n", transcript.text.c_str());
    return 0;
}

/*
 * Feeds generated tones to AudioConverter and measures the 16 kHz mono samples that come out:
 * length, pitch, level and the mixing of channels. A converter carries state from one call to the
 * next, so the tests make a new one for each signal and pass it the input in order. Formats that
 * can't be converted must already fail in make(), before there is a converter to call.
 */
#include "platform/AudioConverter.h"

#include "support/Signal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace pellora;
using namespace pellora::test;

namespace {

// Runs the whole input through one converter and gathers the output. The piece sizes are in frames
// and are used in turn, from the first again when the list ends; the list must not be empty, and a
// size of 0 makes no progress.
std::vector<float> convertInPieces(AudioConverter& converter, const std::vector<float>& input, int channels,
                                   const std::vector<std::size_t>& pieces)
{
    std::vector<float> output;
    std::size_t frames = input.size() / static_cast<std::size_t>(channels);
    std::size_t at = 0;
    for (std::size_t i = 0; at < frames; ++i) {
        // The last piece is cut to what is left: 96000 frames in pieces of 4096 end with one of
        // 1792.
        std::size_t count = std::min(pieces[i % pieces.size()], frames - at);
        auto converted = converter.convert(input.data() + at * static_cast<std::size_t>(channels), count, output);
        EXPECT_TRUE(converted.ok());
        at += count;
    }
    return output;
}

struct Input {
    const char* name;
    AudioFormat format;
    std::vector<float> gains;  // per channel; their mean is the mono level
};

// The gains of each row average 1, as (1 + 1 + 0 + 2) / 4 does, so the same mono level of 0.5 is
// expected for every format.
const Input inputs[] = {
    {"48 kHz stereo", {48000, 2}, {0.5f, 1.5f}},
    {"44.1 kHz mono", {44100, 1}, {1.0f}},
    {"16 kHz mono", {16000, 1}, {1.0f}},
    {"22.05 kHz with four channels", {22050, 4}, {1.0f, 1.0f, 0.0f, 2.0f}},
};

}  // namespace

TEST(AudioConverter, ConvertsToSixteenKilohertzMonoKeepingToneAndLevel)
{
    for (const auto& in : inputs) {
        SCOPED_TRACE(in.name);
        auto made = AudioConverter::make(in.format);
        ASSERT_TRUE(made.ok());
        auto tone = sine(1000, in.format.sampleRate, 2.0, 0.5f);
        auto output = convertInPieces(*made.value(), interleave(tone, in.gains), in.format.channels, {4096});

        // The resampler holds back a few milliseconds until more input comes.
        EXPECT_NEAR(static_cast<double>(output.size()), 2.0 * AudioConverter::outputRate, 0.01 * AudioConverter::outputRate);
        // Takes one second from the middle of about 32000 samples, away from the edges where the
        // resampler starts and ends.
        std::span middle(output.data() + 4000, 16000);
        EXPECT_NEAR(zeroCrossingFrequency(middle, AudioConverter::outputRate), 1000, 2);
        EXPECT_NEAR(toneAmplitude(middle, 1000, AudioConverter::outputRate), 0.5, 0.01);
        // A pure sine of amplitude 0.5 has an RMS of about 0.354. Noise or other tones would raise
        // it even where the amplitude at 1000 Hz is right.
        EXPECT_NEAR(rms(middle), 0.5 / std::sqrt(2.0), 0.01);
    }
}

TEST(AudioConverter, ConvertingInPiecesEqualsConvertingAtOnce)
{
    for (const auto& in : inputs) {
        SCOPED_TRACE(in.name);
        auto input = interleave(sine(440, in.format.sampleRate, 1.5, 0.4f), in.gains);
        auto whole = AudioConverter::make(in.format);
        auto pieces = AudioConverter::make(in.format);
        ASSERT_TRUE(whole.ok() && pieces.ok());
        // input.size() counts samples, so it is at least the number of frames; the helper cuts it
        // down and all goes in with a single call.
        auto once = convertInPieces(*whole.value(), input, in.format.channels, {input.size()});
        auto split = convertInPieces(*pieces.value(), input, in.format.channels, {4096, 1, 333, 1000, 7});

        // The two may hold back different amounts at the end, up to 64 samples or 4 ms, so only
        // the common part is compared.
        ASSERT_NEAR(static_cast<double>(split.size()), static_cast<double>(once.size()), 64);
        std::size_t common = std::min(once.size(), split.size());
        float largest = 0;
        for (std::size_t i = 0; i < common; ++i) largest = std::max(largest, std::abs(once[i] - split[i]));
        EXPECT_LT(largest, 1e-3f);
    }
}

TEST(AudioConverter, AveragesChannels)
{
    // Opposite channels cancel; equal ones stay as they are.
    auto tone = sine(1000, 48000, 0.5, 0.5f);
    struct Case {
        std::vector<float> gains;
        double level;
    };
    // The level is the mean gain times the tone's 0.5: gains of 1 and 0 give 0.25.
    for (const auto& c : {Case{{1.0f, -1.0f}, 0.0}, Case{{1.0f, 1.0f}, 0.5}, Case{{1.0f, 0.0f}, 0.25}}) {
        auto made = AudioConverter::make({48000, 2});
        ASSERT_TRUE(made.ok());
        std::vector<float> output;
        // The count is in frames, so it is the size of the mono tone, not of the interleaved data,
        // which is twice as long.
        ASSERT_TRUE(made.value()->convert(interleave(tone, c.gains).data(), tone.size(), output).ok());
        ASSERT_GT(output.size(), 4000u);
        EXPECT_NEAR(toneAmplitude(std::span(output).subspan(1000, 3000), 1000, 16000), c.level, 0.01);
    }
}

TEST(AudioConverter, RefusesFormatsItCannotConvert)
{
    for (auto format : {AudioFormat{0, 1}, AudioFormat{-8000, 1}, AudioFormat{16000, 0}, AudioFormat{48000, -2},
                        AudioFormat{8000000, 1}}) {
        SCOPED_TRACE(std::to_string(format.sampleRate) + " Hz, " + std::to_string(format.channels));
        auto made = AudioConverter::make(format);
        ASSERT_FALSE(made.ok());
        EXPECT_FALSE(made.error().message.empty());
    }
}

TEST(AudioConverter, NoFramesGiveNoOutput)
{
    auto made = AudioConverter::make({48000, 2});
    ASSERT_TRUE(made.ok());
    std::vector<float> output{0.25f};
    EXPECT_TRUE(made.value()->convert(nullptr, 0, output).ok());
    // The sample already there must survive: convert() adds to the output and doesn't clear it.
    EXPECT_EQ(output, std::vector<float>{0.25f});
}

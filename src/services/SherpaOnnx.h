#pragma once
// The few records and calls of the sherpa-onnx C interface (1.13.8) that the
// offline voice uses. The package ships the library without its header, so
// the records are declared here with only the fields we set; the rest of each
// record is padding whose size the asserts below keep equal to the library's.

#include <cstddef>
#include <cstdint>

extern "C" {

struct SherpaKittenModelConfig {
    const char* model;
    const char* voices;
    const char* tokens;
    const char* data_dir;
    float length_scale;
};

struct SherpaTtsModelConfig {
    unsigned char vits[56];  // another model family: left zero
    std::int32_t num_threads;
    std::int32_t debug;
    const char* provider;
    unsigned char matcha_kokoro[120];  // other model families: left zero
    SherpaKittenModelConfig kitten;
    unsigned char later_families[184];  // zipvoice, pocket, supertonic: left zero
};

struct SherpaTtsConfig {
    SherpaTtsModelConfig model;
    const char* rule_fsts;
    std::int32_t max_num_sentences;
    const char* rule_fars;
    float silence_scale;
};

struct SherpaGenerationConfig {
    float silence_scale;
    float speed;
    std::int32_t sid;
    const float* reference_audio;
    std::int32_t reference_audio_len;
    std::int32_t reference_sample_rate;
    const char* reference_text;
    std::int32_t num_steps;
    const char* extra;
};

struct SherpaGeneratedAudio {
    const float* samples;
    std::int32_t n;
    std::int32_t sample_rate;
};

struct SherpaOnnxOfflineTts;

// Called inside generation with each chunk; return 0 to stop generating.
typedef std::int32_t (*SherpaChunkCallback)(const float* samples, std::int32_t count, float progress, void* arg);

const SherpaOnnxOfflineTts* SherpaOnnxCreateOfflineTts(const SherpaTtsConfig* config);
void SherpaOnnxDestroyOfflineTts(const SherpaOnnxOfflineTts* tts);
std::int32_t SherpaOnnxOfflineTtsSampleRate(const SherpaOnnxOfflineTts* tts);
std::int32_t SherpaOnnxOfflineTtsNumSpeakers(const SherpaOnnxOfflineTts* tts);
const SherpaGeneratedAudio* SherpaOnnxOfflineTtsGenerateWithConfig(const SherpaOnnxOfflineTts* tts, const char* text,
                                                                    const SherpaGenerationConfig* config,
                                                                    SherpaChunkCallback callback, void* arg);
void SherpaOnnxDestroyOfflineTtsGeneratedAudio(const SherpaGeneratedAudio* audio);
const char* SherpaOnnxGetVersionStr(void);
}

static_assert(sizeof(SherpaKittenModelConfig) == 40);
static_assert(offsetof(SherpaTtsModelConfig, num_threads) == 56);
static_assert(offsetof(SherpaTtsModelConfig, provider) == 64);
static_assert(offsetof(SherpaTtsModelConfig, kitten) == 192);
static_assert(sizeof(SherpaTtsModelConfig) == 416);
static_assert(offsetof(SherpaTtsConfig, rule_fsts) == 416);
static_assert(offsetof(SherpaTtsConfig, max_num_sentences) == 424);
static_assert(offsetof(SherpaTtsConfig, rule_fars) == 432);
static_assert(offsetof(SherpaTtsConfig, silence_scale) == 440);
static_assert(sizeof(SherpaTtsConfig) == 448);
static_assert(offsetof(SherpaGenerationConfig, speed) == 4);
static_assert(offsetof(SherpaGenerationConfig, sid) == 8);
static_assert(offsetof(SherpaGenerationConfig, extra) == 48);
static_assert(sizeof(SherpaGenerationConfig) == 56);
static_assert(sizeof(SherpaGeneratedAudio) == 16);

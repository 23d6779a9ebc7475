#include "services/WhisperRecognizer.h"

#include "platform/AudioCapture.h"
#include "platform/AudioConverter.h"
#include "platform/Paths.h"
#include "platform/SystemLog.h"
#include "services/WhisperBackend.h"
#include "support/Text.h"

#include <ggml.h>
#include <whisper.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <exception>
#include <fstream>
#include <limits>
#include <thread>

namespace pellora {

namespace fs = std::filesystem;

namespace {

constexpr float kSilentPeak = 0.0005f;   // below: the microphone heard nothing
constexpr float kQuietPeak = 0.15f;      // below: speech is raised
constexpr float kTargetPeak = 0.7f;
constexpr float kMaxGain = 8.0f;
constexpr std::size_t kMinSamples = 4800;  // 0.3 s
constexpr std::size_t kTrimPad = 1920;     // 0.12 s kept around the speech

constexpr std::array<std::string_view, 8> kFixedModelNames = {
    "ggml-medium.en-q5_0.bin", "ggml-medium.en.bin", "ggml-small.en.bin", "ggml-base.en.bin",
    "ggml-tiny.en.bin",        "ggml-small.bin",     "ggml-base.bin",     "ggml-tiny.bin",
};

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return text;
}

bool hasBinExtension(const fs::path& file)
{
    return lower(file.extension().string()) == ".bin";
}

bool isVadModel(const fs::path& file)
{
    return hasBinExtension(file) && lower(file.filename().string()).starts_with("ggml-silero");
}

// Any entry of that name counts, a dangling link too.
bool entryExists(const fs::path& path)
{
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// The first entry of `dir`, in the order the file system lists them, that
// `matches`; a folder that cannot be listed has none.
std::optional<fs::path> firstEntry(const fs::path& dir, const std::function<bool(const fs::path&)>& matches)
{
    std::error_code error;
    fs::directory_iterator it(dir, error);
    if (error) return std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) return std::nullopt;
        if (matches(it->path())) return it->path();
    }
    return std::nullopt;
}

float peakOf(const std::vector<float>& samples)
{
    float peak = 0;
    for (float sample : samples) peak = std::max(peak, std::fabs(sample));
    return peak;
}

int threadCount()
{
    return std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 2, 8);
}

// The library logs every load and run to stderr; only its complaints are worth keeping.
void quietLibraryLog()
{
    static std::once_flag once;
    std::call_once(once, [] {
        whisper_log_set(
            [](wsp_ggml_log_level level, const char* text, void*) {
                if (level == WSP_GGML_LOG_LEVEL_WARN || level == WSP_GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
            },
            nullptr);
    });
}

// Whether `file` is a whole model in the library's container: its header makes
// sense, and its vocabulary and tensors, walked by their own sizes, end exactly
// at the end of the file. The loader takes a file without tensors for an
// empty test model and one cut short for whatever its reads return, and the
// library then aborts the process on the nonsense; so such a file never
// reaches it. Which tensors the model needs is still the loader's check.
bool isWholeModelFile(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::error_code error;
    const auto size = fs::file_size(file, error);
    if (!in || error) return false;
    const std::int64_t total = static_cast<std::int64_t>(size);
    auto position = [&] { return static_cast<std::int64_t>(in.tellg()); };
    auto read32 = [&](std::int32_t& value) {
        return static_cast<bool>(in.read(reinterpret_cast<char*>(&value), sizeof value));
    };
    auto skip = [&](std::int64_t bytes) {
        if (bytes < 0 || bytes > total - position()) return false;
        return static_cast<bool>(in.seekg(bytes, std::ios::cur));
    };

    std::int32_t magic = 0;
    if (!read32(magic) || static_cast<std::uint32_t>(magic) != WSP_GGML_FILE_MAGIC) return false;
    std::int32_t h[11];  // vocabulary, audio ctx/state/head/layer, text ctx/state/head/layer, mels, ftype
    for (auto& value : h)
        if (!read32(value)) return false;
    for (int i = 0; i < 10; ++i)
        if (h[i] <= 0) return false;
    if (h[10] < 0 || h[2] % h[3] != 0 || h[6] % h[7] != 0) return false;

    std::int32_t mels = 0, bins = 0;
    if (!read32(mels) || !read32(bins) || mels <= 0 || bins <= 0) return false;
    if (!skip(std::int64_t{mels} * bins * 4)) return false;

    std::int32_t words = 0;
    if (!read32(words) || words < 0) return false;
    for (std::int32_t i = 0; i < words; ++i) {
        std::int32_t length = 0;
        if (!read32(length) || !skip(static_cast<std::uint32_t>(length))) return false;
    }

    int tensors = 0;
    while (position() < total) {
        std::int32_t dims = 0, nameLength = 0, type = 0;
        if (!read32(dims) || !read32(nameLength) || !read32(type)) return false;
        if (dims < 0 || dims > 4 || nameLength <= 0 || nameLength > 4096) return false;
        if (type < 0 || type >= WSP_GGML_TYPE_COUNT) return false;
        const auto ggmlType = static_cast<wsp_ggml_type>(type);
        const std::int64_t block = wsp_ggml_blck_size(ggmlType);
        const std::int64_t blockBytes = static_cast<std::int64_t>(wsp_ggml_type_size(ggmlType));
        if (block <= 0 || blockBytes <= 0) return false;
        std::int64_t elements = 1;
        for (std::int32_t d = 0; d < dims; ++d) {
            std::int32_t extent = 0;
            if (!read32(extent) || extent <= 0) return false;
            if (elements > total / extent) return false;  // more than the file could hold
            elements *= extent;
        }
        if (elements % block != 0) return false;
        if (!skip(nameLength) || !skip(elements / block * blockBytes)) return false;
        ++tensors;
    }
    return tensors > 0 && position() == total;
}

}  // namespace

// --- the level rules -----------------------------------------------------------

float WhisperRecognizer::gainFor(float peak)
{
    if (peak > kSilentPeak && peak < kQuietPeak) return std::min(kTargetPeak / peak, kMaxGain);
    return 1.0f;
}

WhisperRecognizer::Trimmed WhisperRecognizer::trimSilence(std::vector<float> samples)
{
    const std::size_t n = samples.size();
    if (n == 0) return {std::move(samples), 0, 0};
    const float threshold = std::max(0.005f, 0.04f * peakOf(samples));
    auto loud = [threshold](float sample) { return std::fabs(sample) >= threshold; };
    auto first = std::find_if(samples.begin(), samples.end(), loud);
    auto last = std::find_if(samples.rbegin(), samples.rend(), loud);
    std::size_t start = static_cast<std::size_t>(first - samples.begin());
    std::size_t end = last == samples.rend() ? n : n - static_cast<std::size_t>(last - samples.rbegin());
    if (start == 0 && end == n) return {std::move(samples), 0, 0};
    std::size_t lo = start > kTrimPad ? start - kTrimPad : 0;
    std::size_t hi = std::min(end + kTrimPad, n);
    if (hi - lo < kMinSamples) return {std::move(samples), 0, 0};
    std::vector<float> kept(samples.begin() + static_cast<std::ptrdiff_t>(lo),
                            samples.begin() + static_cast<std::ptrdiff_t>(hi));
    return {std::move(kept), lo, n - hi};
}

CaptureVerdict WhisperRecognizer::judgeCapture(std::vector<float> samples)
{
    CaptureVerdict verdict;
    if (samples.size() < kMinSamples) return verdict;
    verdict.peak = peakOf(samples);
    if (verdict.peak < kSilentPeak) {
        verdict.outcome = CaptureVerdict::Outcome::silent;
        return verdict;
    }
    verdict.gain = gainFor(verdict.peak);
    if (verdict.gain != 1.0f)
        for (float& sample : samples) sample *= verdict.gain;
    Trimmed trimmed = trimSilence(std::move(samples));
    verdict.outcome = CaptureVerdict::Outcome::recognise;
    verdict.samples = std::move(trimmed.samples);
    verdict.headCut = trimmed.headCut;
    verdict.tailCut = trimmed.tailCut;
    return verdict;
}

// --- the model files -----------------------------------------------------------

std::vector<fs::path> WhisperRecognizer::candidateDirs()
{
    std::vector<fs::path> dirs = {paths::appSupportDir() / "models"};
    if (auto resources = paths::resourceDir()) dirs.push_back(*resources / "models");
    return dirs;
}

std::optional<fs::path> WhisperRecognizer::resolveModel(std::string_view pref)
{
    return resolveModel(pref, candidateDirs());
}

std::optional<fs::path> WhisperRecognizer::resolveModel(std::string_view pref, const std::vector<fs::path>& dirs)
{
    if (!pref.empty()) {
        for (const auto& dir : dirs)
            if (entryExists(dir / pref)) return dir / pref;
    }
    // Names outer, folders inner: a better model anywhere beats a worse one in an earlier folder.
    for (auto name : kFixedModelNames)
        for (const auto& dir : dirs)
            if (entryExists(dir / name)) return dir / name;
    for (const auto& dir : dirs) {
        if (auto any = firstEntry(dir, [](const fs::path& file) { return hasBinExtension(file) && !isVadModel(file); }))
            return any;
    }
    return std::nullopt;
}

std::optional<fs::path> WhisperRecognizer::resolveVadModel()
{
    return resolveVadModel(candidateDirs());
}

std::optional<fs::path> WhisperRecognizer::resolveVadModel(const std::vector<fs::path>& dirs)
{
    for (const auto& dir : dirs)
        if (auto vad = firstEntry(dir, isVadModel)) return vad;
    return std::nullopt;
}

std::string WhisperRecognizer::notInstalledMessage()
{
    std::string folder = (paths::appSupportDir() / "models").lexically_normal().string();
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return "语音模型未安装：请先运行「佩洛拉-模型包」里的 安装模型.command（或把 ggml 模型放到 " + folder + "）";
}

bool WhisperRecognizer::isAvailable() const
{
    return resolveModel("").has_value();
}

// --- rounds --------------------------------------------------------------------

void WhisperRecognizer::ContextDeleter::operator()(whisper_context* context) const
{
    whisper_free(context);
}

WhisperRecognizer::WhisperRecognizer() : work_(std::make_unique<dispatch::Queue>("pellora.whisper", 1))
{
    quietLibraryLog();
}

WhisperRecognizer::~WhisperRecognizer()
{
    stopCapture();
}

std::optional<RecognitionStartError> WhisperRecognizer::start()
{
    {
        std::lock_guard guard(roundLock_);
        ++round_;
    }
    capturedSeconds = 0;
    {
        std::lock_guard guard(sampleLock_);
        samples_.clear();
        samples_.reserve(maxSamples);
    }
    auto engine = std::make_unique<AudioCapture>();
    auto format = engine->inputFormat();
    if (!format || format.value().sampleRate <= 0)
        return RecognitionStartError{"NO_ENGINE_RESPONSE", "没有可用的音频输入设备"};
    auto converter = AudioConverter::make(format.value());
    if (!converter) return RecognitionStartError{"START_FAILED", "音频格式转换不可用"};
    {
        std::lock_guard guard(sampleLock_);
        converter_ = std::move(converter.value());
    }
    // The tap may use `this` plainly: the recognizer stops capture before it
    // goes, and stopping waits for the last call of the tap.
    auto started = engine->start(format.value(), [this](const float* samples, std::size_t frames) {
        consume(samples, frames);
    });
    if (!started) {
        std::lock_guard guard(sampleLock_);
        converter_.reset();
        return RecognitionStartError{"START_FAILED", started.error().message};
    }
    engine_ = std::move(engine);
    if (onReady) onReady();
    return std::nullopt;
}

void WhisperRecognizer::consume(const float* samples, std::size_t frames)
{
    std::lock_guard guard(sampleLock_);
    if (!converter_) return;  // capture has stopped
    // A buffer that fails to convert is lost alone; capture goes on.
    (void)converter_->convert(samples, frames, samples_);
}

void WhisperRecognizer::stopCapture()
{
    if (!engine_) return;
    // Not under sampleLock_: stopping waits for a tap call that may be waiting for it.
    engine_->stop();
    {
        std::lock_guard guard(sampleLock_);
        converter_.reset();
    }
    engine_.reset();
}

std::vector<float> WhisperRecognizer::takeSamples()
{
    std::lock_guard guard(sampleLock_);
    std::vector<float> taken(samples_.begin(), samples_.end());
    samples_.clear();  // keeps its storage for the next round
    return taken;
}

std::uint64_t WhisperRecognizer::currentRound() const
{
    std::lock_guard guard(roundLock_);
    return round_;
}

void WhisperRecognizer::finish()
{
    stopCapture();
    std::vector<float> samples = takeSamples();
    capturedSeconds = static_cast<double>(samples.size()) / sampleRate;
    CaptureVerdict verdict = judgeCapture(std::move(samples));
    switch (verdict.outcome) {
    case CaptureVerdict::Outcome::tooShort:
        if (onError) onError("NO_MATCH", "");
        return;
    case CaptureVerdict::Outcome::silent:
        lastPeak = verdict.peak;
        lastGain = 1.0;
        if (onError) onError("NO_MATCH", "麦克风没有收到声音：请检查麦克风是否被静音、输入设备是否选对");
        return;
    case CaptureVerdict::Outcome::recognise: break;
    }
    lastPeak = verdict.peak;
    lastGain = verdict.gain;
    lastHeadCut = static_cast<double>(verdict.headCut) / sampleRate;
    lastTailCut = static_cast<double>(verdict.tailCut) / sampleRate;
    std::uint64_t round = currentRound();
    work_->async([weak = weak_from_this(), samples = std::move(verdict.samples), round]() mutable {
        if (auto self = weak.lock()) self->transcribe(std::move(samples), round);
    });
}

void WhisperRecognizer::cancel()
{
    {
        std::lock_guard guard(roundLock_);
        ++round_;
    }
    stopCapture();
    takeSamples();
}

void WhisperRecognizer::prepare()
{
    if (!resolveModel(prefModelName)) return;
    work_->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->ensureContext();
    });
}

void WhisperRecognizer::shutdown()
{
    work_->sync([this] {
        {
            std::lock_guard guard(roundLock_);
            ++round_;
        }
        ctx_.reset();
        loadedPath_.reset();
    });
    stopCapture();
    takeSamples();
}

// --- the work queue ------------------------------------------------------------

WhisperRecognizer::Context WhisperRecognizer::loadModel(const fs::path& model, bool gpu)
{
    if (!isWholeModelFile(model) || !whisperBackend::ensureCpuBackend()) return nullptr;
    whisper_context_params params = whisper_context_default_params();
    params.use_gpu = gpu;
    // A damaged model file may throw from inside the loader; it counts as no model.
    try {
        return Context(whisper_init_from_file_with_params(model.c_str(), params));
    } catch (...) {
        return nullptr;
    }
}

WhisperRecognizer::Transcript WhisperRecognizer::recognise(whisper_context* context, const std::vector<float>& samples,
                                                           const std::optional<fs::path>& vadModel)
{
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.n_threads = threadCount();
    params.translate = false;
    params.no_context = true;
    params.no_timestamps = true;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.suppress_nst = true;
    params.language = "en";
    std::string vadPath;  // outlives the call
    if (vadModel) {
        vadPath = vadModel->string();
        params.vad = true;
        params.vad_model_path = vadPath.c_str();
    }
    Transcript transcript;
    try {
        int rc = whisper_full(context, params, samples.data(), static_cast<int>(samples.size()));
        // After a failed run the segment accessors still hold the previous run's text.
        if (rc != 0) {
            transcript.failure = "识别失败（whisper rc=" + std::to_string(rc) + "）";
            return transcript;
        }
        std::string text;
        int count = whisper_full_n_segments(context);
        for (int i = 0; i < count; ++i)
            if (const char* segment = whisper_full_get_segment_text(context, i)) text += segment;
        transcript.ok = true;
        transcript.text = text::trimWhitespaceAndNewlines(text);
    } catch (const std::exception& error) {
        // A model damaged inside its vocabulary loads, then throws here.
        transcript.failure = std::string("识别失败（whisper 异常：") + error.what() + "）";
        transcript.spoiled = true;
    } catch (...) {
        transcript.failure = "识别失败（whisper 异常）";
        transcript.spoiled = true;
    }
    return transcript;
}

whisper_context* WhisperRecognizer::ensureContext()
{
    auto model = resolveModel(prefModelName);
    if (ctx_ && model && model == loadedPath_) return ctx_.get();
    if (!model) return nullptr;  // a context loaded earlier stays, unused
    ctx_.reset();
    loadedPath_.reset();
    ctx_ = loadModel(*model, prefGpuEnabled);
    if (!ctx_) return nullptr;
    loadedPath_ = model;
    systemLog("PelloraMac: whisper 模型已加载 " + model->filename().string() + " (gpu=" + (prefGpuEnabled ? "1" : "0") +
              ")");
    return ctx_.get();
}

void WhisperRecognizer::transcribe(std::vector<float> samples, std::uint64_t round)
{
    if (currentRound() != round) return;
    whisper_context* context = ensureContext();
    if (!context) {
        deliver(round, [message = notInstalledMessage()](WhisperRecognizer& self) {
            if (self.onError) self.onError("NO_ENGINE_RESPONSE", message);
        });
        return;
    }
    Transcript transcript = recognise(context, samples, resolveVadModel());
    if (transcript.spoiled) {
        // The next round loads the file again rather than trust what is left.
        ctx_.reset();
        loadedPath_.reset();
    }
    deliver(round, [transcript = std::move(transcript)](WhisperRecognizer& self) {
        if (transcript.ok) {
            if (self.onFinal) self.onFinal(transcript.text);
        } else if (self.onError) {
            self.onError("ASR_FAILED", transcript.failure);
        }
    });
}

void WhisperRecognizer::deliver(std::uint64_t round, std::function<void(WhisperRecognizer&)> result)
{
    dispatch::mainAsync([weak = weak_from_this(), round, result = std::move(result)] {
        auto self = weak.lock();
        if (self && self->currentRound() == round) result(*self);
    });
}

}  // namespace pellora

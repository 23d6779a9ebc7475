#include "services/WhisperRecognizer.h"

#include "platform/AudioCapture.h"
#include "platform/AudioConverter.h"
#include "platform/Paths.h"
#include "platform/SystemLog.h"
#include "support/Text.h"

#include <whisper.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <exception>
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

whisper_context* WhisperRecognizer::ensureContext()
{
    auto model = resolveModel(prefModelName);
    if (ctx_ && model && model == loadedPath_) return ctx_.get();
    if (!model) return nullptr;  // a context loaded earlier stays, unused
    ctx_.reset();
    loadedPath_.reset();
    whisper_context_params params = whisper_context_default_params();
    params.use_gpu = prefGpuEnabled;
    // A damaged model file throws from inside the loader; it counts as no model.
    try {
        ctx_.reset(whisper_init_from_file_with_params(model->c_str(), params));
    } catch (...) {
        ctx_.reset();
    }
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
    std::string vadPath;
    if (auto vad = resolveVadModel()) {
        vadPath = vad->string();
        params.vad = true;
        params.vad_model_path = vadPath.c_str();
    }

    auto fail = [this, round](const std::string& message) {
        deliver(round, [message](WhisperRecognizer& self) {
            if (self.onError) self.onError("ASR_FAILED", message);
        });
    };
    std::string text;
    try {
        int rc = whisper_full(context, params, samples.data(), static_cast<int>(samples.size()));
        // After a failed run the segment accessors still hold the previous run's text.
        if (rc != 0) return fail("识别失败（whisper rc=" + std::to_string(rc) + "）");
        int count = whisper_full_n_segments(context);
        for (int i = 0; i < count; ++i)
            if (const char* segment = whisper_full_get_segment_text(context, i)) text += segment;
    } catch (const std::exception& error) {
        // A model damaged inside its vocabulary loads, then throws here. The
        // context is no longer trusted; the next round loads the file again.
        ctx_.reset();
        loadedPath_.reset();
        return fail(std::string("识别失败（whisper 异常：") + error.what() + "）");
    } catch (...) {
        ctx_.reset();
        loadedPath_.reset();
        return fail("识别失败（whisper 异常）");
    }
    deliver(round, [text = text::trimWhitespaceAndNewlines(text)](WhisperRecognizer& self) {
        if (self.onFinal) self.onFinal(text);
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

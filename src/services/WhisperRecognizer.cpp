#include "services/WhisperRecognizer.h"

#include "platform/AudioCapture.h"
#include "platform/AudioConverter.h"
#include "platform/System.h"
#include "platform/SystemLog.h"
#include "services/ModelContainer.h"
#include "services/ModelFiles.h"
#include "services/WhisperBackend.h"
#include "support/DiagnosticLog.h"
#include "support/Text.h"

#include <ggml.h>
#include <whisper.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>

namespace pellora {

namespace fs = std::filesystem;

namespace {

constexpr float kSilentPeak = 0.0005f;   // below: the microphone heard nothing
constexpr float kQuietPeak = 0.15f;      // below: speech is raised
constexpr float kTargetPeak = 0.7f;
constexpr float kMaxGain = 8.0f;
constexpr std::size_t kMinSamples = 4800;  // 0.3 s
constexpr std::size_t kTrimPad = 1920;     // 0.12 s kept around the speech

float peakOf(const std::vector<float>& samples)
{
    float peak = 0;
    for (float sample : samples) peak = std::max(peak, std::fabs(sample));
    return peak;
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

std::optional<fs::path> WhisperRecognizer::resolveModel(std::string_view pref)
{
    return model_files::recognitionModel(pref, model_files::recognitionDirs());
}

std::optional<fs::path> WhisperRecognizer::resolveVadModel()
{
    return model_files::voiceActivityModel(model_files::recognitionDirs());
}

std::optional<fs::path> WhisperRecognizer::usableVadModel()
{
    auto vad = resolveVadModel();
    if (!vad || model_container::isWholeVoiceActivityModel(*vad)) return vad;
    diagnostic_log::appendStt("语音检测模型无法使用，本次识别不做语音检测：" + vad->string());
    return std::nullopt;
}

int WhisperRecognizer::threadsFor(unsigned processors)
{
    // ggml's workers spin at every barrier: one of them without a core of its
    // own stalls all the others. So recognition takes half of what the process
    // may use, and the sound server, the page and whatever else runs keep the
    // rest. On a single processor a second worker could only ever spin while
    // the first computes: one thread alone is ten times faster there.
    if (processors == 1) return 1;
    return std::clamp(static_cast<int>(processors / 2), 2, 8);
}

int WhisperRecognizer::recognitionThreads()
{
    return threadsFor(system::usableProcessors());
}

namespace {

std::string userModelsFolderText()
{
    std::string folder = model_files::userModelsDir().lexically_normal().string();
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

}  // namespace

std::string WhisperRecognizer::notInstalledMessage()
{
    return "语音模型未安装：请在设置里下载语音包，或把 ggml 模型文件（.bin）放到 " + userModelsFolderText() + " 文件夹";
}

std::string WhisperRecognizer::damagedModelMessage(const fs::path& model)
{
    return "语音模型文件已损坏（" + model.filename().string() + "）：请在设置里重新下载语音包，或把完好的 ggml 模型文件（.bin）放到 "
           + userModelsFolderText() + " 文件夹";
}

std::string WhisperRecognizer::noModelMessage(std::string_view pref)
{
    // A file the lookup took but the library would not load is as damaged as one it passed over.
    auto lookup = model_files::lookUpRecognitionModel(pref, model_files::recognitionDirs());
    if (lookup.model) return damagedModelMessage(*lookup.model);
    if (lookup.damaged) return damagedModelMessage(*lookup.damaged);
    return notInstalledMessage();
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

WhisperRecognizer::WhisperRecognizer()
    : capture_(std::make_unique<dispatch::Queue>("pellora.capture", 1)),
      work_(std::make_unique<dispatch::Queue>("pellora.whisper", 1))
{
    quietLibraryLog();
}

WhisperRecognizer::~WhisperRecognizer()
{
    supersede();  // a transcription under way stops before its queue is joined
    onCapture([this] { stopCapture(); });
}

void WhisperRecognizer::supersede()
{
    std::lock_guard guard(roundLock_);
    ++round_;
}

std::uint64_t WhisperRecognizer::currentRound() const
{
    std::lock_guard guard(roundLock_);
    return round_;
}

void WhisperRecognizer::onCapture(const dispatch::Task& task)
{
    if (capture_->isCurrent()) task();  // the last owner let go inside a capture job
    else capture_->sync(task);
}

void WhisperRecognizer::start()
{
    dispatch::assertMainThread();
    supersede();
    capturedSeconds = 0;
    capture_->async([weak = weak_from_this(), round = currentRound()] {
        if (auto self = weak.lock()) self->openCapture(round);
    });
}

void WhisperRecognizer::openCapture(std::uint64_t round)
{
    // Starts that a newer one has overtaken open nothing: a storm of starts and
    // stops from the page opens the microphone once, for the last of them.
    if (currentRound() != round) return;
    stopCapture();
    auto fail = [this, round](std::string code, std::string message) {
        deliver(round, [code = std::move(code), message = std::move(message)](WhisperRecognizer& self) {
            if (self.onError) self.onError(code, message);
        });
    };
    auto engine = std::make_unique<AudioCapture>();
    auto format = engine->inputFormat();
    if (!format || format.value().sampleRate <= 0) return fail("NO_ENGINE_RESPONSE", "没有可用的音频输入设备");
    auto converter = AudioConverter::make(format.value());
    if (!converter) return fail("START_FAILED", "音频格式转换不可用");
    {
        std::lock_guard guard(sampleLock_);
        samples_.clear();
        samples_.reserve(maxSamples);
        converter_ = std::move(converter.value());
        capturing_ = round;
        heard_ = false;
    }
    // The tap may use `this` plainly: the recognizer stops capture before it
    // goes, and stopping waits for the last call of the tap.
    auto started = engine->start(format.value(), [this](const float* samples, std::size_t frames) {
        consume(samples, frames);
    });
    if (!started) {
        std::lock_guard guard(sampleLock_);
        converter_.reset();
        return fail("START_FAILED", started.error().message);
    }
    engine_ = std::move(engine);
}

void WhisperRecognizer::consume(const float* samples, std::size_t frames)
{
    std::lock_guard guard(sampleLock_);
    if (!converter_) return;  // capture has stopped
    // A buffer that fails to convert is lost alone; capture goes on.
    (void)converter_->convert(samples, frames, samples_);
    // The round is ready when sound flows, not when the stream opens: a source
    // may take seconds to deliver its first data, and a hold that counts from
    // the ready signal must find all of it here.
    if (!heard_) {
        heard_ = true;
        deliver(capturing_, [](WhisperRecognizer& self) {
            if (self.onReady) self.onReady();
        });
    }
}

void WhisperRecognizer::stopCapture(bool keepTheTail)
{
    if (!engine_) return;
    // Not under sampleLock_: stopping waits for a tap call that may be waiting for it.
    if (keepTheTail) engine_->finish();
    else engine_->stop();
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

void WhisperRecognizer::finish()
{
    dispatch::assertMainThread();
    capture_->async([weak = weak_from_this(), round = currentRound()] {
        auto self = weak.lock();
        if (!self) return;
        self->stopCapture(true);
        self->deliver(round, [samples = self->takeSamples()](WhisperRecognizer& recognizer) mutable {
            recognizer.judge(std::move(samples));
        });
    });
}

void WhisperRecognizer::judge(std::vector<float> samples)
{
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
    work_->async([weak = weak_from_this(), samples = std::move(verdict.samples), round = currentRound()]() mutable {
        if (auto self = weak.lock()) self->transcribe(std::move(samples), round);
    });
}

void WhisperRecognizer::cancel()
{
    dispatch::assertMainThread();
    supersede();
    capture_->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->stopCapture();
            self->takeSamples();
        }
    });
}

void WhisperRecognizer::prepare()
{
    dispatch::assertMainThread();
    if (!resolveModel(prefModelName)) return;
    work_->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->ensureContext();
    });
}

void WhisperRecognizer::shutdown()
{
    dispatch::assertMainThread();
    // Superseded first, so that a transcription under way stops instead of being waited for.
    supersede();
    work_->sync([this] {
        ctx_.reset();
        loadedPath_.reset();
    });
    onCapture([this] {
        stopCapture();
        takeSamples();
    });
}

// --- the work queue ------------------------------------------------------------

WhisperRecognizer::Context WhisperRecognizer::loadModel(const fs::path& model, bool gpu)
{
    if (!model_container::isWholeRecognitionModel(model) || !whisperBackend::ensureCpuBackend()) return nullptr;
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
                                                           const std::optional<fs::path>& vadModel, int threads,
                                                           const std::function<bool()>& stop)
{
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.n_threads = threads;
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
    std::function<bool()> shouldStop = stop;  // outlives the call
    if (shouldStop) {
        params.abort_callback = [](void* asked) { return (*static_cast<std::function<bool()>*>(asked))(); };
        params.abort_callback_user_data = &shouldStop;
    }
    Transcript transcript;
    try {
        int rc = whisper_full(context, params, samples.data(), static_cast<int>(samples.size()));
        // After a failed run the segment accessors still hold the previous run's text.
        if (rc != 0) {
            transcript.stopped = stop && stop();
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
        deliver(round, [message = noModelMessage(prefModelName)](WhisperRecognizer& self) {
            if (self.onError) self.onError("NO_ENGINE_RESPONSE", message);
        });
        return;
    }
    // A newer round, a cancel or quitting stops the library where it is.
    Transcript transcript = recognise(context, samples, usableVadModel(), recognitionThreads(),
                                      [this, round] { return currentRound() != round; });
    if (transcript.stopped) {
        diagnostic_log::appendStt("识别中止：这一轮已被新的一轮或退出取代");
        return;
    }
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

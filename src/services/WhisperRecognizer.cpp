#include "services/WhisperRecognizer.h"

#include "platform/AudioCapture.h"
#include "platform/AudioConverter.h"
#include "platform/System.h"
#include "platform/SystemLog.h"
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
#include <fstream>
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

// Reads a file in the library's model container by the sizes it states,
// never past its end.
class ContainerReader {
public:
    explicit ContainerReader(const fs::path& file) : in_(file, std::ios::binary)
    {
        std::error_code error;
        total_ = static_cast<std::int64_t>(fs::file_size(file, error));
        if (error) in_.setstate(std::ios::failbit);
    }

    bool read32(std::int32_t& value) { return static_cast<bool>(in_.read(reinterpret_cast<char*>(&value), sizeof value)); }
    bool positive(std::int32_t& value) { return read32(value) && value > 0; }
    bool skip(std::int64_t bytes)
    {
        if (!in_ || bytes < 0 || bytes > total_ - position()) return false;
        return static_cast<bool>(in_.seekg(bytes, std::ios::cur));
    }
    bool readText(std::int64_t length, std::string& text)
    {
        if (!in_ || length < 0 || length > total_ - position()) return false;
        text.resize(static_cast<std::size_t>(length));
        return static_cast<bool>(in_.read(text.data(), length));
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
    std::int64_t position() { return static_cast<std::int64_t>(in_.tellg()); }

    std::ifstream in_;
    std::int64_t total_ = 0;
};

// Whether `file` is a whole model in the library's container: its header makes
// sense, and its vocabulary and tensors, walked by their own sizes, end exactly
// at the end of the file. The loader takes a file without tensors for an
// empty test model and one cut short for whatever its reads return, and the
// library then aborts the process on the nonsense; so such a file never
// reaches it. Which tensors the model needs is still the loader's check.
bool isWholeModelFile(const fs::path& file)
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

// The same for a voice-activity model, which the library loads inside every
// transcription and never checks: it takes a file without tensors for an
// empty test model and then ends the process in an assertion. Its loader
// builds four encoder layers and, with them, fifteen tensors; a usable file
// says so and holds each of them once.
bool isWholeVoiceActivityModelFile(const fs::path& file)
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
    if (!vad || isWholeVoiceActivityModelFile(*vad)) return vad;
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

std::string WhisperRecognizer::notInstalledMessage()
{
    std::string folder = model_files::userModelsDir().lexically_normal().string();
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return "语音模型未安装：请在设置里下载语音包，或把 ggml 模型文件（.bin）放到 " + folder + " 文件夹";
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
        deliver(round, [message = notInstalledMessage()](WhisperRecognizer& self) {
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

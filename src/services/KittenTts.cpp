/*
 * Speaks text with an offline sherpa-onnx voice, playing each chunk as soon as it is synthesized.
 * create picks a model folder, has a separate process prove that it loads, and only then loads it
 * here. speak makes an utterance current and queues its synthesis; the library's callback passes
 * chunks through acceptChunk and schedule to the player, and each buffer reports back to
 * bufferDone. An utterance finishes when synthesis has returned and no buffer is pending,
 * whichever comes last. lock_ guards the current utterance, its counters and flags, and the token,
 * and is released before the player is called.
 */
#include "services/KittenTts.h"

#include "platform/AudioPlayer.h"
#include "platform/Dispatch.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Subprocess.h"
#include "services/ModelFiles.h"
#include "services/SherpaOnnx.h"
#include "support/DiagnosticLog.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>

namespace pellora {

namespace fs = std::filesystem;

// speak takes an index into this table, not a speaker id, so the order matters: index 1 selects
// speaker 4. The model check tries each of these speakers.
const std::array<KittenTts::Role, 4> KittenTts::roles = {{
    {7, "Kiki", "female"},
    {4, "Hugo", "male"},
    {3, "Luna", "female"},
    {0, "Jasper", "male"},
}};

namespace {

// Used when the library reports a rate below 1, which includes a call that threw.
constexpr int kFallbackSampleRate = 24000;

std::string milliseconds(double elapsed)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.0f ms", elapsed);
    return text;
}

std::string describe(const std::exception_ptr& error)
{
    // Rethrowing is the way to get back at the type behind an exception_ptr.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

// The engine configuration of a model folder, with the strings it points into.
struct ModelConfig {
    explicit ModelConfig(const fs::path& dir)
        : model((dir / "model.fp32.onnx").string()),
          voices((dir / "voices.bin").string()),
          tokens((dir / "tokens.txt").string()),
          dataDir((dir / "espeak-ng-data").string())
    {
        // Clears the C struct first, so that the fields not set below are zero or null and not
        // garbage.
        std::memset(&config, 0, sizeof config);
        config.model.kitten.model = model.c_str();
        config.model.kitten.voices = voices.c_str();
        config.model.kitten.tokens = tokens.c_str();
        config.model.kitten.data_dir = dataDir.c_str();
        config.model.kitten.length_scale = 1.0f;
        config.model.num_threads = 2;
        config.model.debug = 0;
        config.model.provider = provider.c_str();
        config.max_num_sentences = 1;
    }
    // config holds pointers into this object's own strings; a copy would go on pointing into the
    // original.
    ModelConfig(const ModelConfig&) = delete;
    ModelConfig& operator=(const ModelConfig&) = delete;

    std::string model, voices, tokens, dataDir, provider = "cpu";
    SherpaTtsConfig config;
};

// The library throws through its C interface on a corrupt model: every call
// is made through this, and an exception becomes an empty result.
template <class Call>
auto guarded(Call call, std::string* failure = nullptr) -> decltype(call())
{
    try {
        return call();
    } catch (...) {
        if (failure) *failure = describe(std::current_exception());
        // Gives null for a pointer and 0 for a number. A call returning void cannot use this,
        // which is why the destroy calls are wrapped in lambdas that return 0.
        return {};
    }
}

// --- the model check ---------------------------------------------------------

// What the verdict on a folder depends on: each entry's size and modification time.
std::string fingerprint(const fs::path& dir)
{
    std::string key;
    for (auto entry : model_files::voiceEntries) {
        std::error_code error;
        fs::path path = dir / entry;
        // The error_code overloads do not throw: a missing file yields an error value that still
        // goes into the key, so its later arrival changes the fingerprint. A directory counts with
        // size 0 and its own modification time.
        auto size = fs::is_directory(path, error) ? 0 : fs::file_size(path, error);
        auto time = fs::last_write_time(path, error).time_since_epoch().count();
        key += std::string(entry) + ":" + std::to_string(size) + ":" + std::to_string(time) + ";";
    }
    return key;
}

nlohmann::json readVerdicts(const fs::path& file)
{
    auto text = files::readAll(file);
    if (!text) return nlohmann::json::object();
    // Damaged text parses to a discarded value, which is not an object, so it counts as no
    // verdicts and the folder is checked again.
    auto verdicts = nlohmann::json::parse(text.value(), nullptr, false);
    return verdicts.is_object() ? verdicts : nlohmann::json::object();
}

// Whether the folder can be loaded without taking the process down: the
// checker loads it in a process of its own. Verdicts are kept per folder until
// one of its entries changes. `detail` says why not.
bool modelDirUsable(const fs::path& dir, const KittenTts::Setup& setup, std::string& detail)
{
    const std::string key = fingerprint(dir);
    auto verdicts = readVerdicts(setup.verdicts);
    const auto known = verdicts.find(dir.string());
    // A refusal is kept just like an approval: a folder that failed is not tried again until its
    // fingerprint changes.
    if (known != verdicts.end() && known->is_object() && known->value("key", "") == key) {
        detail = known->value("detail", "");
        return known->value("ok", false);
    }
    auto status = subprocess::run({.program = setup.checker, .arguments = {dir.string()}});
    if (!status) {
        detail = "检查程序无法启动：" + status.error().message;
        return false;  // not kept: the next launch tries again
    }
    bool ok = status.value() == 0;
    detail = ok ? "" : "检查进程退出状态 " + std::to_string(status.value());
    // Replaces the old verdict of this folder and keeps those of others. A failed write is
    // ignored, as it costs only another check next time.
    verdicts[dir.string()] = {{"key", key}, {"ok", ok}, {"detail", detail}};
    (void)files::replaceAtomically(setup.verdicts, verdicts.dump());
    return ok;
}

}  // namespace

// --- construction ------------------------------------------------------------

struct KittenTts::Utterance {
    // Both callbacks are posted through dispatch::mainAsync and are not run on the synthesis
    // queue.
    std::function<void()> onStart;
    std::function<void()> onFinish;
    int pending = 0;         // buffers scheduled and not yet played or dropped
    bool generated = false;  // synthesis has returned
    bool started = false;    // a chunk was accepted
    bool aborted = false;    // stopped, superseded or finished: blocks further chunks and onFinish
};

KittenTts::Setup KittenTts::defaultSetup()
{
    Setup setup;
    setup.candidates = model_files::voiceDirs();
    setup.checker = paths::privateLibDir() / "pellora-kitten-check";
    setup.verdicts = paths::appSupportDir() / "kitten_check.json";
    return setup;
}

std::optional<fs::path> KittenTts::locateModelDir(const std::vector<fs::path>& candidates)
{
    return model_files::voiceFolder(candidates);
}

std::shared_ptr<KittenTts> KittenTts::create(const Setup& setup)
{
    auto dir = locateModelDir(setup.candidates);
    if (!dir) {
        log("跳过：没有找到 tts/kitten 模型目录（朗读回退系统音色）");
        return nullptr;
    }
    std::string detail;
    if (!modelDirUsable(*dir, setup, detail)) {
        log("跳过：模型目录 " + dir->string() + " 未通过检查（" + detail + "），朗读回退系统音色");
        return nullptr;
    }
    // Has to outlive the create call below, because its config points into its strings.
    ModelConfig model(*dir);
    auto loadStart = std::chrono::steady_clock::now();
    std::string failure;
    const SherpaOnnxOfflineTts* tts = guarded([&] { return SherpaOnnxCreateOfflineTts(&model.config); }, &failure);
    if (!tts) {
        log("加载失败：SherpaOnnxCreateOfflineTts 返回空（模型或配置无效）" + (failure.empty() ? "" : " " + failure));
        return nullptr;
    }
    // guarded turns an exception into 0, so a failing query leads to the fallback rate and does
    // not abandon the loaded engine.
    int reportedRate = guarded([&] { return SherpaOnnxOfflineTtsSampleRate(tts); });
    int speakers = guarded([&] { return SherpaOnnxOfflineTtsNumSpeakers(tts); });
    int sampleRate = reportedRate >= 1 ? reportedRate : kFallbackSampleRate;
    const char* version = guarded([] { return SherpaOnnxGetVersionStr(); });
    // The instance takes over tts and destroys it in its destructor. It has to be owned by a
    // shared_ptr, since queued work and buffer handlers reach it through weak_from_this.
    auto instance = std::shared_ptr<KittenTts>(new KittenTts(tts, sampleRate, speakers));

    double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - loadStart).count();
    std::string ids;
    for (const auto& role : roles) ids += (ids.empty() ? "" : "/") + std::to_string(role.speakerId);
    log("已加载：" + dir->string() + " | " + std::to_string(sampleRate) + "Hz / " + std::to_string(speakers) +
        " 个 speaker | sherpa-onnx " + (version ? version : "") + " | " + milliseconds(elapsed) + " | sid 白名单 " + ids);
    return instance;
}

KittenTts::KittenTts(const SherpaOnnxOfflineTts* tts, int sampleRate, int numSpeakers)
    : tts_(tts),
      sampleRate_(sampleRate),
      numSpeakers_(numSpeakers),
      player_(std::make_unique<AudioPlayer>(sampleRate)),
      queue_(std::make_unique<dispatch::Queue>("pellora.kitten.tts", 1))
{
}

KittenTts::~KittenTts()
{
    // The player goes first, then the engine. A running synthesize holds a strong reference, so
    // the engine is not destroyed in the middle of generate.
    player_->stop();
    player_.reset();
    guarded([this] {
        SherpaOnnxDestroyOfflineTts(tts_);
        return 0;
    });
}

void KittenTts::log(std::string_view text) noexcept
{
    diagnostic_log::appendTts(text);
}

// --- speaking ----------------------------------------------------------------

void KittenTts::speak(const std::string& text, int roleIndex, float speed, std::function<void()> onStart,
                      std::function<void()> onFinish)
{
    // An index out of range is pulled to the nearest role: -1 gives 0 and 9 gives 3.
    const Role& role = roles[static_cast<std::size_t>(std::clamp(roleIndex, 0, static_cast<int>(roles.size()) - 1))];
    // Keeps the speed within 0.5 to 1.6, so 0.2 becomes 0.5 and 2.0 becomes 1.6.
    const float clampedSpeed = std::min(std::max(speed, 0.5f), 1.6f);
    auto utt = std::make_shared<Utterance>();
    utt->onStart = std::move(onStart);
    utt->onFinish = std::move(onFinish);
    std::uint64_t token;
    {
        std::lock_guard guard(lock_);
        // From here on acceptChunk refuses chunks of the earlier utterance. Marking it aborted
        // also keeps its onFinish from running.
        token = ++token_;
        if (current_) current_->aborted = true;
        current_ = utt;
    }
    // Silences what the earlier utterance had queued. This happens outside the lock, because the
    // buffers' handler, bufferDone, takes it.
    player_->stop();
    // The text is copied into the job, which may run long after the caller returned. If the
    // instance is gone by then, neither callback runs.
    queue_->async([weak = weak_from_this(), text, sid = role.speakerId, clampedSpeed, utt, token] {
        if (auto self = weak.lock()) self->synthesize(text, sid, clampedSpeed, utt, token);
    });
}

void KittenTts::stop()
{
    {
        std::lock_guard guard(lock_);
        // A stopped utterance gets no onFinish. Synthesis under way is not waited for: it ends
        // when its next chunk is refused.
        if (current_) current_->aborted = true;
        current_.reset();
    }
    player_->stop();
}

void KittenTts::synthesize(const std::string& text, std::int32_t sid, float speed, const UtteranceRef& utt,
                           std::uint64_t token)
{
    startEngineIfNeeded();
    auto start = std::chrono::steady_clock::now();
    // Blocks until synthesis ends or is cut short. An utterance superseded while still queued gets
    // here too, and is turned away at its first chunk.
    int samples = generate(text, sid, speed, utt, token);
    bool finishNow, interrupted;
    {
        std::lock_guard guard(lock_);
        // Set under the same lock as the pending test, so that exactly one side sees the end. With
        // three chunks of which two have played, pending is 1 and the last bufferDone finishes; if
        // all three have played, or none was made, it is finished here.
        utt->generated = true;
        interrupted = utt->aborted;
        finishNow = utt->pending == 0 && !utt->aborted && current_ == utt;
    }
    double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    char line[160];
    std::snprintf(line, sizeof line, "朗读完成：sid=%d speed=%.2f 样本=%d 用时=%.0f ms%s", sid, static_cast<double>(speed),
                  samples, elapsed, interrupted ? "（被打断）" : "");
    log(line);
    if (finishNow) finish(utt);
}

void KittenTts::startEngineIfNeeded()
{
    if (!player_->isRunning()) {
        if (auto started = player_->start(); !started) log("AudioPlayer 启动失败：" + started.error().message);
    }
    // A player without a sound server drops what it is given: the utterance still ends.
    if (!player_->isPlaying()) player_->play();
}

namespace {

// Passed to the library as the chunk callback's argument, one per synthesis.
struct CallbackBox {
    std::function<bool(const float* samples, int count)> onChunk;
};

std::int32_t chunkCallback(const float* samples, std::int32_t count, float, void* arg)
{
    // Returning 1 tells the library to go on and 0 to stop. An empty chunk is skipped without
    // ending the synthesis.
    if (!samples || !arg || count < 1) return 1;
    try {
        return static_cast<CallbackBox*>(arg)->onChunk(samples, count) ? 1 : 0;
    } catch (...) {
        return 0;  // nothing may unwind through the library
    }
}

}  // namespace

int KittenTts::generate(const std::string& text, std::int32_t sid, float speed, const UtteranceRef& utt,
                        std::uint64_t token)
{
    int sampleCounter = 0;
    SherpaGenerationConfig config;
    std::memset(&config, 0, sizeof config);
    config.silence_scale = 0;
    config.speed = speed;
    config.sid = sid;
    // The library takes a plain function pointer, so the captures travel in this box. It and the
    // counter live on the stack, which is enough because the callback runs only during the
    // generate call below.
    CallbackBox box{[weak = weak_from_this(), utt, token, &sampleCounter](const float* samples, int count) {
        auto self = weak.lock();
        return self && self->acceptChunk(samples, count, utt, token, sampleCounter);
    }};
    std::string failure;
    const SherpaGeneratedAudio* result = guarded(
        [&] { return SherpaOnnxOfflineTtsGenerateWithConfig(tts_, text.c_str(), &config, chunkCallback, &box); }, &failure);
    if (!failure.empty()) log("朗读失败：" + failure);
    // The complete audio is not needed, as its chunks have already gone to the player; it is only
    // given back to the library.
    if (result) {
        guarded([&] {
            SherpaOnnxDestroyOfflineTtsGeneratedAudio(result);
            return 0;
        });
    }
    // Counts the samples of accepted chunks only: 4800 and 2400 followed by a refusal give 7200.
    return sampleCounter;
}

bool KittenTts::acceptChunk(const float* samples, int count, const UtteranceRef& utt, std::uint64_t token,
                            int& sampleCounter)
{
    bool first;
    {
        std::lock_guard guard(lock_);
        // Refuses chunks after stop, after a newer speak or after the end; the false travels back
        // through chunkCallback as 0 and ends the synthesis.
        if (current_ != utt || utt->aborted || token != token_) return false;
        first = !std::exchange(utt->started, true);
        // Counted before the buffer reaches the player, so that bufferDone cannot take the count
        // below zero or see a premature end.
        ++utt->pending;
    }
    sampleCounter += count;
    if (first) dispatch::mainAsync(utt->onStart);
    schedule(samples, count, utt);
    return true;
}

void KittenTts::schedule(const float* samples, int count, const UtteranceRef& utt)
{
    std::vector<float> buffer;
    try {
        // The player needs its own copy, since playback outlasts the callback and the samples
        // belong to the library.
        buffer.assign(samples, samples + count);
    } catch (...) {
        // The chunk is dropped, but it was counted: uncount it so the utterance still ends.
        bufferDone(utt);
        return;
    }
    player_->schedule(std::move(buffer), [weak = weak_from_this(), utt] {
        if (auto self = weak.lock()) self->bufferDone(utt);
    });
    // A stop may have come between the acceptance and the scheduling; what
    // was just queued for a stopped utterance must not be heard.
    bool stale;
    {
        std::lock_guard guard(lock_);
        stale = utt->aborted;
    }
    if (stale) player_->stop();
}

void KittenTts::bufferDone(const UtteranceRef& utt)
{
    bool finishNow;
    {
        std::lock_guard guard(lock_);
        // Runs once for each accepted chunk, whether it was played, dropped or could not be
        // copied. While synthesis is still going, a count of 0 means only that playback has caught
        // up.
        --utt->pending;
        finishNow = utt->pending == 0 && utt->generated && !utt->aborted && current_ == utt;
    }
    if (finishNow) finish(utt);
}

void KittenTts::finish(const UtteranceRef& utt)
{
    bool wasAborted;
    {
        std::lock_guard guard(lock_);
        // stop or a newer speak may have come in after the caller dropped the lock; the exchange
        // detects that and also limits onFinish to one call.
        wasAborted = std::exchange(utt->aborted, true);
        // Only clears its own entry, so a newer utterance stays current.
        if (current_ == utt) current_.reset();
    }
    if (!wasAborted && utt->onFinish) dispatch::mainAsync(utt->onFinish);
}

// --- the checker's side ----------------------------------------------------------

int KittenTts::checkModelDirInThisProcess(const fs::path& dir)
{
    ModelConfig model(dir);
    const SherpaOnnxOfflineTts* tts = guarded([&] { return SherpaOnnxCreateOfflineTts(&model.config); });
    // The statuses become the checker's exit status: 1 for a failed load, 3 for a speaker without
    // audio, 4 for an exception. If the library ends the process, the 0 at the end is never
    // returned.
    if (!tts) return 1;
    int status = 0;
    try {
        (void)SherpaOnnxOfflineTtsSampleRate(tts);
        (void)SherpaOnnxOfflineTtsNumSpeakers(tts);
        // Loading alone is not enough: a short word is synthesized with each offered speaker, so
        // damage that shows only during synthesis is found here as well.
        for (const auto& role : roles) {
            SherpaGenerationConfig config;
            std::memset(&config, 0, sizeof config);
            config.speed = 1.0f;
            config.sid = role.speakerId;
            const SherpaGeneratedAudio* audio =
                SherpaOnnxOfflineTtsGenerateWithConfig(tts, "Hi.", &config, [](const float*, std::int32_t, float, void*) { return 1; }, nullptr);
            if (!audio) {
                status = 3;
                break;
            }
            SherpaOnnxDestroyOfflineTtsGeneratedAudio(audio);
        }
    } catch (...) {
        status = 4;
    }
    // An exception while destroying the engine is swallowed and leaves the status as it was.
    guarded([&] {
        SherpaOnnxDestroyOfflineTts(tts);
        return 0;
    });
    return status;
}

}  // namespace pellora

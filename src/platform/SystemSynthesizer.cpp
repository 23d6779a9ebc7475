/*
 * Speaks text with espeak-ng through an AudioPlayer and reports start, finish or cancel on the
 * main thread. A request becomes the current utterance, cancels the previous one and is queued;
 * the espeak queue then synthesizes it, and espeak's callback hands each block of samples to the
 * player. An utterance finishes once synthesis is over and its last buffer has been played.
 * Callers, the espeak queue and the player's callbacks meet in the shared state, whose mutex
 * decides whether an utterance finishes or is cancelled. It must be marked as ended before the
 * player is stopped.
 */
#include "platform/SystemSynthesizer.h"

#include "platform/AudioPlayer.h"
#include "platform/Dispatch.h"
#include "platform/SystemLog.h"

#include <espeak-ng/speak_lib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <mutex>

namespace pellora {

namespace {

// espeak's output rate in synchronous mode.
constexpr int kSampleRate = 22050;
constexpr const char* kDefaultVoice = "en-us";

// Every espeak call happens on this one thread: the library is one global state.
dispatch::Queue& espeakQueue()
{
    static dispatch::Queue queue("pellora.espeak", 1);
    return queue;
}

// On the espeak queue only. Missing data must not end the process.
bool espeakReady()
{
    // Runs once per process, so a failure is remembered too and not tried again.
    static const bool ready = [] {
        int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 100, nullptr, espeakINITIALIZE_DONT_EXIT);
        if (rate != kSampleRate) {
            systemLog("PelloraMac: espeak-ng 初始化失败（" + std::to_string(rate) + "），系统语音不可用");
            return false;
        }
        return true;
    }();
    return ready;
}

std::string lowered(std::string text)
{
    // Taking the character as unsigned matters: tolower is undefined for negative values, which
    // bytes of UTF-8 text can be.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string baseName(const char* identifier)
{
    std::string id = identifier ? identifier : "";
    auto slash = id.rfind('/');
    // "gmw/en-US" gives "en-US"; a name without a slash is kept whole.
    return slash == std::string::npos ? id : id.substr(slash + 1);
}

SystemVoice::Gender genderOf(const espeak_VOICE& voice)
{
    switch (voice.gender) {
    case 1: return SystemVoice::Gender::male;
    case 2: return SystemVoice::Gender::female;
    default: return SystemVoice::Gender::unspecified;
    }
}

// On the espeak queue.
std::vector<SystemVoice> listVoices()
{
    std::vector<SystemVoice> voices;
    if (!espeakReady()) return voices;
    // Only espeak's numbered variants ("f3", "m7"): the named ones are mostly novelty voices.
    auto numbered = [](const std::string& file) {
        return file.size() == 2 && (file[0] == 'f' || file[0] == 'm') && file[1] >= '0' && file[1] <= '9';
    };
    // Copied out: the next listing reuses espeak's array.
    struct Variant {
        std::string file, name;
        SystemVoice::Gender gender;
    };
    std::vector<Variant> variants;
    espeak_VOICE variantSpec{};
    variantSpec.languages = "variant";
    for (auto list = espeak_ListVoices(&variantSpec); list && *list; ++list) {
        std::string file = baseName((*list)->identifier);
        if (numbered(file)) variants.push_back({file, (*list)->name ? (*list)->name : file, genderOf(**list)});
    }
    for (auto list = espeak_ListVoices(nullptr); list && *list; ++list) {
        const espeak_VOICE& voice = **list;
        // The first byte of espeak's language list is a priority, not text, so it is skipped.
        std::string language = voice.languages ? voice.languages + 1 : "";
        std::string identifier = voice.identifier ? voice.identifier : "";
        // Keeps languages that begin with "en" and leaves out the MBROLA voices under "mb/".
        if (language.rfind("en", 0) != 0 || identifier.rfind("mb/", 0) == 0) continue;
        std::string spec = lowered(baseName(voice.identifier));
        std::string name = voice.name ? voice.name : spec;
        voices.push_back({spec, name, language, genderOf(voice), 0});
        // espeak accepts a voice and a variant joined by "+", so "en-us" with "f3" is offered as
        // "en-us+f3", with the variant's gender.
        for (const auto& variant : variants)
            voices.push_back({spec + "+" + variant.file, name + ", " + variant.name, language, variant.gender, 0});
    }
    return voices;
}

// espeak's pitch runs from 0 to 100 with 50 as its default.
int espeakPitch(float multiplier)
{
    float m = std::clamp(multiplier, 0.5f, 2.0f);
    // Two straight lines meet at the default: 0.5 gives 0, 0.75 gives 25, 1.0 gives 50, 1.5 gives
    // 75 and 2.0 gives 100. A multiplier of 3 is clamped and also gives 100.
    float pitch = m <= 1.0f ? (m - 0.5f) * 100.0f : 50.0f + (m - 1.0f) * 50.0f;
    return static_cast<int>(std::lround(pitch));
}

}  // namespace

// Held by shared pointer apart from its owner, because notes already on their way to the main
// thread may outlive the synthesizer. Queued jobs and player callbacks hold it weakly and do
// nothing once it is gone.
struct SystemSynthesizer::State : std::enable_shared_from_this<State> {
    struct Utterance {
        std::int64_t tag = 0;
        int pending = 0;  // buffers scheduled and not yet played or dropped
        bool started = false;
        bool generated = false;
        bool ended = false;  // finished or cancelled: nothing more is played or told
    };
    using UtteranceRef = std::shared_ptr<Utterance>;
    enum class Note { start, finish, cancel };

    SystemSynthesizer* owner = nullptr;  // main thread only; none once the owner is gone
    AudioPlayer player{kSampleRate};
    std::mutex lock;  // guards `current` and every utterance's fields
    UtteranceRef current;

    void notify(Note note, std::int64_t tag)
    {
        dispatch::mainAsync([self = shared_from_this(), note, tag] {
            // Read when the note runs, not when it is sent, so a synthesizer destroyed in between
            // gets no call.
            SystemSynthesizer* target = self->owner;
            if (!target) return;
            const auto& callback = note == Note::start ? target->onStart : note == Note::finish ? target->onFinish : target->onCancel;
            if (callback) callback(tag);
        });
    }

    // Ends `utterance` as cancelled unless it has ended already.
    void cancel(const UtteranceRef& utterance)
    {
        if (!utterance) return;
        {
            // `ended` is tested and set under one lock, so only one of cancel and finish can win.
            // The note goes out after the lock is released.
            std::lock_guard guard(lock);
            if (utterance->ended) return;
            utterance->ended = true;
        }
        notify(Note::cancel, utterance->tag);
    }

    void finish(const UtteranceRef& utterance)
    {
        bool started;
        {
            std::lock_guard guard(lock);
            if (utterance->ended) return;
            utterance->ended = true;
            started = utterance->started;
            // A newer request may have taken the place already, and must then stay.
            if (current == utterance) current.reset();
        }
        // Audio that never came still frames the utterance, as every voice does.
        if (!started) notify(Note::start, utterance->tag);
        notify(Note::finish, utterance->tag);
    }

    void bufferPlayed(const UtteranceRef& utterance)
    {
        bool done;
        {
            std::lock_guard guard(lock);
            --utterance->pending;
            // No pending buffers is not enough: playback can catch up with synthesis between two
            // blocks. Only when `generated` is set as well is this the last buffer.
            done = utterance->pending == 0 && utterance->generated && !utterance->ended;
        }
        if (done) finish(utterance);
    }

    // On the espeak queue, from espeak's callback: false stops the synthesis.
    bool accept(const UtteranceRef& utterance, const short* wav, int count)
    {
        // espeak may call without samples, for instance at the end of the text; that is no reason
        // to stop.
        if (!wav || count < 1) return true;
        bool first;
        {
            std::lock_guard guard(lock);
            if (utterance->ended) return false;
            first = !std::exchange(utterance->started, true);
            // Counted before the buffer is scheduled, so that its played callback cannot arrive
            // ahead of the count.
            ++utterance->pending;
        }
        std::vector<float> samples;
        // An exception must not travel through espeak's C code, which called us.
        try {
            samples.resize(static_cast<std::size_t>(count));
        } catch (...) {
            bufferPlayed(utterance);  // never scheduled: it counts as played
            return true;
        }
        // Scales 16-bit samples to the range from -1 to just under 1: 16384 becomes 0.5 and -32768
        // becomes -1.
        for (int i = 0; i < count; ++i) samples[static_cast<std::size_t>(i)] = static_cast<float>(wav[i]) / 32768.0f;
        if (first) notify(Note::start, utterance->tag);
        // The player belongs to this state, so a strong reference here would let the state keep
        // itself alive. The utterance is held strongly, as its count is still needed.
        player.schedule(std::move(samples), [weak = weak_from_this(), utterance] {
            if (auto self = weak.lock()) self->bufferPlayed(utterance);
        });
        // A stop may have come between the check above and the scheduling:
        // what was just queued must not be heard.
        bool stale;
        {
            std::lock_guard guard(lock);
            stale = utterance->ended;
        }
        // Buffers are scheduled only from the espeak queue, which is still busy with this
        // utterance, so no newer one has sound in the player yet.
        if (stale) player.stop();
        return !stale;
    }

    // On the espeak queue.
    void synthesize(const UtteranceRef& utterance, const SpeechRequest& request)
    {
        {
            // A request cancelled while it waited in the queue is dropped before espeak does any
            // work.
            std::lock_guard guard(lock);
            if (utterance->ended) return;
        }
        if (espeakReady()) {
            if (!player.isRunning()) {
                if (auto started = player.start(); !started)
                    systemLog("PelloraMac: 系统语音无法播放：" + started.error().message);
            }
            if (!player.isPlaying()) player.play();
            // Falls back to the default voice both when none was asked for and when espeak refuses
            // the name.
            if (!request.voice || espeak_SetVoiceByName(request.voice->c_str()) != EE_OK) espeak_SetVoiceByName(kDefaultVoice);
            espeak_SetParameter(espeakRATE, static_cast<int>(std::lround(std::clamp(request.wordsPerMinute, minimumRate, maximumRate))), 0);
            espeak_SetParameter(espeakPITCH, espeakPitch(request.pitchMultiplier), 0);
            espeak_SetParameter(espeakVOLUME, static_cast<int>(std::lround(std::clamp(request.volume, 0.0f, 1.0f) * 100)), 0);
            // The callback is a plain function without a pointer of ours, so it finds its target
            // here. In synchronous mode every callback comes before espeak_Synth returns, which
            // makes clearing it afterwards enough.
            active() = {this, utterance};
            // The size includes the terminating NUL.
            espeak_Synth(request.text.c_str(), request.text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, nullptr);
            active() = {};
        }
        bool done;
        {
            std::lock_guard guard(lock);
            utterance->generated = true;
            // Covers the case where the buffers were all played before `generated` was set, or
            // where there were none, as when espeak is not available. Otherwise the last
            // `bufferPlayed` finishes the utterance.
            done = utterance->pending == 0 && !utterance->ended;
        }
        if (done) finish(utterance);
    }

    // The synthesis espeak's callback feeds; set only around espeak_Synth.
    struct Active {
        State* state = nullptr;
        UtteranceRef utterance;
    };
    static Active& active()
    {
        static Active value;
        return value;
    }
    static int onSamples(short* wav, int count, espeak_EVENT*)
    {
        Active& now = active();
        if (!now.state) return 1;
        // espeak goes on at 0 and aborts the synthesis at 1.
        return now.state->accept(now.utterance, wav, count) ? 0 : 1;
    }
};

SystemSynthesizer::SystemSynthesizer() : state_(std::make_shared<State>())
{
    state_->owner = this;
}

SystemSynthesizer::~SystemSynthesizer()
{
    // Cleared before stopping, so the cancel note sent by the next call finds no owner and never
    // reaches a destroyed object.
    state_->owner = nullptr;
    stopSpeaking();
}

std::vector<SystemVoice> SystemSynthesizer::installedVoices()
{
    std::vector<SystemVoice> voices;
    espeakQueue().sync([&voices] {
        voices = listVoices();
        if (espeakReady()) espeak_SetSynthCallback(&State::onSamples);
    });
    return voices;
}

std::optional<SystemVoice> SystemSynthesizer::voiceForLanguage(const std::string& code)
{
    std::string wanted = lowered(code);
    // "en_US" is looked up as "en-us".
    std::replace(wanted.begin(), wanted.end(), '_', '-');
    for (auto& voice : installedVoices()) {
        // A "+" marks a variant; only the plain voice stands for its language.
        if (voice.language == wanted && voice.identifier.find('+') == std::string::npos) return voice;
    }
    return std::nullopt;
}

void SystemSynthesizer::speak(SpeechRequest request)
{
    auto utterance = std::make_shared<State::Utterance>();
    utterance->tag = request.tag;
    State::UtteranceRef previous;
    {
        std::lock_guard guard(state_->lock);
        // Swapped under the lock but cancelled after it is released, since `cancel` takes the same
        // mutex, which is not recursive.
        previous = std::exchange(state_->current, utterance);
    }
    // Cancelling comes before stopping the player: buffers dropped by the stop also count down
    // `pending`, and with `ended` unset the last of them could report a finish instead of a
    // cancel.
    state_->cancel(previous);
    state_->player.stop();
    espeakQueue().async([weak = std::weak_ptr<State>(state_), utterance, request = std::move(request)] {
        auto state = weak.lock();
        if (!state) return;
        if (espeakReady()) espeak_SetSynthCallback(&State::onSamples);
        state->synthesize(utterance, request);
    });
}

void SystemSynthesizer::stopSpeaking()
{
    State::UtteranceRef previous;
    {
        std::lock_guard guard(state_->lock);
        // With no current utterance left, a second stop finds nothing to cancel and sends no
        // second note.
        previous = std::exchange(state_->current, nullptr);
    }
    state_->cancel(previous);
    state_->player.stop();
}

}  // namespace pellora

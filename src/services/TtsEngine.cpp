/*
 * Speaks text through one of two back ends, the offline voice or the system synthesizer, and
 * reports start and end to the page. chooseVoice() settles the back end and builds the matching
 * voice table; voiceIndex_ is a position in that table, so it is resolved again whenever the table
 * is rebuilt. speak() and stop() raise gen_, and each utterance carries the number it was given,
 * which lets start and finish reports of a replaced utterance be recognised and dropped. The meter
 * is told of each start and stop along the way, so it follows the time actually spent playing.
 */
#include "services/TtsEngine.h"

#include "channel/EventsBus.h"
#include "platform/Dispatch.h"
#include "services/KittenTts.h"
#include "services/TtsMeter.h"
#include "support/PrefsStore.h"
#include "support/Text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <set>

namespace pellora {

using Gender = SystemVoice::Gender;

// Names and genders pair up by position. buildVoices() fills the roles in this order and labels
// row n with name n, so both arrays must stay in step.
const std::array<std::string_view, 4> TtsEngine::roleNames = {"Kiki", "Hugo", "Luna", "Jasper"};
const std::array<Gender, 4> TtsEngine::roleGenders = {Gender::female, Gender::male, Gender::female, Gender::male};

bool TtsEngine::isToyName(std::string_view lowerCasedName)
{
    // Whole names are compared, in lower case, so the caller must lower the name first. The
    // transparent comparison lets a string view be looked up without building a string.
    static const std::set<std::string, std::less<>> toyNames = {
        "albert", "bad news", "bahh",  "bells",   "boing",    "bubbles",   "cellos",
        "deranged", "good news", "hysterical", "jester", "junior",  "kathy",    "organ",
        "princess", "ralph",     "superstar",  "trinoids", "whisper", "wobble", "zarvox"};
    return toyNames.contains(lowerCasedName);
}

namespace {

std::string lowered(std::string_view text)
{
    std::string out(text);
    // The character is taken as unsigned because tolower is undefined for negative values, which
    // bytes beyond ASCII can be.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string genderName(Gender gender)
{
    switch (gender) {
    case Gender::female: return "female";
    case Gender::male: return "male";
    default: return "";
    }
}

TtsEngine::Row makeRow(std::string name, std::string label, int position, std::string locale, std::string gender,
                       int quality)
{
    // Both tables are built here, so their rows have the same keys. "sid" is the row's position in
    // the table, not a speaker number.
    return {{"name", std::move(name)},     {"label", std::move(label)}, {"sid", position},
            {"engine", "neural"},          {"locale", std::move(locale)}, {"gender", std::move(gender)},
            {"quality", quality},          {"network", false}};
}

int regionalGroup(const std::string& language)
{
    // Only the start of the code counts: "en-US" gives 0, "en-GB" 1 and "en-AU" 2, and lower
    // numbers sort first.
    std::string code = lowered(language);
    if (code.rfind("en-us", 0) == 0) return 0;
    if (code.rfind("en-gb", 0) == 0) return 1;
    return 2;
}

int genderOrder(Gender gender)
{
    return gender == Gender::female ? 0 : gender == Gender::male ? 1 : 2;
}

// Empty counts as "1.0"; text that is not wholly a number gives 1.0.
float multiplierPreference(const std::string& value)
{
    if (value.empty()) return 1.0f;
    if (std::isspace(static_cast<unsigned char>(value.front()))) return 1.0f;  // the whole text must be the number
    char* end = nullptr;
    float number = std::strtof(value.c_str(), &end);
    // The number must reach the end of the text: "1.2" gives 1.2, but "1.2x" gives 1.0. No range
    // is applied here; speak() bounds the values it puts in a system voice request.
    return end != value.c_str() && *end == '\0' ? number : 1.0f;
}

// The row an "n:" selection names, or none when it names no row.
std::optional<int> indexSelection(std::string_view digits, std::size_t rows)
{
    // from_chars does not accept a plus sign, so one is removed: "+2" reads as 2.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    long long value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Text left over after the digits, as in "2x", and numbers too large for the type are both
    // refused.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    // Checked in the wide type before the cast to int. With four rows, "3" names the last one and
    // "4" names none.
    if (value < 0 || value >= static_cast<long long>(rows)) return std::nullopt;
    return static_cast<int>(value);
}

// The common rule: none for an "n:" selection that names no row.
std::optional<int> selectionIndex(std::string_view selection, const TtsEngine::Table& voices)
{
    std::string text = text::trimWhitespace(selection);
    // The "n:" form is settled here and never falls through to the name search, so a bad index
    // stays distinct from an unknown name, which gives row 0.
    if (text.rfind("n:", 0) == 0) return indexSelection(std::string_view(text).substr(2), voices.size());
    if (text.empty() || text == "auto") return 0;
    for (std::size_t i = 0; i < voices.size(); ++i) {
        // Either the stored name or the label shown to the user selects a row; the match is exact,
        // including case.
        if (voices[i].value("name", "") == text || voices[i].value("label", "") == text) return static_cast<int>(i);
    }
    return 0;
}

}  // namespace

// --- the voice table ---------------------------------------------------------

TtsEngine::Table TtsEngine::kittenTable()
{
    Table rows;
    for (const auto& role : KittenTts::roles) {
        std::string gender(role.gender);
        // The name holds the speaker number while the position is the row count so far, so a
        // selection saved by name still finds its speaker if the rows change order.
        rows.push_back(makeRow("kitten:" + std::to_string(role.speakerId),
                               std::string(role.name) + " · APP同款" + (gender == "female" ? "女" : "男") + "声",
                               static_cast<int>(rows.size()), "en-US", gender, 0));
    }
    return rows;
}

TtsEngine::Table TtsEngine::buildVoices()
{
    return buildVoices(SystemSynthesizer::installedVoices(), SystemSynthesizer::voiceForLanguage("en-US"));
}

TtsEngine::Table TtsEngine::buildVoices(const std::vector<SystemVoice>& installed, const std::optional<SystemVoice>& enUS)
{
    // The pool keeps English voices only, without the toy names and the identifiers containing
    // ".eloquence.".
    std::vector<SystemVoice> pool;
    for (const auto& voice : installed) {
        if (lowered(voice.language).rfind("en", 0) != 0) continue;
        if (voice.identifier.find(".eloquence.") != std::string::npos || isToyName(lowered(voice.name))) continue;
        pool.push_back(voice);
    }
    // Quality outweighs region, so an "en-AU" voice of quality 2 comes before an "en-US" voice of
    // quality 1. The identifier settles remaining ties, so the order does not depend on how the
    // system lists its voices.
    std::stable_sort(pool.begin(), pool.end(), [](const SystemVoice& a, const SystemVoice& b) {
        if (a.quality != b.quality) return a.quality > b.quality;
        if (regionalGroup(a.language) != regionalGroup(b.language)) return regionalGroup(a.language) < regionalGroup(b.language);
        if (genderOrder(a.gender) != genderOrder(b.gender)) return genderOrder(a.gender) < genderOrder(b.gender);
        return a.identifier < b.identifier;
    });

    std::vector<SystemVoice> picks;
    for (Gender wanted : roleGenders) {
        auto found = std::find_if(pool.begin(), pool.end(), [&](const SystemVoice& v) { return v.gender == wanted; });
        // When the wanted gender has run out, any voice with a stated gender fills the role. If
        // the pool holds a single male voice, the first role, a female one, takes it and the other
        // three stay empty.
        if (found == pool.end())
            found = std::find_if(pool.begin(), pool.end(), [](const SystemVoice& v) { return v.gender != Gender::unspecified; });
        // A role is skipped only when no voice with a stated gender is left, so all later roles
        // are skipped too and the rows still line up with roleNames.
        if (found == pool.end()) continue;
        // Copied before the erase, which invalidates the iterator; removing the voice keeps it
        // from filling two roles.
        picks.push_back(*found);
        pool.erase(found);
    }
    // Voices of unspecified gender are never picked above, so a pool of nothing else also ends
    // here. Without an en-US voice the table stays empty, and code that uses the index must allow
    // for that.
    if (picks.empty() && enUS) picks.push_back(*enUS);

    Table rows;
    for (const auto& voice : picks) {
        // At most one voice is picked per role, so the position stays within 0 to 3 and is a valid
        // index into roleNames.
        int position = static_cast<int>(rows.size());
        std::string locale = voice.language;
        std::replace(locale.begin(), locale.end(), '_', '-');
        // Quality is held to the range 0 to 2: a 3 becomes 2, and a negative value becomes 0.
        int quality = voice.quality >= 2 ? 2 : voice.quality == 1 ? 1 : 0;
        rows.push_back(makeRow(voice.identifier, std::string(roleNames[static_cast<std::size_t>(position)]) + " · " + voice.name,
                               position, locale, genderName(voice.gender), quality));
    }
    return rows;
}

int TtsEngine::resolveVoiceIndex(std::string_view selection, const Table& voices)
{
    // With four rows, "n:9" gives row 0 here, whereas pageVoiceIndex() keeps the current row. An
    // empty table also gives 0, so the result is not proof that the row exists.
    return selectionIndex(selection, voices).value_or(0);
}

int TtsEngine::pageVoiceIndex(std::string_view selection, const Table& voices, int current)
{
    return selectionIndex(selection, voices).value_or(current);
}

// --- the front ---------------------------------------------------------------

std::shared_ptr<TtsEngine> TtsEngine::create(std::shared_ptr<EventsBus> events, std::shared_ptr<PrefsStore> prefs,
                                             std::shared_ptr<BillingMeter> ledger, KittenFactory makeKitten)
{
    dispatch::assertMainThread();
    if (!makeKitten) makeKitten = [] { return KittenTts::create(); };
    auto engine = std::shared_ptr<TtsEngine>(
        new TtsEngine(std::move(events), std::move(prefs), std::move(ledger), std::move(makeKitten)));
    // Done after construction because the callbacks need a weak pointer to the engine, which
    // requires a shared owner.
    engine->initialise();
    return engine;
}

TtsEngine::TtsEngine(std::shared_ptr<EventsBus> events, std::shared_ptr<PrefsStore> prefs,
                     std::shared_ptr<BillingMeter> ledger, KittenFactory makeKitten)
    : events_(std::move(events)),
      prefs_(std::move(prefs)),
      synth_(std::make_unique<SystemSynthesizer>()),
      meter_(std::make_unique<TtsMeter>(std::move(ledger))),
      makeKitten_(std::move(makeKitten))
{
}

TtsEngine::~TtsEngine() = default;

void TtsEngine::initialise()
{
    // The table must exist before the saved voice can be resolved to a position in it further
    // down.
    chooseVoice();
    std::weak_ptr<TtsEngine> weak = weak_from_this();
    // Turns a member function into a callback that holds the engine weakly; the engine owns the
    // synthesizer, so a strong pointer would keep both alive for good.
    auto forward = [weak](void (TtsEngine::*note)(std::int64_t)) {
        return [weak, note](std::int64_t tag) {
            if (auto self = weak.lock()) ((*self).*note)(tag);
        };
    };
    synth_->onStart = forward(&TtsEngine::didStart);
    synth_->onFinish = forward(&TtsEngine::didFinish);
    synth_->onCancel = forward(&TtsEngine::didCancel);
    rate = multiplierPreference(prefs_->raw("rate"));
    pitch = multiplierPreference(prefs_->raw("pitch"));
    voiceIndex_ = resolveVoiceIndex(prefs_->raw("voice"), voices_);
    ready_ = true;
    std::string labels;
    for (const auto& row : voices_) labels += (labels.empty() ? "" : " / ") + row.value("label", "");
    KittenTts::log("引擎就绪：" + engineName() + " | 音色表 " + labels);
    events_->emit("tts_ready", "1", engineName(), "");
}

// The offline voice when it loads, else the system voices; the table to match.
void TtsEngine::chooseVoice()
{
    kitten_ = makeKitten_();
    // A null result from the factory selects the system voices.
    voices_ = kitten_ ? kittenTable() : buildVoices();
    try {
        // dump() throws on text that is not valid UTF-8, which a system voice's name could
        // contain.
        voicesJSON_ = nlohmann::json(voices_).dump();
    } catch (const nlohmann::json::exception&) {
        // the previous text stays
    }
}

std::string TtsEngine::engineName() const
{
    return std::string(kitten_ ? "离线神经语音 · " : "Linux 语音 · ") + std::to_string(voices_.size()) + " 个音色";
}

std::string TtsEngine::currentVoiceName() const
{
    // This must come before the clamp, whose upper bound would be -1 for an empty table, below its
    // lower bound.
    if (voices_.empty()) return "";
    const auto& row = voices_[static_cast<std::size_t>(std::clamp(voiceIndex_, 0, static_cast<int>(voices_.size()) - 1))];
    if (row.contains("label") && row["label"].is_string()) return row["label"];
    return voices_.front().value("label", "");
}

void TtsEngine::speak(const std::string& text)
{
    dispatch::assertMainThread();
    std::string trimmed = text::trimWhitespaceAndNewlines(text);
    // Blank text still gets its "tts_done", so a page waiting for the end is not left hanging.
    // gen_ is not raised, and speech already playing goes on.
    if (trimmed.empty()) {
        events_->emit("tts_done", "", "", "");
        return;
    }
    // Raised before the old utterance is stopped, so that its late start or finish no longer
    // matches.
    const std::int64_t generation = ++gen_;
    // Closes the count of the utterance being replaced, since its own finish report will be
    // ignored.
    meter_->playStopped();
    if (kitten_) {
        std::weak_ptr<TtsEngine> weak = weak_from_this();
        kitten_->speak(
            trimmed, voiceIndex_, rate,
            [weak, generation] {
                auto self = weak.lock();
                // A callback can outlive both the engine and its utterance; after a newer speak()
                // or a stop() it must touch neither the meter nor the page.
                if (!self || self->gen_ != generation) return;
                self->meter_->playStarted();
                self->events_->emit("tts_start", "mac", "", "");
            },
            [weak, generation] {
                auto self = weak.lock();
                if (!self || self->gen_ != generation) return;
                self->meter_->playStopped();
                self->events_->emit("tts_done", "mac", "", "");
            });
        return;
    }
    synth_->stopSpeaking();
    SpeechRequest request{.text = trimmed};
    // With an empty table the request keeps its default voice.
    if (voiceIndex_ >= 0 && voiceIndex_ < static_cast<int>(voices_.size()))
        request.voice = voices_[static_cast<std::size_t>(voiceIndex_)].value("name", "");
    // The multiplier is raised to at least 0.1, so a rate of 0 or -2 gives a tenth of the default
    // speed; the product is then held between the synthesizer's own limits.
    request.wordsPerMinute = std::max(std::min(std::max(rate, 0.1f) * SystemSynthesizer::defaultRate,
                                               SystemSynthesizer::maximumRate),
                                      SystemSynthesizer::minimumRate);
    // A pitch of 3 becomes 2.0 and one of 0.1 becomes 0.5.
    request.pitchMultiplier = std::max(std::min(pitch, 2.0f), 0.5f);
    request.volume = 1.0f;
    // The synthesizer's callbacks hand this number back, which is how didStart() and didFinish()
    // tell whether the utterance is still the current one.
    request.tag = generation;
    synth_->speak(std::move(request));
}

void TtsEngine::stop()
{
    dispatch::assertMainThread();
    // The offline voice's callbacks compare against this number, so none of them reports an end
    // after this; the "stopped" event below takes that place. It is sent even when nothing was
    // playing.
    ++gen_;
    if (kitten_) kitten_->stop();
    synth_->stopSpeaking();
    meter_->playStopped();
    events_->emit("tts_done", "stopped", "", "");
}

void TtsEngine::setVoiceName(const std::string& selection)
{
    dispatch::assertMainThread();
    // An "n:" selection beyond the table keeps the present voice. The index is read when speak()
    // is called, so the change applies from the next utterance, and the preference is not written
    // here.
    voiceIndex_ = pageVoiceIndex(selection, voices_, voiceIndex_);
}

void TtsEngine::reloadOffline()
{
    dispatch::assertMainThread();
    if (kitten_) kitten_->stop();
    meter_->playStopped();
    kitten_.reset();  // the old model goes before the new one loads
    chooseVoice();
    // The back end may have changed, and a position in the old table means nothing in the new one,
    // so the voice is taken from the preference again.
    voiceIndex_ = resolveVoiceIndex(prefs_->raw("voice"), voices_);
    KittenTts::log("引擎重挂：" + engineName());
    events_->emit("tts_ready", "1", engineName(), "");
    // Called last, when the back end, the table and the index already agree.
    if (onChanged) onChanged();
}

void TtsEngine::didStart(std::int64_t tag)
{
    dispatch::assertMainThread();
    // A late start from a replaced utterance would otherwise set the meter running and tell the
    // page that the wrong speech had begun.
    if (!isCurrent(tag)) return;
    meter_->playStarted();
    events_->emit("tts_start", "mac", "", "");
}

void TtsEngine::didFinish(std::int64_t tag)
{
    dispatch::assertMainThread();
    // A late finish would otherwise stop the meter during the newer utterance and report its end
    // too early.
    if (!isCurrent(tag)) return;
    meter_->playStopped();
    events_->emit("tts_done", "mac", "", "");
}

void TtsEngine::didCancel(std::int64_t)
{
    dispatch::assertMainThread();
    meter_->playStopped();
    events_->emit("tts_done", "stopped", "", "");
}

}  // namespace pellora

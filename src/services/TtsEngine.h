#pragma once
// The speech front: the one way from the page's requests to read text aloud
// to a voice. It picks the voice once, when built or rebuilt: the offline
// neural voice when it loads, else the system synthesizer. It keeps the voice
// table the page shows, frames audible speech with "tts_start" and
// "tts_done", and measures speaking time. Main thread only.

#include "platform/SystemSynthesizer.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellora {

class BillingMeter;
class EventsBus;
class KittenTts;
class PrefsStore;
class TtsMeter;

class TtsEngine : public std::enable_shared_from_this<TtsEngine> {
public:
    // One row of the voice table, with exactly the keys "name", "label", "sid",
    // "engine", "locale", "gender", "quality" and "network".
    using Row = nlohmann::json;
    using Table = std::vector<Row>;
    using KittenFactory = std::function<std::shared_ptr<KittenTts>()>;

    static const std::array<std::string_view, 4> roleNames;
    static const std::array<SystemVoice::Gender, 4> roleGenders;
    static bool isToyName(std::string_view lowerCasedName);

    // Builds the offline voice with `makeKitten` (the application's model
    // folders by default), the table, reads "rate", "pitch" and "voice", and
    // emits "tts_ready".
    static std::shared_ptr<TtsEngine> create(std::shared_ptr<EventsBus> events, std::shared_ptr<PrefsStore> prefs,
                                             std::shared_ptr<BillingMeter> ledger, KittenFactory makeKitten = {});
    ~TtsEngine();
    TtsEngine(const TtsEngine&) = delete;
    TtsEngine& operator=(const TtsEngine&) = delete;

    void speak(const std::string& text);
    void stop();
    // A selection from the page; not stored in the preferences.
    void setVoiceName(const std::string& selection);
    // After a voice pack was installed: the offline voice and the table anew.
    void reloadOffline();

    // Multipliers, applied from the next `speak`.
    float rate = 1.0f;
    float pitch = 1.0f;

    bool ready() const { return ready_; }
    bool offline() const { return kitten_ != nullptr; }
    std::string engineName() const;
    const std::string& voicesJSON() const { return voicesJSON_; }
    std::string currentVoiceName() const;
    int voiceIndex() const { return voiceIndex_; }

    // Set by the window controller; called after `reloadOffline`.
    std::function<void()> onChanged;

    // The voice table.
    static Table kittenTable();
    static Table buildVoices();
    // The rules on a given list of installed voices; `enUS` stands in when
    // nothing else qualifies.
    static Table buildVoices(const std::vector<SystemVoice>& installed, const std::optional<SystemVoice>& enUS);
    // A stored selection: an "n:" index, "auto", a row's name or label; 0 otherwise.
    static int resolveVoiceIndex(std::string_view selection, const Table& voices);
    // A selection from the page: like the above, but an unusable "n:" keeps `current`.
    static int pageVoiceIndex(std::string_view selection, const Table& voices, int current);

private:
    TtsEngine(std::shared_ptr<EventsBus> events, std::shared_ptr<PrefsStore> prefs, std::shared_ptr<BillingMeter> ledger,
              KittenFactory makeKitten);
    void initialise();
    void chooseVoice();
    bool isCurrent(std::int64_t tag) const { return tag == gen_; }
    void didStart(std::int64_t tag);
    void didFinish(std::int64_t tag);
    void didCancel(std::int64_t tag);

    std::shared_ptr<EventsBus> events_;
    std::shared_ptr<PrefsStore> prefs_;
    std::unique_ptr<SystemSynthesizer> synth_;
    std::unique_ptr<TtsMeter> meter_;
    KittenFactory makeKitten_;
    std::shared_ptr<KittenTts> kitten_;
    Table voices_;
    std::string voicesJSON_ = "[]";
    int voiceIndex_ = 0;
    std::int64_t gen_ = 0;
    bool ready_ = false;
};

}  // namespace pellora

// The voice table: four roles whichever voice serves, picked from the system
// voices by quality, region and gender, and the selection rules.

#include "services/TtsEngine.h"

#include <gtest/gtest.h>

namespace pellora {
namespace {

using Gender = SystemVoice::Gender;
using Json = nlohmann::json;

// The fields are filled by position. The id, name and language are all strings, so a change in
// their order in SystemVoice would still compile here and mix them up. Quality defaults to 0, and
// a case states it only where it matters.
SystemVoice voice(std::string id, std::string name, std::string language, Gender gender, int quality = 0)
{
    return {std::move(id), std::move(name), std::move(language), gender, quality};
}

// Gives one column of the table as strings, so that a whole column is compared at once, its length
// included. A value that is not a string appears as its JSON text, 0 as "0", instead of making get
// throw. The key must exist in each row: the rows are const, and a const lookup adds nothing.
std::vector<std::string> column(const TtsEngine::Table& rows, const std::string& key)
{
    std::vector<std::string> values;
    for (const auto& row : rows) values.push_back(row[key].is_string() ? row[key].get<std::string>() : row[key].dump());
    return values;
}

TEST(VoiceTableTest, TheOfflineTableIsTheFourRoles)
{
    auto rows = TtsEngine::kittenTable();
    EXPECT_EQ(column(rows, "name"), (std::vector<std::string>{"kitten:7", "kitten:4", "kitten:3", "kitten:0"}));
    EXPECT_EQ(column(rows, "label"),
              (std::vector<std::string>{"Kiki · APP同款女声", "Hugo · APP同款男声", "Luna · APP同款女声", "Jasper · APP同款男声"}));
    EXPECT_EQ(column(rows, "gender"), (std::vector<std::string>{"female", "male", "female", "male"}));
    // The sid is the row's position, not the number in its name: kitten:7 has sid 0. Comparing
    // whole objects also catches an added or lost key. Name, label and gender are copied from the
    // row because the columns above have already settled them.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(rows[static_cast<std::size_t>(i)],
                  (Json{{"name", rows[static_cast<std::size_t>(i)]["name"]},
                        {"label", rows[static_cast<std::size_t>(i)]["label"]},
                        {"sid", i},
                        {"engine", "neural"},
                        {"locale", "en-US"},
                        {"gender", rows[static_cast<std::size_t>(i)]["gender"]},
                        {"quality", 0},
                        {"network", false}}));
    }
    // The page parses the JSON text: numbers stay numbers, false stays false.
    auto parsed = Json::parse(Json(rows).dump());
    EXPECT_TRUE(parsed[2]["sid"].is_number_integer());
    EXPECT_TRUE(parsed[2]["network"].is_boolean());
}

struct PickCase {
    // Prose for the reader of the table. It cannot serve as the test's name, since gtest allows
    // only letters, digits and underscores there, so the cases are named by their index.
    std::string what;
    std::vector<SystemVoice> installed;
    // The second argument of buildVoices, the voice that stands in when the installed ones give no
    // row.
    std::optional<SystemVoice> enUS;
    std::vector<std::string> names;
    // Left empty where the labels do not matter; the test then skips them.
    std::vector<std::string> labels;
};

class VoicePicks : public ::testing::TestWithParam<PickCase> {};

TEST_P(VoicePicks, FollowTheRules)
{
    auto rows = TtsEngine::buildVoices(GetParam().installed, GetParam().enUS);
    EXPECT_EQ(column(rows, "name"), GetParam().names);
    if (!GetParam().labels.empty()) {
        EXPECT_EQ(column(rows, "label"), GetParam().labels);
    }
    // The sid must number the final rows from 0 without gaps, whatever places the voices had in
    // the input.
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i]["sid"], i);
}

const SystemVoice enUsF = voice("en-us+f3", "English (America), female3", "en-us", Gender::female);
const SystemVoice enUsM = voice("en-us", "English (America)", "en-us", Gender::male);

INSTANTIATE_TEST_SUITE_P(
    Cases, VoicePicks,
    ::testing::Values(
        PickCase{"premium voices first, female before male, then the best remaining",
                 {voice("c.f", "Compact F", "en-US", Gender::female), voice("c.m", "Compact M", "en-US", Gender::male),
                  voice("p.m", "Premium M", "en-US", Gender::male, 2), voice("p.f", "Premium F", "en-US", Gender::female, 2),
                  voice("c.f2", "Compact F2", "en-US", Gender::female), voice("c.m2", "Compact M2", "en-US", Gender::male)},
                 std::nullopt,
                 {"p.f", "p.m", "c.f", "c.m"},
                 {"Kiki · Premium F", "Hugo · Premium M", "Luna · Compact F", "Jasper · Compact M"}},
        PickCase{"all male: the female roles take male voices, labels follow the position",
                 {voice("m1", "Fred", "en-us", Gender::male), voice("m2", "Ralph2", "en-us", Gender::male)},
                 std::nullopt,
                 {"m1", "m2"},
                 {"Kiki · Fred", "Hugo · Ralph2"}},
        PickCase{"one voice: one row",
                 {enUsF, voice("x", "Unspecified", "en-us", Gender::unspecified)},
                 std::nullopt,
                 {"en-us+f3"},
                 {}},
        PickCase{"toy names in any case, eloquence voices and other languages stay out",
                 {voice("a", "Bad News", "en-us", Gender::male), voice("b", "ZARVOX", "en-us", Gender::male),
                  voice("com.apple.eloquence.en-US.Eddy", "Eddy", "en-us", Gender::male),
                  voice("d", "Deutsch", "de", Gender::female), enUsM},
                 std::nullopt,
                 {"en-us"},
                 {"Kiki · English (America)"}},
        PickCase{"US before GB before others; identifiers break ties",
                 {voice("au", "Aussie", "en_AU", Gender::female), voice("gb", "Brit", "en-gb", Gender::female),
                  voice("us-b", "US B", "en-us", Gender::female), voice("us-a", "US A", "en-us", Gender::female)},
                 std::nullopt,
                 {"us-a", "us-b", "gb", "au"},
                 {}},
        PickCase{"only unspecified voices: the en-US voice stands in, unfiltered",
                 {voice("x", "Unspecified", "en-us", Gender::unspecified)},
                 voice("en-us", "Whisper", "en-us", Gender::unspecified),
                 {"en-us"},
                 {"Kiki · Whisper"}},
        PickCase{"nothing at all: an empty table", {}, std::nullopt, {}, {}}),
    [](const auto& param) { return "case" + std::to_string(param.index); });

TEST(VoiceTableTest, RowsCarryLocaleGenderAndQualityOfTheirVoice)
{
    auto rows = TtsEngine::buildVoices({voice("au", "Aussie", "en_AU", Gender::female, 1), enUsM}, std::nullopt);
    ASSERT_EQ(rows.size(), 2u);
    // Quality counts before region.
    EXPECT_EQ(rows[0]["name"], "au");
    // The underscore of en_AU becomes a hyphen and the letter case stays, which is why the other
    // row still reads en-us.
    EXPECT_EQ(rows[0]["locale"], "en-AU");
    EXPECT_EQ(rows[0]["gender"], "female");
    EXPECT_EQ(rows[0]["quality"], 1);
    EXPECT_EQ(rows[1]["locale"], "en-us");
    EXPECT_EQ(rows[1]["gender"], "male");
    EXPECT_EQ(rows[1]["quality"], 0);
}

TEST(VoiceTableTest, TheInstalledSystemVoicesGiveTwoFemaleAndTwoMaleAmericanRows)
{
    // Without arguments the voices come from the system, so this test needs a machine that offers
    // at least two female and two male en-us voices.
    auto rows = TtsEngine::buildVoices();
    EXPECT_EQ(column(rows, "gender"), (std::vector<std::string>{"female", "male", "female", "male"}));
    EXPECT_EQ(column(rows, "locale"), (std::vector<std::string>{"en-us", "en-us", "en-us", "en-us"}));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // en-us+f3 passes.
    for (const auto& row : rows) EXPECT_EQ(row["name"].get<std::string>().rfind("en-us", 0), 0u) << row.dump();
}

// The two results part only for an "n:" selection that gives no valid row: a stored one falls back
// to row 0, one from the page keeps the current row. An unknown name gives row 0 in both.
struct SelectCase {
    std::string selection;
    int stored;     // the index a stored preference gives
    int fromPage;   // the index a page selection gives when row 1 was selected
};

class VoiceSelection : public ::testing::TestWithParam<SelectCase> {};

TEST_P(VoiceSelection, PicksTheRow)
{
    // Row 2's name equals row 0's label: rows are tried in order, name then label.
    TtsEngine::Table rows = TtsEngine::kittenTable();
    // The selection "Kiki · APP同款女声" must give 0. Trying all names before any label would give 2.
    rows[2]["name"] = "Kiki · APP同款女声";
    EXPECT_EQ(TtsEngine::resolveVoiceIndex(GetParam().selection, rows), GetParam().stored) << GetParam().selection;
    // Row 1 is passed as the current one because it differs from the fallback 0, so keeping the
    // row and resetting it cannot be confused.
    EXPECT_EQ(TtsEngine::pageVoiceIndex(GetParam().selection, rows, 1), GetParam().fromPage) << GetParam().selection;
}

// There are four rows, so n:7 is out of range although a voice is named kitten:7. A plus sign is
// accepted. n:1x is refused as a whole: its stored result is 0, where reading the leading digit
// would give 1. KITTEN:4 falls to row 0 while kitten:4 finds row 1, so letter case counts.
INSTANTIATE_TEST_SUITE_P(Cases, VoiceSelection,
                         ::testing::Values(SelectCase{"n:2", 2, 2}, SelectCase{"n:+3", 3, 3}, SelectCase{"n:7", 0, 1},
                                           SelectCase{"n:9", 0, 1}, SelectCase{"n:-1", 0, 1}, SelectCase{"n:", 0, 1},
                                           SelectCase{"n:x", 0, 1}, SelectCase{"n:1x", 0, 1}, SelectCase{" \tauto\t ", 0, 0},
                                           SelectCase{"", 0, 0}, SelectCase{"Jasper · APP同款男声", 3, 3},
                                           SelectCase{"kitten:4", 1, 1}, SelectCase{"Kiki · APP同款女声", 0, 0},
                                           SelectCase{"KITTEN:4", 0, 0}, SelectCase{"nobody", 0, 0},
                                           SelectCase{"auto\n", 0, 0}),
                         [](const auto& param) { return "case" + std::to_string(param.index); });

}  // namespace
}  // namespace pellora

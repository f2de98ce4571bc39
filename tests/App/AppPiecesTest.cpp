/*
 * Checks small parts of the desktop app: text formatting, key colours, update manifests, stored
 * settings, the track table and the widgets around it. Plain functions run through tables of
 * inputs and expected texts. Model and view tests take a ready model from LibraryFixture, put
 * tracks or scan states into it, and read the outcome back through item roles, child widgets or
 * the settings store. Tests that build widgets without the fixture call ensureQtApplication first,
 * because a QWidget needs a running QApplication.
 */
#include <gtest/gtest.h>

#include <set>

#include <QApplication>
#include <QKeyEvent>

#include <cmath>
#include <limits>

#include <openssl/evp.h>

#include "App/Shared/CamelotColor.h"
#include "App/Shared/CompatibilityBadge.h"
#include "App/Shared/EmptyStateView.h"
#include "App/Diagnostics/ArchCheck.h"
#include "App/Shared/Formatters.h"
#include "App/Shell/NavigationModel.h"
#include "App/Shared/QSettingsKeyValueStore.h"
#include "App/Library/ScanProgressBanner.h"
#include "App/Shell/SettingsView.h"
#include "App/Library/StatusText.h"

#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QVBoxLayout>
#include "App/Library/TrackTableModel.h"
#include "App/Updates/UpdaterCheckCommand.h"
#include "KestruneSupport/Base64.h"
#include "tests/App/LibraryFixture.h"

using namespace KestruneCore;
using namespace VelmoraTest;

TEST(Formatters, DurationSampleRateBitrateBitDepth) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Rounding to whole seconds comes before the split into units, so 59.5 reads 1:00 and 3599.5
    // gains an hour field. The dash covers zero, negative, non-finite, absent and absurdly large
    // values, while 0.4 is still a real duration and reads 0:00.
    const std::vector<std::pair<std::optional<double>, std::string>> durations = {{0.4, "0:00"},
                                                                                  {0.5, "0:01"},
                                                                                  {59.5, "1:00"},
                                                                                  {3599.4, "59:59"},
                                                                                  {3599.5, "1:00:00"},
                                                                                  {3725, "1:02:05"},
                                                                                  {0, "\u2014"},
                                                                                  {-3, "\u2014"},
                                                                                  {nan, "\u2014"},
                                                                                  {inf, "\u2014"},
                                                                                  {std::nullopt, "\u2014"},
                                                                                  {1e300, "\u2014"}};
    for (const auto& [value, text] : durations)
        EXPECT_EQ(Formatters::duration(value), text) << (value ? *value : -1);
    // Zero is shown as a value here, unlike a zero duration; only a missing rate gives the dash.
    // One decimal is kept unless the rate is a whole number of kHz, so 11025 reads 11.0 and 48000
    // reads 48.
    const std::vector<std::pair<std::optional<std::int64_t>, std::string>> rates = {
        {44100, "44.1 kHz"}, {48000, "48 kHz"}, {192000, "192 kHz"},
        {11025, "11.0 kHz"}, {0, "0 kHz"},      {std::nullopt, "\u2014"}};
    for (const auto& [value, text] : rates)
        EXPECT_EQ(Formatters::sampleRate(value), text);
    EXPECT_EQ(Formatters::bitrate(320), "320 kbps");
    EXPECT_EQ(Formatters::bitrate(0), "0 kbps");
    EXPECT_EQ(Formatters::bitrate(std::nullopt), "\u2014");
    EXPECT_EQ(Formatters::bitDepth(24), "24-bit");
    EXPECT_EQ(Formatters::bitDepth(std::nullopt), "\u2014");
    EXPECT_EQ(Formatters::fileSize(0), "Zero KB");
}

TEST(Formatters, TimeLeft) {
    // Rounding comes first here too: 3599.6 becomes 3600 and reads 1h 0m, not 59m 60s. From one
    // hour up the seconds are dropped, so 3725, which is 1 h 2 min 5 s, reads 1h 2m.
    const std::vector<std::pair<double, QString>> cases = {
        {45, "45s left"},   {125, "2m 5s left"},  {3725, "1h 2m left"},  {0.4, "0s left"},
        {60, "1m 0s left"}, {3600, "1h 0m left"}, {3599.6, "1h 0m left"}};
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(ScanProgressBanner::formatETA(seconds), text) << seconds;
}

TEST(CamelotColor, ParsingAndFallback) {
    ensureQtApplication();
    const auto eightA = CamelotColor::color("8A");
    // Letter case and spaces or tabs around the code do not matter.
    for (const char* same : {"8a", " 8A ", "\t8A"})
        EXPECT_EQ(CamelotColor::color(same), eightA) << same;
    // A trailing line feed is not trimmed, a space inside the code is not skipped, and the number
    // must lie between 1 and 12. The twenty-digit number is there so that an overflow cannot wrap
    // round to a valid code.
    for (const char* bad : {"8A\n", "0A", "13B", "8C", "A", "8 A", "", "99999999999999999999A"})
        EXPECT_EQ(CamelotColor::color(bad), CamelotColor::fallbackColor()) << bad;
    // The pair holds the number and a flag that is true for the letter B. A plus sign and a
    // leading zero are accepted before the number.
    EXPECT_EQ(CamelotColor::parse("+5A"), std::make_optional(std::make_pair(5, false)));
    EXPECT_EQ(CamelotColor::parse("05B"), std::make_optional(std::make_pair(5, true)));
    // A combining mark after the letter makes another character.
    EXPECT_FALSE(CamelotColor::parse(QString::fromUtf8("8A\u0301")).has_value());
}

TEST(CamelotColor, HuesBrightnessAndTextColours) {
    ensureQtApplication();
    // The hues checked here lie 30 degrees apart per number, with 5 at zero: 1 gives -4 * 30 =
    // -120, which is 240, and 12 gives 7 * 30 = 210. The letter changes only the brightness, 0.72
    // for A and 0.95 for B.
    const QColor fiveA = CamelotColor::color("5A").toHsv();
    EXPECT_NEAR(fiveA.hsvHueF(), 0.0, 1e-3);
    EXPECT_NEAR(fiveA.valueF(), 0.72, 1e-3);
    EXPECT_NEAR(CamelotColor::color("5B").toHsv().valueF(), 0.95, 1e-3);
    EXPECT_NEAR(CamelotColor::color("1A").toHsv().hsvHueF() * 360, 240, 0.5);
    EXPECT_NEAR(CamelotColor::color("12B").toHsv().hsvHueF() * 360, 210, 0.5);
    // Dark text goes on the light colours. 7A is the one A code among them, at hue 60, which is
    // yellow. The loop visits all 24 codes, so a code wrongly given black text fails as well as
    // one wrongly given white.
    const std::set<QString> black = {"6B", "7A", "7B", "8B", "9B", "10B", "11B"};
    for (int n = 1; n <= 12; ++n)
        for (const char* letter : {"A", "B"}) {
            const QString code = QString::number(n) + letter;
            EXPECT_EQ(CamelotColor::textColor(code),
                      black.contains(code) ? QColor(Qt::black) : QColor(Qt::white))
                << code.toStdString();
        }
}

TEST(AppTab, RawValuesAndTitles) {
    ensureQtApplication();
    EXPECT_EQ(appTabFromString("converter"), AppTab::converter);
    // The lookup is case-sensitive, since these are stored values and not titles.
    EXPECT_FALSE(appTabFromString("Converter").has_value());
    EXPECT_FALSE(appTabFromString("").has_value());
    EXPECT_EQ(appTabTitle(AppTab::roadmap), "Roadmap & Issues");
    NavigationModel nav;
    int changes = 0;
    QObject::connect(&nav, &NavigationModel::selectedTabChanged, [&] { ++changes; });
    // No signal is expected, because a new model already has this tab selected. Choosing the
    // current tab must stay silent, and only a real change is announced.
    nav.setSelectedTab(AppTab::sonmira);
    EXPECT_EQ(changes, 0);
    nav.setSelectedTab(AppTab::converter);
    EXPECT_EQ(changes, 1);
}

TEST(ArchCheck, AcceptsOnlyTheBuildsOwnMachineName) {
    EXPECT_FALSE(ArchCheck::detect(ArchCheck::buildArchitecture(), "example.org").has_value());
    // The comparison is exact: a longer name, other capitals and an empty name all count as a
    // mismatch.
    for (const char* other : {"aarch64x", "X86_64", "arm64", ""}) {
        // One of these names may be the right one on the machine that builds the test, so that one
        // is passed over.
        if (std::string(other) == ArchCheck::buildArchitecture())
            continue;
        const auto m = ArchCheck::detect(other, "example.org");
        ASSERT_TRUE(m.has_value()) << other;
        EXPECT_EQ(m->severity, ArchCheck::Severity::critical);
        EXPECT_EQ(m->downloadURL, "https://example.org/download");
        EXPECT_EQ(m->body.find("Mac"), std::string::npos);
    }
}

namespace {
// A throwaway key pair for signing test manifests. The destructor frees the handle, so an instance
// is used in place and not copied.
struct Ed25519Key {
    // Has to start as null: EVP_PKEY_keygen allocates a key when the pointer it is handed holds
    // null.
    EVP_PKEY* key = nullptr;
    Ed25519Key() {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_keygen(ctx, &key);
        EVP_PKEY_CTX_free(ctx);
    }
    ~Ed25519Key() { EVP_PKEY_free(key); }
    std::string publicBase64() const {
        // A raw Ed25519 public key is 32 bytes long. It is exported without any wrapping and then
        // encoded as Base64, the form that verify is given.
        std::vector<std::uint8_t> raw(32);
        size_t len = raw.size();
        EVP_PKEY_get_raw_public_key(key, raw.data(), &len);
        return KestruneSupport::base64Encode(raw);
    }
    std::string sign(const std::string& text) const {
        std::vector<std::uint8_t> sig(64);
        size_t len = sig.size();
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // No digest is named, because Ed25519 does its own hashing. It also needs the whole
        // message at once, hence the single EVP_DigestSign call instead of update and final steps.
        // The signature is 64 bytes long.
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
        EVP_DigestSign(ctx, sig.data(), &len, reinterpret_cast<const unsigned char*>(text.data()),
                       text.size());
        EVP_MD_CTX_free(ctx);
        return KestruneSupport::base64Encode(sig);
    }
};
std::string b64(const std::string& s) {
    return KestruneSupport::base64Encode(std::vector<std::uint8_t>(s.begin(), s.end()));
}
} // namespace

TEST(UpdaterCheckCommand, AcceptsOnlyCorrectlySignedManifests) {
    Ed25519Key key;
    Ed25519Key other;
    const std::string manifest = R"({"version":"9.1.0","downloadPage":"https://example.org/download"})";
    // The manifest travels as Base64, but the signature covers its plain text. Base64 also spares
    // the inner quotes from being escaped inside the outer JSON.
    const std::string envelope =
        R"({"manifest":")" + b64(manifest) + R"(","signature":")" + key.sign(manifest) + R"("})";
    std::string error;
    const auto release = UpdaterCheckCommand::verify(envelope, key.publicBase64(), &error);
    ASSERT_TRUE(release.has_value()) << error;
    EXPECT_EQ(release->version, "9.1.0");
    // The envelope is intact and only the key differs, so the refusal has to come from the
    // signature check, and the message must say so.
    EXPECT_FALSE(UpdaterCheckCommand::verify(envelope, other.publicBase64(), &error).has_value());
    EXPECT_NE(error.find("signature"), std::string::npos);
    // Carries the signature of the genuine manifest, so a changed version number alone must be
    // enough for a refusal.
    const std::string tampered = R"({"version":"9.9.9","downloadPage":"https://example.org/download"})";
    EXPECT_FALSE(UpdaterCheckCommand::verify(R"({"manifest":")" + b64(tampered) + R"(","signature":")" +
                                                 key.sign(manifest) + R"("})",
                                             key.publicBase64(), &error)
                     .has_value());
    // This one is signed correctly, so it gets past the signature check and is refused for the
    // plain http download page.
    const std::string plainHTTP = R"({"version":"9.1.0","downloadPage":"http://example.org/download"})";
    EXPECT_FALSE(UpdaterCheckCommand::verify(R"({"manifest":")" + b64(plainHTTP) + R"(","signature":")" +
                                                 key.sign(plainHTTP) + R"("})",
                                             key.publicBase64(), &error)
                     .has_value());
    EXPECT_FALSE(UpdaterCheckCommand::verify("not json", key.publicBase64(), &error).has_value());
    // The key text is too short to hold 32 bytes, so verify has to return nothing for an unusable
    // key as well.
    EXPECT_FALSE(UpdaterCheckCommand::verify(envelope, "short", &error).has_value());
}

// The menu item is greyed out until a feed and its key are set, and then its tooltip says why.
TEST(UpdaterCheckCommand, MenuItemSaysWhyItIsDisabled) {
    ensureQtApplication();
    // These are the application's own settings, shared with whatever else runs under this user.
    // The old values are kept here and put back at the end.
    QSettings settings;
    const QVariant feed = settings.value(UpdaterCheckCommand::kFeedURLKey);
    const QVariant key = settings.value(UpdaterCheckCommand::kPublicKeyKey);
    settings.remove(UpdaterCheckCommand::kFeedURLKey);
    settings.remove(UpdaterCheckCommand::kPublicKeyKey);
    {
        // The updater and the menu are built anew after each change of settings, so each block
        // sees the state that was stored just before it.
        UpdaterCheckCommand updater;
        QMenu menu;
        QAction* item = updater.addMenuItem(menu);
        EXPECT_FALSE(item->isEnabled());
        EXPECT_TRUE(menu.toolTipsVisible());
        EXPECT_TRUE(item->toolTip().contains("Updates.feedURL")) << item->toolTip().toStdString();
        EXPECT_TRUE(item->toolTip().contains("Updates.publicKey")) << item->toolTip().toStdString();
    }
    // The address is on the local machine, so the test does not depend on an outside server.
    settings.setValue(UpdaterCheckCommand::kFeedURLKey, "https://127.0.0.1:1/feed.json");
    settings.setValue(UpdaterCheckCommand::kPublicKeyKey,
                      QString::fromStdString(Ed25519Key().publicBase64()));
    {
        UpdaterCheckCommand updater;
        QMenu menu;
        QAction* item = updater.addMenuItem(menu);
        EXPECT_TRUE(item->isEnabled());
        // With no tooltip set, QAction returns its text without the ampersand that marks the
        // shortcut letter. Either form therefore means that no reason is being given.
        EXPECT_TRUE(item->toolTip().isEmpty() || item->toolTip() == item->text().remove('&'))
            << item->toolTip().toStdString();
    }
    // An invalid QVariant means the entry did not exist before. It is removed again, as writing
    // the invalid value would leave an entry behind.
    for (const auto& [name, value] : {std::pair{UpdaterCheckCommand::kFeedURLKey, feed},
                                      std::pair{UpdaterCheckCommand::kPublicKeyKey, key}})
        if (value.isValid())
            settings.setValue(name, value);
        else
            settings.remove(name);
}

TEST(QSettingsKeyValueStore, ListsRoundTripIncludingEmptyAndSingle) {
    ensureQtApplication();
    TempDir dir;
    const QString ini = QString::fromStdString((dir.path() / "settings.ini").string());
    {
        // The scope ends the first store, so the reads below go through a new object on the same
        // file.
        QSettingsKeyValueStore store(ini);
        store.setStringList("empty", {});
        store.setStringList("one", {"preset.universal-dj"});
        store.setStringList("two", {"a", "b"});
        store.setBool("flag", true);
    }
    QSettingsKeyValueStore store(ini);
    // In an INI file QSettings writes a list of one item like a plain string, so short lists are
    // the ones that lose their shape. An empty list must also stay distinct from a key that was
    // never written, which gives no value at all.
    EXPECT_EQ(store.stringList("empty"), std::vector<std::string>{});
    EXPECT_EQ(store.stringList("one"), std::vector<std::string>{"preset.universal-dj"});
    EXPECT_EQ(store.stringList("two"), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(store.stringList("missing").has_value());
    EXPECT_EQ(store.boolean("flag"), true);
}

namespace {
// Builds a track with only the fields that sorting looks at. The path comes from the title, so
// titles must differ, and every track lands in the folder /m, which the grouping check below
// relies on.
Track sortable(const std::string& title, std::optional<QualityGrade> grade,
               std::optional<std::string> genre = {}, std::optional<MusicalKey> key = {},
               std::optional<std::int64_t> bitrate = {}) {
    Track t = makeTrack(KestruneSupport::UUID::random(), "/m/" + title + ".mp3");
    t.tags.title = title;
    t.grade = grade;
    t.tags.genre = genre;
    t.key = key;
    t.declaredBitrateKbps = bitrate;
    return t;
}
// The table's rows are positions in the model's track list, not copies of tracks, so each one is
// looked up there. Every track needs a title, because it is dereferenced without a test.
std::vector<std::string> titlesInTableOrder(const LibraryViewModel& model, const TrackTableModel& table) {
    std::vector<std::string> out;
    for (std::size_t i : table.rows())
        out.push_back(*model.tracks()[i].tags.title);
    return out;
}
} // namespace

TEST(TrackTableModel, InitialOrderAndColumnSorts) {
    LibraryFixture f;
    auto model = f.makeReadyModel();
    // The tracks are given out of order on purpose. One genre is only white space, which has to
    // sort as empty, and one starts with a digit. Two tracks have no key, and two share a grade so
    // that the tie has to be settled by title.
    model->setTracks(
        {sortable("b-excellent", QualityGrade::excellent, "Techno", MusicalKey(9, MusicalMode::minor), 320),
         sortable("ungraded", std::nullopt, " \n", std::nullopt),
         sortable("poor", QualityGrade::poor, "house", MusicalKey(0, MusicalMode::major), 128),
         sortable("unsupported", QualityGrade::unsupported, "80s"),
         sortable("failed", QualityGrade::failed, "Ambient", MusicalKey(4, MusicalMode::minor)),
         sortable("a-excellent", QualityGrade::excellent, std::nullopt, MusicalKey(2, MusicalMode::minor))});
    TrackTableModel table(*model);
    // The initial order puts failed and poor files first and the ungraded one last. Equal grades
    // follow the title, so a-excellent comes before b-excellent although it was added later.
    EXPECT_EQ(titlesInTableOrder(*model, table),
              (std::vector<std::string>{"failed", "poor", "unsupported", "a-excellent", "b-excellent",
                                        "ungraded"}));

    table.sortByColumn(TrackTableModel::genre);
    const auto byGenre = titlesInTableOrder(*model, table);
    // Genres with a letter first (case ignored), then the empty ones, then "80s" (key 080s).
    EXPECT_EQ(byGenre.front(), "failed");
    EXPECT_EQ(byGenre[1], "poor");
    EXPECT_EQ(byGenre[2], "b-excellent");
    EXPECT_EQ(byGenre.back(), "unsupported");

    table.sortByColumn(TrackTableModel::key);
    auto byKey = titlesInTableOrder(*model, table);
    // No key first, then 2A (E minor... by number), numbers compare by value: 7A < 8B < 10A.
    EXPECT_EQ(byKey[0], "ungraded");
    EXPECT_EQ(byKey[1], "unsupported");
    table.sortByColumn(TrackTableModel::key); // again: descending
    // The false marks the descending direction: a second click on the leading column turns it
    // round.
    EXPECT_EQ(table.sortOrder().front(), (TrackTableModel::SortKey{TrackTableModel::key, false}));
    byKey = titlesInTableOrder(*model, table);
    // Only the key order is reversed. The two tracks without a key move to the end but keep their
    // order between themselves; a plain reversal of the list would have put "ungraded" last.
    EXPECT_EQ(byKey.back(), "unsupported");

    table.sortByColumn(TrackTableModel::bitrate);
    // Ascending order leaves the highest value, 320, at the end, and the tracks without a bitrate
    // do not come after it.
    EXPECT_EQ(titlesInTableOrder(*model, table).back(), "b-excellent");
    // The columns chosen earlier stay behind the newest one, so the order holds more than the last
    // click.
    EXPECT_EQ(table.sortOrder().size(), 5u);

    // Grouping keeps the sort inside each folder.
    table.setGrouped(true);
    // Once grouped, the table is a tree: the top level has one row per folder, and the tracks are
    // children of that row. All six paths lie in /m, hence one group with six children.
    ASSERT_EQ(table.groups().size(), 1u);
    EXPECT_EQ(table.groups()[0].indices.size(), 6u);
    EXPECT_EQ(table.rowCount(), 1);
    EXPECT_EQ(table.rowCount(table.index(0, 0)), 6);
}

TEST(SettingsView, DeviceTogglesWriteTheSelection) {
    LibraryFixture f;
    auto model = f.makeReadyModel();
    SettingsView view(*model);
    // Each check box carries the device profile's identifier as its object name, so the test finds
    // it without relying on the visible label.
    auto* cdj = view.findChild<QCheckBox*>("pioneer.cdj-3000");
    ASSERT_NE(cdj, nullptr);
    EXPECT_FALSE(cdj->isChecked());
    cdj->setChecked(true);
    EXPECT_TRUE(model->preferences().selectedDeviceProfileIDs().contains("pioneer.cdj-3000"));
    auto* universal = view.findChild<QCheckBox*>("preset.universal-dj");
    ASSERT_NE(universal, nullptr);
    // This profile is cleared as well, because the selection is expected to be empty only after
    // both boxes are off.
    universal->setChecked(false);
    cdj->setChecked(false);
    EXPECT_TRUE(model->preferences().selectedDeviceProfileIDs().empty());
    // The store itself must hold the empty list, so that clearing every device is written down and
    // not just kept in memory.
    EXPECT_EQ(f.settings.stringList(LibraryPreferences::kSelectedDeviceProfileIDsKey),
              std::vector<std::string>{});
}

TEST(SettingsView, EscapeClosesTheWindow) {
    LibraryFixture f;
    auto model = f.makeReadyModel();
    SettingsView view(*model);
    view.show();
    // From a control that has no use for the key, as from the window itself.
    auto* control = view.findChild<QCheckBox*>("pioneer.cdj-3000");
    ASSERT_NE(control, nullptr);
    // sendEvent delivers the key at once. A check box ignores Escape, so Qt passes the event up
    // through its parents until the window takes it.
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(control, &escape);
    EXPECT_FALSE(view.isVisible());
    view.show();
    // A new event is made, since the first one still carries the accepted state from its own
    // delivery.
    QKeyEvent again(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&view, &again);
    EXPECT_FALSE(view.isVisible());
}

TEST(CompatibilityBadge, ReasonTextsAndButton) {
    ensureQtApplication();
    const std::vector<std::pair<IncompatReason, QString>> cases = {
        {IncompatReason::containerMismatch(ContainerKind::mp3, "m4a"),
         "Container mismatch: actually MP3, named .m4a"},
        {IncompatReason::codecUnsupported(AudioCodec::unknown), "Codec not supported: UNKNOWN"},
        {IncompatReason::sampleRateUnsupported(44100), "Sample rate 44100 Hz not supported"},
        {IncompatReason::bitDepthUnsupported(32, true), "32-bit float not supported (needs integer PCM)"},
        {IncompatReason::bitDepthUnsupported(24, false), "24-bit depth not supported"},
        {IncompatReason::drmLocked(),
         QString::fromUtf8("DRM-protected \u2014 cannot be played on consumer DJ hardware")},
        {IncompatReason::unparseable(),
         QString::fromUtf8("File can't be read \u2014 possibly corrupt or unsupported format")}};
    for (const auto& [reason, text] : cases)
        EXPECT_EQ(CompatibilityBadge::reasonText(reason), text);

    // The same reason given twice must give two lines; the badge does not merge duplicates.
    const Compatibility twice{false, {IncompatReason::drmLocked(), IncompatReason::drmLocked()}};
    // The device name holds an ampersand and markup. The title has to show both as typed, which is
    // why the label's text format is checked along with its text.
    CompatibilityBadge without(twice, "CDJ-3000 & <b>XDJ</b>");
    EXPECT_EQ(without.findChildren<QPushButton*>().size(), 0);
    int bullets = 0;
    bool titleIsPlain = false;
    for (auto* l : without.findChildren<QLabel*>()) {
        bullets += l->text().startsWith(QString::fromUtf8("\u2022 ")) ? 1 : 0;
        titleIsPlain |=
            l->text() == "Not playable on CDJ-3000 & <b>XDJ</b>" && l->textFormat() == Qt::PlainText;
    }
    EXPECT_EQ(bullets, 2);
    EXPECT_TRUE(titleIsPlain);
    int sent = 0;
    // The callback is what brings the button: the badge above was made without one and has none.
    // An empty list of reasons does not hide it.
    CompatibilityBadge with(Compatibility{false, {}}, "X", std::nullopt, [&] { ++sent; });
    auto buttons = with.findChildren<QPushButton*>();
    ASSERT_EQ(buttons.size(), 1);
    buttons[0]->click();
    EXPECT_EQ(sent, 1);
}

TEST(ScoreBreakdownPopover, NumberTexts) {
    EXPECT_EQ(ScoreBreakdownPopover::totalText(12.345), "12.3");
    EXPECT_EQ(ScoreBreakdownPopover::pointsText(3), "+3.0");
    EXPECT_EQ(ScoreBreakdownPopover::pointsText(0), "+0.0");
    // The sign comes from the value before rounding, so -0.04 keeps its minus although the digits
    // are zero, while an exact zero gets a plus.
    EXPECT_EQ(ScoreBreakdownPopover::pointsText(-0.04), "-0.0");
}

TEST(StatusText, PhasesAndIdleStates) {
    LibraryFixture f;
    auto model = f.makeReadyModel();
    EXPECT_EQ(StatusText::describe(*model).text, "Add a folder to get started.");
    // picks supplies the folder that promptAddFolder adds. With a source present the idle text
    // changes from the invitation to "Ready."
    f.picks = {f.folder("m").string()};
    model->promptAddFolder();
    EXPECT_EQ(StatusText::describe(*model).text, "Ready.");
    Track unsupported = makeTrack(model->sources()[0].id, "/m/a.wma");
    unsupported.grade = QualityGrade::unsupported;
    Track good = makeTrack(model->sources()[0].id, "/m/b.mp3");
    good.grade = QualityGrade::good;
    model->setTracks({unsupported, good});
    const auto idle = StatusText::describe(*model);
    EXPECT_TRUE(idle.showSummary);
    const auto chips = StatusText::chips(*model);
    ASSERT_EQ(chips.size(), 2u); // unsupported has no chip
    // The total counts both tracks, the unsupported one included, although only the good one gets
    // a chip of its own.
    EXPECT_EQ(chips[0].value, 2);
    EXPECT_EQ(chips[0].label, "tracks");
    EXPECT_EQ(chips[1].label, "good");

    // With no total known yet, the text shows the count and an ellipsis; once a total is given, it
    // reads as a fraction.
    model->setScanState(ScanPhase::scanning(0, std::nullopt), SourceKind::source, 0);
    EXPECT_EQ(StatusText::describe(*model).text, QString::fromUtf8("Scanning 0\u2026"));
    model->setScanState(ScanPhase::scanning(3, 10), SourceKind::source, 0);
    EXPECT_EQ(StatusText::describe(*model).text, "Scanning 3/10");
    model->setScanState(ScanPhase::completed({}), std::nullopt, 0);
    EXPECT_EQ(StatusText::describe(*model).text, "Scanned 0 tracks in 0.0s");
    // The message holds a percent sign, a QString::arg placeholder and markup, and must come
    // through unchanged. Filling it in with arg would replace the %1.
    model->setScanState(ScanPhase::failed("100% %1 <b>broken</b>"), std::nullopt, 0);
    EXPECT_EQ(StatusText::describe(*model).text, "100% %1 <b>broken</b>");
    model->setScanState(ScanPhase::cancelled(), std::nullopt, 0);
    EXPECT_EQ(StatusText::describe(*model).text, "Scan cancelled.");
}

TEST(TrackTableModel, TooltipsCarryDataEscaped) {
    LibraryFixture f;
    auto model = f.makeReadyModel();
    Track t = makeTrack(KestruneSupport::UUID::random(), "/m/x.mp3");
    t.tags.title = "<b>Bold</b> & co";
    model->setTracks({t});
    TrackTableModel table(*model);
    // The cell's text stays as typed, but Qt reads a tooltip that looks like HTML as rich text, so
    // that role has to be escaped or the tags would vanish from view.
    EXPECT_EQ(table.index(0, TrackTableModel::name).data(Qt::DisplayRole).toString(), "<b>Bold</b> & co");
    EXPECT_EQ(table.index(0, TrackTableModel::name).data(Qt::ToolTipRole).toString(),
              "&lt;b&gt;Bold&lt;/b&gt; &amp; co");
}

// A row is one line: a file named with a line feed or in Latin-1 shows whole on its row, in the
// track's name and in the file's name under it, the line feed as its symbol and the bytes no text
// holds as replacement characters.
TEST(TrackTableModel, NamesOfAnyBytesShowOnOneLine) {
    LibraryFixture f;
    auto model = f.makeReadyModel();
    // No title is set here, so the name cell is expected to show the file name. The byte E9 is a
    // letter in Latin-1 but no complete character in UTF-8, hence the replacement character in the
    // expected text.
    model->setTracks({makeTrack(KestruneSupport::UUID::random(), "/m/two\nlines.mp3"),
                      makeTrack(KestruneSupport::UUID::random(), "/m/caf\xE9.mp3")});
    TrackTableModel table(*model);
    // Sets are compared because the order of the two rows is of no concern here.
    const std::set<QString> expected = {QString::fromUtf8("two\u240Alines.mp3"),
                                        QString::fromUtf8("caf\uFFFD.mp3")};
    std::set<QString> names, files;
    for (int row = 0; row < table.rowCount(); ++row) {
        const QModelIndex cell = table.index(row, TrackTableModel::name);
        names.insert(cell.data(Qt::DisplayRole).toString());
        files.insert(cell.data(TrackTableModel::FileNameRole).toString());
    }
    EXPECT_EQ(names, expected);
    EXPECT_EQ(files, expected);
}

// The stored reason of a grade or a failure is what the grade, cut-off and warning cells explain,
// escaped; a failed file's badge names its failure rather than a guess.
TEST(TrackTableModel, GradeCutoffAndWarningCellsGiveTheirReason) {
    LibraryFixture f;
    auto model = f.makeReadyModel();
    Track transcoded = makeTrack(KestruneSupport::UUID::random(), "/m/a.flac");
    transcoded.codec = AudioCodec::flac;
    transcoded.sampleRate = 44100;
    transcoded.bitDepth = 16;
    // A lossless file at 44100 Hz could hold sound up to 22050 Hz, so a spectrum ending at 16000
    // is what the grade and cut-off texts have to explain.
    transcoded.spectralCutoffHz = 16000;
    transcoded.bpm = 128;
    transcoded.tempoStability = TempoStability::shifting;
    Track unreadable = makeTrack(KestruneSupport::UUID::random(), "/m/<b>.mp3");
    unreadable.failureReason = "Could not read file: /m/<b>.mp3";
    Track drone = makeTrack(KestruneSupport::UUID::random(), "/m/drone.flac");
    drone.tempoStability = TempoStability::beatless;
    model->setTracks({transcoded, unreadable, drone});
    model->preferences().setGradingSettings(GradingSettings::defaultSettings());
    TrackTableModel table(*model);
    // Rows by the track's place in the library's list.
    auto tip = [&](std::size_t track, TrackTableModel::Column c) {
        // The table sorts its rows, so the track's place in the library is first turned into a
        // row, and sibling then moves to the wanted column of that row.
        const QModelIndex row = table.indexOfTrack(track);
        return row.sibling(row.row(), c).data(Qt::ToolTipRole).toString().toStdString();
    };
    EXPECT_NE(tip(0, TrackTableModel::grade).find("spectrum stops at 16.0 kHz"), std::string::npos)
        << tip(0, TrackTableModel::grade);
    EXPECT_NE(tip(0, TrackTableModel::grade).find("suggests this file is transcoded"), std::string::npos);
    EXPECT_NE(tip(0, TrackTableModel::cutoff).find("likely made from a lossy source"), std::string::npos);
    EXPECT_EQ(tip(0, TrackTableModel::bpm), "128.0<br>Tempo shifting");
    // The drone is given no tempo in this test, so the tooltip is the stability text alone,
    // without a number line above it.
    EXPECT_EQ(tip(2, TrackTableModel::bpm), "No steady beat");
    // The line break is real markup, while the angle brackets in the path are data and arrive
    // escaped.
    EXPECT_EQ(tip(1, TrackTableModel::grade), "Failed<br>Could not read file: /m/&lt;b&gt;.mp3");

    // The failed file is not offered as playable, and its badge says why it failed.
    ASSERT_FALSE(model->compatibilityByTrackID().at(unreadable.id).ok);
    CompatibilityBadge badge(model->compatibilityByTrackID().at(unreadable.id), "CDJ",
                             unreadable.failureReason);
    QStringList texts;
    for (auto* label : badge.findChildren<QLabel*>())
        texts << label->text();
    // Unlike in the tooltip, the path appears here unescaped. The labels are joined first, so the
    // test does not depend on which of them holds the reason.
    EXPECT_TRUE(texts.join("|").contains("\u2022 Could not read file: /m/<b>.mp3"))
        << texts.join("|").toStdString();
}

// Texts that wrap get the height of all their lines, at the inspector's width as in the empty state.
TEST(WrappedTexts, BadgeReasonsAndEmptyStateAreNotCut) {
    ensureQtApplication();
    QWidget column;
    auto* layout = new QVBoxLayout(&column);
    // The layout hands the new widgets to column as their parent, and column deletes them.
    layout->addWidget(new CompatibilityBadge(
        Compatibility{false, {IncompatReason::drmLocked(), IncompatReason::bitDepthUnsupported(32, true)}},
        "CDJ-3000, XDJ-RX3, Universal DJ player"));
    layout->addWidget(new EmptyStateView("magnifyingglass", "Ready to scan",
                                         "Click Scan in the toolbar to analyse the selected folder."));
    // The stretch takes up the spare height of the 900 pixels. Without it the labels could be
    // given extra room, and a height worked out too small would go unnoticed.
    layout->addStretch();
    column.resize(300, 900);
    column.show();
    // The condition is never true, so this runs the event loop for its whole time limit and lets
    // the layout settle.
    processEventsUntil([] { return false; }, 0.05);
    int wrapped = 0;
    for (auto* label : column.findChildren<QLabel*>()) {
        if (!label->wordWrap())
            continue;
        ++wrapped;
        EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->text().toStdString();
    }
    // Makes sure the loop measured something: with no wrapping labels it would pass without
    // checking one.
    EXPECT_GE(wrapped, 3);
}

/*
 * Makes small audio files with FFmpeg, embeds coloured pictures in them and checks which picture
 * comes back. The helpers generate a picture, attach it, damage it inside the file or wrap it as
 * an Ogg comment. Each picture has its own size, so the size of the result tells which one was
 * chosen. The loader tests call extraction and decoding directly, while the view test follows the
 * state from loading to its end through the Qt event loop.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "App/Inspector/ArtworkLoader.h"
#include "KestruneCore/Services/Probe/ArtworkExtractor.h"
#include "App/Inspector/ArtworkView.h"
#include "tests/App/Inspector/InspectorTestSupport.h"
#include "tests/support/AudioFixtures.h"

using namespace KestruneCore;
namespace fs = std::filesystem;

namespace {

// Renders a single frame of plain colour; the extension in the name decides the image format, and
// the size is written as "40x40".
fs::path picture(const fs::path& dir, const std::string& name, const std::string& colour,
                 const std::string& size) {
    const fs::path out = dir / name;
    VelmoraTest::runFFmpeg("-f lavfi -i color=c=" + colour + ":s=" + size + " -frames:v 1 " +
                           VelmoraTest::shellQuote(out.string()));
    return out;
}

// An audio file of the given extension carrying the pictures as attached pictures, in order.
fs::path withPictures(const fs::path& dir, const std::string& name, const std::vector<fs::path>& pictures) {
    const fs::path out = dir / name;
    const std::string ext = out.extension().string();
    // Any extension other than .mp3 and .m4a falls through to FLAC.
    const std::string codec = ext == ".mp3" ? "libmp3lame" : ext == ".m4a" ? "aac" : "flac";
    std::string args = "-f lavfi -i sine=d=0.5";
    for (const auto& p : pictures)
        args += " -i " + VelmoraTest::shellQuote(p.string());
    // Input 0 is the tone and the pictures are inputs 1 and up, so two pictures give "-map 0 -map
    // 1 -map 2". Without explicit maps FFmpeg would keep only one video stream.
    args += " -map 0";
    for (std::size_t i = 0; i < pictures.size(); ++i)
        args += " -map " + std::to_string(i + 1);
    // Copying the picture streams keeps their bytes unchanged, which damageEmbedded relies on to
    // find them.
    args += " -c:a " + codec + " -c:v copy -disposition:v attached_pic";
    if (ext == ".mp3")
        args += " -id3v2_version 3";
    VelmoraTest::runFFmpeg(args + " " + VelmoraTest::shellQuote(out.string()));
    return out;
}

// Overwrites the start of the embedded copy of `picture` so that it is no image any more.
void damageEmbedded(const fs::path& file, const fs::path& picture) {
    // Works in place: eight bytes are replaced and none added, so the lengths and offsets stored
    // in the container still hold. The picture must be at least eight bytes long. A failed ASSERT
    // here leaves only this helper, not the calling test.
    auto bytes = VelmoraTest::readBytes(file);
    const auto needle = VelmoraTest::readBytes(picture);
    auto it = std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end());
    ASSERT_NE(it, bytes.end()) << "picture not found verbatim in " << file;
    std::fill(it, it + 8, std::uint8_t{'X'});
    VelmoraTest::writeBytes(file, bytes);
}

// A FLAC PICTURE block as Ogg files carry it in a METADATA_BLOCK_PICTURE comment, base64-encoded.
std::string pictureComment(const fs::path& png) {
    std::vector<std::uint8_t> block;
    // Appends a number with its highest byte first, as FLAC blocks need: 9 becomes 00 00 00 09.
    const auto u32 = [&](std::uint32_t v) {
        for (int s = 24; s >= 0; s -= 8)
            block.push_back(static_cast<std::uint8_t>(v >> s));
    };
    const std::string mime = "image/png";
    const auto data = VelmoraTest::readBytes(png);
    // Picture type 3 is the front cover; the length and text of the MIME type follow.
    u32(3);
    u32(static_cast<std::uint32_t>(mime.size()));
    block.insert(block.end(), mime.begin(), mime.end());
    // A description of length zero, so no text follows it.
    u32(0);
    // Width, height, bits per pixel and palette size. They describe a 32x24 picture, so a caller
    // passing another size would need other values here.
    for (std::uint32_t v : {32u, 24u, 24u, 0u})
        u32(v);
    u32(static_cast<std::uint32_t>(data.size()));
    block.insert(block.end(), data.begin(), data.end());
    return QByteArray(reinterpret_cast<const char*>(block.data()), static_cast<qsizetype>(block.size()))
        .toBase64()
        .toStdString();
}

// No image gives a default QSize, which is invalid and equals no real picture's size, so callers
// can compare without checking first.
QSize sizeOf(const std::optional<QImage>& image) {
    return image ? image->size() : QSize();
}

} // namespace

TEST(ArtworkLoader, FirstDecodablePictureInEveryContainer) {
    VelmoraTest::ensureQtApplication();
    VelmoraTest::TempDir dir;
    const fs::path red = picture(dir.path(), "red.jpg", "red", "40x40");
    const fs::path green = picture(dir.path(), "green.png", "0x00ff00", "32x24");
    for (const std::string name : {"a.mp3", "a.m4a", "a.flac"}) {
        const fs::path file = withPictures(dir.path(), name, {red, green});
        EXPECT_EQ(KestruneCore::ArtworkExtractor::attachedPictures(file).size(), 2u) << name;
        const auto first = ArtworkLoader::load(file);
        // Has to be an ASSERT, because the next line dereferences the result.
        ASSERT_EQ(sizeOf(first), QSize(40, 40)) << name;
        // JPEG is lossy, so the red is checked against a threshold and not an exact value.
        EXPECT_GT(first->pixelColor(20, 20).red(), 200) << name;
        // A first picture that no longer decodes gives way to the next one.
        damageEmbedded(file, red);
        EXPECT_EQ(sizeOf(ArtworkLoader::load(file)), QSize(32, 24)) << name;
    }
    const std::string comment = pictureComment(green);
    for (const std::string name : {"a.ogg", "a.opus"}) {
        const fs::path file = dir.path() / name;
        // The base64 text needs no quoting: its letters, digits, +, / and = are harmless within a
        // shell argument.
        VelmoraTest::runFFmpeg(
            "-f lavfi -i sine=d=0.5 -c:a " + std::string(name == "a.ogg" ? "libvorbis" : "libopus") +
            " -metadata METADATA_BLOCK_PICTURE=" + comment + " " + VelmoraTest::shellQuote(file.string()));
        EXPECT_EQ(sizeOf(ArtworkLoader::load(file)), QSize(32, 24)) << name;
    }
}

TEST(ArtworkLoader, OversizedPicturesAreSkippedBeforeDecoding) {
    VelmoraTest::ensureQtApplication();
    VelmoraTest::TempDir dir;
    // Wider than any cover may be: skipped on its header's size.
    const fs::path wide =
        picture(dir.path(), "wide.png", "blue", std::to_string(ArtworkLoader::kMaxPictureSide + 904) + "x8");
    const fs::path green = picture(dir.path(), "green.png", "0x00ff00", "32x24");
    const fs::path file = withPictures(dir.path(), "a.flac", {wide, green});
    EXPECT_EQ(sizeOf(ArtworkLoader::load(file)), QSize(32, 24));
    // The same picture given straight to decode is refused too, so the limit does not depend on
    // the container.
    const auto wideData = VelmoraTest::readBytes(wide);
    EXPECT_FALSE(ArtworkLoader::decode(
        QByteArray(reinterpret_cast<const char*>(wideData.data()), static_cast<qsizetype>(wideData.size()))));
    // Longer than the byte limit: never even handed out.
    const auto greenBytes = fs::file_size(green);
    const auto wideBytes = fs::file_size(wide);
    // The byte limit below can only separate the two pictures if the wide one is the larger file.
    ASSERT_GT(wideBytes, greenBytes);
    // The limit is inclusive: the green picture is exactly greenBytes long and is still returned.
    const auto small = KestruneCore::ArtworkExtractor::attachedPictures(file, greenBytes);
    ASSERT_EQ(small.size(), 1u);
    EXPECT_EQ(static_cast<std::uintmax_t>(small.front().size()), greenBytes);
}

TEST(ArtworkLoader, UnreadableFilesGiveNoPicture) {
    VelmoraTest::ensureQtApplication();
    VelmoraTest::TempDir dir;
    VelmoraTest::writeBytes(dir.path() / "garbage.mp3", std::vector<std::uint8_t>(4096, 0x5A));
    VelmoraTest::writeBytes(dir.path() / "empty.flac", {});
    fs::create_directories(dir.path() / "folder.mp3");
    const fs::path plain = dir.path() / "plain.mp3";
    VelmoraTest::runFFmpeg("-f lavfi -i sine=d=0.5 -c:a libmp3lame " +
                           VelmoraTest::shellQuote(plain.string()));
    // The extractor is asked about three of the files; the loader below also gets a folder and a
    // path that does not exist.
    for (const char* name : {"garbage.mp3", "empty.flac", "plain.mp3"})
        EXPECT_TRUE(KestruneCore::ArtworkExtractor::attachedPictures(dir.path() / name).empty()) << name;
    for (const char* name : {"garbage.mp3", "empty.flac", "folder.mp3", "missing.mp3", "plain.mp3"})
        EXPECT_FALSE(ArtworkLoader::load(dir.path() / name)) << name;
}

TEST(ArtworkView, SpinnerThenPictureOrNoteAndLateResultsAreDropped) {
    VelmoraTest::ensureQtApplication();
    VelmoraTest::TempDir dir;
    const fs::path red = picture(dir.path(), "red.jpg", "red", "40x40");
    const fs::path withArt = withPictures(dir.path(), "art.mp3", {red});
    const fs::path plain = dir.path() / "plain.mp3";
    VelmoraTest::runFFmpeg("-f lavfi -i sine=d=0.5 -c:a libmp3lame " +
                           VelmoraTest::shellQuote(plain.string()));

    ArtworkView view;
    EXPECT_EQ(view.side(), 88);
    // The symbol is 0.35 of the side: 88 gives 30.8 and 200 gives 70.
    EXPECT_DOUBLE_EQ(view.symbolPointSize(), 30.8);
    EXPECT_DOUBLE_EQ(ArtworkView(200).symbolPointSize(), 70.0);

    const Track art = VelmoraTest::trackAt(withArt);
    view.setTrack(art);
    // Read before any event is processed, so setTrack itself must have switched the state.
    EXPECT_EQ(view.state(), ArtworkView::State::loading);
    ASSERT_TRUE(VelmoraTest::processEventsUntil([&] { return view.state() != ArtworkView::State::loading; }));
    EXPECT_EQ(view.state(), ArtworkView::State::picture);

    // The same track again starts nothing; another track shows the spinner at once.
    view.setTrack(art);
    // No events ran since the call, so a restarted load would still show as loading here.
    EXPECT_EQ(view.state(), ArtworkView::State::picture);
    const Track none = VelmoraTest::trackAt(plain);
    view.setTrack(none);
    EXPECT_EQ(view.state(), ArtworkView::State::loading);
    ASSERT_TRUE(VelmoraTest::processEventsUntil([&] { return view.state() != ArtworkView::State::loading; }));
    EXPECT_EQ(view.state(), ArtworkView::State::noPicture);

    // Switching away before a load lands: only the newest track's result counts.
    view.setTrack(VelmoraTest::trackAt(withArt));
    // The first track would end in a picture and this missing file in none, so a late result from
    // the first would show in the final state.
    view.setTrack(VelmoraTest::trackAt(dir.path() / "gone.mp3"));
    VelmoraTest::settle();
    EXPECT_EQ(view.state(), ArtworkView::State::noPicture);
    // Runs the painting code for the state without a picture; the pixels are not compared.
    QImage image(view.size(), QImage::Format_ARGB32);
    view.render(&image);
}

/*
 * Runs scans over generated audio, junk bytes and awkward folders, and checks the event stream,
 * the finished tracks and the scan log. In most tests tone() or writeBytes() fills the music
 * folder, scan() returns a channel, drain() reads it to its end, expectWellFormed() checks the
 * order of events and all<T>() picks out one kind. Logs go to a second temporary folder, away from
 * the files being scanned. Other tests call one piece directly: the folder walk, the processing of
 * a single file, or the summary text.
 */
#include "KestruneCore/Services/Duplicates/DuplicateFinder.h"
#include "KestruneCore/Services/Scan/ScanLogger.h"
#include "KestruneCore/Services/Scan/ScanPipeline.h"
#include "KestruneCore/Services/Library/PersistenceController.h"
#include "KestruneCore/Services/Scan/Scanner.h"
#include "KestruneCore/Services/Tagging/TagWriteModel.h"
#include "KestruneCore/Services/Telemetry/TelemetryEventMapper.h"

#include "KestruneSupport/PathText.h"
#include "KestruneSupport/Unicode.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/DatabaseTestSupport.h"
#include "tests/support/FileTestSupport.h"
#include "tests/support/HeldFilesVolume.h"
#include "tests/support/TempDir.h"
#include "tests/support/Unprivileged.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

using namespace KestruneCore;
using namespace VelmoraTest;
namespace fs = std::filesystem;
using KestruneSupport::UUID;

namespace {

// Blocks until next() returns nothing, so it is meant for a channel that ends: one fed by a scan,
// or one on which finish() has been called.
std::vector<ScanEvent> drain(ScanEventChannel& channel) {
    std::vector<ScanEvent> events;
    while (auto e = channel.next())
        events.push_back(std::move(*e));
    return events;
}

// The pointers refer into the given vector, so it must outlive the result and must not grow
// meanwhile. A named vector is needed; a temporary would leave them dangling.
template <class T> std::vector<const T*> all(const std::vector<ScanEvent>& events) {
    std::vector<const T*> out;
    for (const auto& e : events)
        if (auto* p = std::get_if<T>(&e))
            out.push_back(p);
    return out;
}

// A failed file carries a url and no track. Events that belong to no file give an empty string.
std::string pathOf(const ScanEvent& e) {
    if (auto* p = std::get_if<ScanEvents::FileFingerprinted>(&e))
        return p->track.fingerprint.absolutePath;
    if (auto* p = std::get_if<ScanEvents::FileFinished>(&e))
        return p->track.fingerprint.absolutePath;
    if (auto* p = std::get_if<ScanEvents::FileFailed>(&e))
        return p->url.string();
    return {};
}

// The order every scan keeps: one Discovered first; per file FileFailed alone, FileFinished alone,
// or FileFingerprinted then FileFinished; one Completed or Cancelled last. Returns the finished
// and failed count.
std::size_t expectWellFormed(const std::vector<ScanEvent>& events) {
    // Discovered and one ending are the least a scan can send. The check is an EXPECT with a
    // return, since GoogleTest's ASSERT macros do not work in a function that returns a value.
    EXPECT_GE(events.size(), 2u);
    if (events.size() < 2)
        return 0;
    EXPECT_TRUE(std::holds_alternative<ScanEvents::Discovered>(events.front()));
    const bool completed = std::holds_alternative<ScanEvents::Completed>(events.back());
    EXPECT_TRUE(completed || std::holds_alternative<ScanEvents::Cancelled>(events.back()));
    // With several workers the events of different files interleave, so the order is judged for
    // each path on its own.
    std::map<std::string, std::vector<std::size_t>> perFile; // variant indices per path
    // Leaves out the first and last event, which were checked above: with five events it visits 1,
    // 2 and 3.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        const auto& e = events[i];
        EXPECT_TRUE(std::holds_alternative<ScanEvents::FileFingerprinted>(e) ||
                    std::holds_alternative<ScanEvents::FileFinished>(e) ||
                    std::holds_alternative<ScanEvents::FileFailed>(e))
            << "event " << i << " of kind " << e.index();
        perFile[pathOf(e)].push_back(e.index());
    }
    // Taken from sample events rather than written as numbers, so that reordering the variant's
    // types does not break the check.
    const std::size_t fingerprinted = ScanEvent(ScanEvents::FileFingerprinted{}).index();
    const std::size_t finished = ScanEvent(ScanEvents::FileFinished{}).index();
    const std::size_t failed = ScanEvent(ScanEvents::FileFailed{{}, AnalyserError::cancelled()}).index();
    for (const auto& [path, kinds] : perFile) {
        // Comparing whole vectors also catches a wrong order, a repeated event, and an early row
        // with no finish after it, even in a cancelled scan.
        const bool ok = kinds == std::vector<std::size_t>{failed} ||
                        kinds == std::vector<std::size_t>{finished} ||
                        kinds == std::vector<std::size_t>{fingerprinted, finished};
        EXPECT_TRUE(ok) << path;
    }
    // Only a completed scan has a summary to compare. Its total must equal both the number of
    // paths seen and the estimate announced at the start, which has to be present.
    if (completed) {
        const auto& summary = std::get<ScanEvents::Completed>(events.back()).summary;
        EXPECT_EQ(static_cast<std::size_t>(summary.totalFiles), perFile.size());
        EXPECT_EQ(*std::get<ScanEvents::Discovered>(events.front()).totalEstimate, summary.totalFiles);
    }
    return perFile.size();
}

// A file that cannot be opened gives an empty string and no error.
std::string readFile(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Names, sizes and modification times of everything below a folder.
std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> snapshot(const fs::path& root) {
    std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> out;
    // The iterator does not follow links to folders by default, so a link back to the root cannot
    // make this loop endless.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::error_code ec;
        const auto size = it->is_regular_file(ec) ? it->file_size(ec) : 0;
        // last_write_time follows a link to its target, so links get a fixed time instead. Errors
        // go to ec so that an odd entry does not throw.
        out[it->path().string()] = {size, fs::symlink_status(it->path()).type() == fs::file_type::symlink
                                              ? fs::file_time_type{}
                                              : it->last_write_time(ec)};
    }
    return out;
}

struct ScanFixture : ::testing::Test {
    TempDir music;
    TempDir logs;
    // Shared by every scanner a test makes, so its current log is that of the session started
    // last.
    std::shared_ptr<ScanLogger> logger = std::make_shared<ScanLogger>("org.velmora.Velmora", logs.path());

    std::unique_ptr<Scanner> scanner(GradingSettings settings = {}, int workers = 2, ScanSwitches sw = {}) {
        return Scanner::makeDefault(logger, settings, workers, sw);
    }
    // Loudness and spectral cutoff are measured with these switches and tempo is not, as the
    // checks on good.flac show.
    static ScanSwitches quick() { return {true, false, false, true}; }
    // By default the left channel steps between 330 and 440 Hz every second with a little noise on
    // top, and the right holds 550 Hz. Commas inside the expression are escaped because FFmpeg
    // would otherwise read them as the end of the filter.
    fs::path
    tone(const std::string& name, const std::string& outputArgs, double seconds = 4,
         const std::string& signal = "aevalsrc=0.3*sin(2*PI*(330+110*floor(mod(t\\,2)))*t)+0.05*random(0)|"
                                     "0.2*sin(2*PI*550*t):s={rate}") {
        AudioSpec audioSpec;
        audioSpec.seconds = seconds;
        audioSpec.signal = signal;
        audioSpec.outputArgs = outputArgs;
        return makeAudio(music / name, audioSpec);
    }
};

} // namespace

TEST_F(ScanFixture, EventOrderAndBadInputs) {
    tone("good.flac", "-c:a flac -sample_fmt s16");
    tone("GOOD2.WAV", "-c:a pcm_s16le");
    writeBytes(music / "text.mp3", std::vector<std::uint8_t>(20000, 'a')); // not audio at all
    writeBytes(music / "zero.mp3", {});                                    // too small to be a candidate
    // One byte short of 10 KiB and passed over, while files of 12000 bytes are accepted in
    // LargeFolderAndCancellationDuringEnumeration.
    writeBytes(music / "exactly.mp3", std::vector<std::uint8_t>(10239, 0));
    truncatedCopy(tone("whole.wav", "-c:a pcm_s16le", 6), music / "truncated.wav", 0.5);
    fs::create_directories(music / "sub" / ".hidden");
    tone("sub/.hidden/inside.flac", "-c:a flac", 1);
    tone("sub/.dot.flac", "-c:a flac", 1);
    tone("sub/track.mp4", "-c:a aac", 1); // not a supported extension
    // A link back to the root: a walk that followed it would find the same files again under
    // longer and longer paths.
    fs::create_directory_symlink(music.path(), music / "sub" / "loop");
    fs::create_symlink(music / "good.flac", music / "sub" / "link.flac");
    // Taken after the last file is made and before the scan, to be compared once the scan is over.
    const auto before = snapshot(music.path());

    auto s = scanner(GradingSettings{}, 3, quick());
    const auto candidates = Scanner::enumerate(music.path());
    std::set<std::string> names;
    for (const auto& c : candidates)
        names.insert(c.filename().string());
    // GOOD2.WAV shows that the case of the extension does not matter. Dot files, what lies in dot
    // folders, links and the .mp4 are left out.
    EXPECT_EQ(names,
              (std::set<std::string>{"good.flac", "GOOD2.WAV", "text.mp3", "whole.wav", "truncated.wav"}));

    const auto events = drain(*s->scan(music.path(), UUID::random(), {}, false));
    // The names above form a set and would hide a file found twice. This count goes by full path,
    // so entering sub/loop would raise it above 5.
    EXPECT_EQ(expectWellFormed(events), 5u);
    std::map<std::string, Track> finished;
    for (const auto* f : all<ScanEvents::FileFinished>(events))
        finished[fs::path(f->track.fingerprint.absolutePath).filename().string()] = f->track;
    // Must hold before the lookups below, because operator[] on a missing name would quietly add
    // an empty track.
    ASSERT_EQ(finished.size(), 5u);

    const Track& text = finished["text.mp3"];
    // A file that cannot be decoded still ends as FileFinished with a failed grade; FileFailed is
    // for one that cannot be identified at all, as in VanishedFileFailsAlone.
    EXPECT_EQ(text.grade, QualityGrade::failed);
    EXPECT_TRUE(text.failureReason.has_value());
    EXPECT_FALSE(text.codec.has_value());

    const Track& good = finished["good.flac"];
    EXPECT_EQ(good.codec, AudioCodec::flac);
    EXPECT_EQ(good.grade, QualityGrade::good);
    EXPECT_TRUE(good.loudnessLUFS.has_value());
    EXPECT_TRUE(good.spectralCutoffHz.has_value());
    EXPECT_FALSE(good.bpm.has_value()); // tempo switched off

    // Audio that ends early is a failed track that says why, with nothing measured from the part read.
    const Track& cut = finished["truncated.wav"];
    EXPECT_EQ(cut.grade, QualityGrade::failed);
    EXPECT_EQ(cut.failureReason, std::string(ScanPipeline::kTruncatedReason));
    EXPECT_FALSE(cut.loudnessLUFS.has_value());

    const auto& summary = std::get<ScanEvents::Completed>(events.back()).summary;
    // text.mp3 and truncated.wav. Both also carry the failed grade, so the count by grade says 2
    // as well.
    EXPECT_EQ(summary.failed, 2);
    EXPECT_EQ(summary.graded.at(QualityGrade::failed), 2);

    // The scan only reads: the music folder is exactly as it was, and the log went elsewhere.
    EXPECT_EQ(snapshot(music.path()), before);
    ASSERT_TRUE(s->currentLogURL());
    const std::string log = readFile(*s->currentLogURL());
    EXPECT_NE(log.find("Scan started"), std::string::npos);
    EXPECT_NE(log.find("Metadata extraction failed"), std::string::npos);
    EXPECT_NE(log.find("Scan finished summary=\"files=5 failed=2 elapsed="), std::string::npos);
    EXPECT_NE(log.find("cache_size=0"), std::string::npos);
    // Audio files too small to be a track are passed over with a word, each with its path and size.
    EXPECT_NE(log.find("Skipped: file too small to be a track path=" + (music / "zero.mp3").string() +
                       " size_bytes=0"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Skipped: file too small to be a track path=" + (music / "exactly.mp3").string() +
                       " size_bytes=10239"),
              std::string::npos);
}

// A drone scanned with every analysis on says that it has no steady beat and carries no tempo, grid
// or tempo confidence, so a tag write from it puts no BPM into the file; a beat beside it keeps its
// tempo. The scan log says the same.
TEST_F(ScanFixture, AFileWithoutASteadyBeatGetsNoTempo) {
    // Three steady sines with no onsets, so there is nothing for a beat to be found in.
    tone("drone.flac", "-c:a flac", 20,
         "aevalsrc=0.2*sin(2*PI*110*t)+0.15*sin(2*PI*138.6*t)+0.1*sin(2*PI*164.8*t):s={rate}");
    // A 15 ms burst of noise every 0.46875 s, and 60 / 0.46875 = 128 beats a minute, the tempo
    // expected below.
    tone("beat.flac", "-c:a flac", 20,
         "aevalsrc=if(lt(mod(t\\,0.46875)\\,0.015)\\,0.8*random(0)-0.4\\,0):s={rate}");
    GradingSettings withPrints;
    withPrints.fingerprintEnabled = true; // a scan batch reports only fingerprinted tracks
    auto s = scanner(withPrints, 2, ScanSwitches{});
    const auto events = drain(*s->scan(music.path(), UUID::random(), {}, false));
    EXPECT_EQ(expectWellFormed(events), 2u);
    std::map<std::string, Track> finished;
    for (const auto* f : all<ScanEvents::FileFinished>(events))
        finished[fs::path(f->track.fingerprint.absolutePath).filename().string()] = f->track;

    const Track& drone = finished["drone.flac"];
    // Having no beat is a result and not a failure.
    EXPECT_FALSE(drone.failureReason);
    EXPECT_EQ(drone.tempoStability, TempoStability::beatless);
    EXPECT_FALSE(drone.bpm);
    EXPECT_FALSE(drone.bpmConfidence);
    EXPECT_FALSE(drone.tempoStddev);
    EXPECT_FALSE(drone.beatOneSeconds);
    EXPECT_TRUE(drone.beats.empty());
    EXPECT_TRUE(drone.loudnessLUFS); // the rest of the analysis is untouched
    EXPECT_FALSE(TagWriteRequest::fromTrack(drone).bpm);
    const auto sent = TelemetryEventMapper::event(drone, "2026-01-01T00:00:00Z");
    // Stops the test before sent is dereferenced, as the mapper may return nothing for a track.
    ASSERT_TRUE(sent);
    EXPECT_FALSE(sent->bpm);

    const Track& beat = finished["beat.flac"];
    EXPECT_EQ(beat.bpm, 128.0);
    EXPECT_EQ(beat.tempoStability, TempoStability::stable);
    EXPECT_EQ(TagWriteRequest::fromTrack(beat).bpm, 128.0);
    EXPECT_EQ(TelemetryEventMapper::event(beat, "2026-01-01T00:00:00Z")->bpm, 128.0);

    std::istringstream log(readFile(*s->currentLogURL()));
    std::string line;
    // The empty body leaves line holding the first log line that reports a beatless track, so both
    // checks below look at that one line.
    while (std::getline(log, line) && line.find("tempo_stability=beatless") == std::string::npos) {
    }
    EXPECT_NE(line.find("drone.flac"), std::string::npos) << line;
    EXPECT_EQ(line.find("bpm"), std::string::npos) << line;
}

// What a DJ must not find out in the booth: a file that plays nothing and a file that is no audio at
// all each fail, and each says which of the two it is rather than "could not read".
TEST_F(ScanFixture, SilentFilesAndFilesThatAreNoAudioFailSayingWhy) {
    const std::string silence = "anullsrc=r={rate}:cl=mono";
    tone("silent.wav", "-c:a pcm_s16le", 20, silence);
    tone("silent.flac", "-c:a flac", 20, silence);
    // Silent for five of its six seconds. A single second of sound at the end must be enough to
    // keep it from failing as silent.
    tone("quiet-then-music.wav", "-c:a pcm_s16le", 6,
         "aevalsrc=if(gt(t\\,5)\\,0.3*sin(2*PI*440*t)\\,0):s={rate}");
    const std::string page = "<html><body><p>404 Not Found</p></body></html>\n";
    std::vector<std::uint8_t> pageBytes;
    // Whole copies of the 47-byte page until 20000 is reached: 426 copies make 20022 bytes, large
    // enough for the scan not to pass the file over.
    while (pageBytes.size() < 20000)
        pageBytes.insert(pageBytes.end(), page.begin(), page.end());
    writeBytes(music / "page.flac", pageBytes);
    writeBytes(music / "text.mp3", std::vector<std::uint8_t>(20000, 'a'));

    // The scanner is a temporary that lives to the end of this statement, so it is destroyed only
    // after drain has read the whole stream.
    const auto events = drain(*scanner(GradingSettings{}, 2)->scan(music.path(), UUID::random(), {}, false));
    std::map<std::string, Track> finished;
    for (const auto* f : all<ScanEvents::FileFinished>(events))
        finished[fs::path(f->track.fingerprint.absolutePath).filename().string()] = f->track;
    ASSERT_EQ(finished.size(), 5u);
    for (const char* name : {"silent.wav", "silent.flac"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(finished[name].grade, QualityGrade::failed);
        EXPECT_EQ(finished[name].failureReason, std::string(ScanPipeline::kSilentReason));
        EXPECT_FALSE(finished[name].bpm.has_value());
    }
    EXPECT_NE(finished["quiet-then-music.wav"].grade, QualityGrade::failed);
    // The extension makes no difference: a page named .flac and text named .mp3 give the same
    // reason.
    for (const char* name : {"page.flac", "text.mp3"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(finished[name].grade, QualityGrade::failed);
        EXPECT_EQ(finished[name].failureReason, AnalyserError::notAudio().what());
    }
}

// Two scans that overlap on one logger each keep a log of their own: the one that ends first neither
// closes the other's file nor takes its lines, and a later launch still finds the newest log.
TEST_F(ScanFixture, OverlappingScansEachWriteTheirOwnLog) {
    TempDir other;
    // Six files and a single worker give the long scan work to do while the short one runs from
    // start to end.
    for (int i = 0; i < 6; ++i)
        tone(fmt::format("long{}.flac", i), "-c:a flac", 4);
    AudioSpec audio;
    audio.seconds = 1;
    audio.outputArgs = "-c:a flac";
    makeAudio(other / "short.flac", audio);

    auto longScanner = scanner(GradingSettings{}, 1);
    auto shortScanner = scanner(GradingSettings{}, 1);
    auto longScan = longScanner->scan(music.path(), UUID::random(), {}, false);
    // The long scan is under way before the short one starts.
    ASSERT_TRUE(longScan->next().has_value());
    const auto shortEvents = drain(*shortScanner->scan(other.path(), UUID::random(), {}, false));
    // Read while the long scan's channel is still undrained: the short scan opened its session
    // last, so this is its log.
    const auto shortLog = logger->currentLogURL();
    const auto longEvents = drain(*longScan);
    ASSERT_TRUE(shortLog);

    std::vector<fs::path> written;
    for (const auto& entry : fs::directory_iterator(logs.path()))
        written.push_back(entry.path());
    // One log per scan. With exactly two files, the one that is not shortLog must belong to the
    // long scan.
    ASSERT_EQ(written.size(), 2u);
    const std::string shortText = readFile(*shortLog);
    const std::string longText = readFile(written[0] == *shortLog ? written[1] : written[0]);
    EXPECT_NE(shortText.find("short.flac"), std::string::npos);
    EXPECT_EQ(shortText.find("long0.flac"), std::string::npos) << shortText;
    // All six names must be there, including those of files finished after the short scan had
    // closed its own log.
    for (int i = 0; i < 6; ++i)
        EXPECT_NE(longText.find(fmt::format("long{}.flac", i)), std::string::npos) << longText;
    EXPECT_NE(longText.find("Scan finished summary=\"files=6"), std::string::npos) << longText;
    EXPECT_NE(shortText.find("Scan finished summary=\"files=1"), std::string::npos) << shortText;

    // After a restart the newest log is still there to open.
    fs::last_write_time(*shortLog, fs::file_time_type::clock::now() + std::chrono::seconds(5));
    // A new logger without a session stands for the restart and has only the disk to go by. The
    // five seconds added above put the short log's time clearly ahead of the other's.
    EXPECT_EQ(ScanLogger("org.velmora.Velmora", logs.path()).latestLogOnDisk(), *shortLog);
}

// A folder the user may not list is told to the caller (and so to the scan log); its siblings are
// still candidates.
TEST(ScannerWalk, UnreadableSubfolderIsToldAndTheRestWalked) {
    // The test needs a user whom permissions can stop, and is skipped where none is to be had.
    if (const auto why = unprivilegedUnavailable(); !why.empty())
        GTEST_SKIP() << why;
    UnprivilegedDir dir;
    // Zero bytes will do, since this test only walks the folder and does not decode.
    writeBytes(dir / "open.flac", std::vector<std::uint8_t>(20000, 0));
    fs::create_directories(dir / "locked");
    writeBytes(dir / "locked" / "inside.flac", std::vector<std::uint8_t>(20000, 0));
    fs::permissions(dir / "locked", fs::perms::none);
    // The findings come back as one string with a line for each folder passed over and each
    // candidate, and the checks search that text.
    const std::string seen = runUnprivileged([&] {
        std::string out;
        // Called for everything the walk passes over; other kinds, such as files that are too
        // small, are ignored here.
        auto sink = [&out](const Scanner::PassedOver& p) {
            if (p.kind == Scanner::PassedOver::Kind::unreadableFolder)
                out += "unreadable " + p.path.string() + " (" + p.error + ")\n";
        };
        for (const auto& c : Scanner::enumerate(dir.path(), {}, sink))
            out += "candidate " + c.filename().string() + "\n";
        return out;
    });
    // Given back before the checks, so that the folder can be removed whatever they find.
    fs::permissions(dir / "locked", fs::perms::owner_all);
    EXPECT_NE(seen.find("candidate open.flac\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("unreadable " + (dir / "locked").string() + " ("), std::string::npos) << seen;
    // The file in the locked folder is not guessed at: what cannot be listed yields no candidate.
    EXPECT_EQ(seen.find("inside.flac"), std::string::npos) << seen;
}

// Files cut short at any point are failed tracks, whatever their header promises; a whole file
// of each kind is not.
TEST_F(ScanFixture, CutFilesAreFailedTracks) {
    struct Kind {
        const char* name;
        const char* args;
    };
    const std::vector<Kind> kinds = {{"flac", "-c:a flac -sample_fmt s32 -bits_per_raw_sample 24"},
                                     {"mp3", "-c:a libmp3lame -b:a 128k"},
                                     {"m4a", "-c:a aac -b:a 192k"},
                                     {"wav", "-c:a pcm_s16le"}};
    // Cuts near the start, in the middle and near the end give names such as cut5.mp3, cut50.mp3
    // and cut95.mp3. The lookup further down builds the names with the same expression, so the two
    // must stay alike.
    const std::vector<double> fractions = {0.05, 0.5, 0.95};
    for (const auto& k : kinds) {
        // Twenty seconds keep even the shortest cut above the size limit: an MP3 at 128 kbit/s is
        // about 320000 bytes, and 5% of that is about 16000.
        const auto whole = tone(fmt::format("whole.{}", k.name), k.args, 20);
        for (double f : fractions)
            truncatedCopy(whole, music / fmt::format("cut{}.{}", static_cast<int>(f * 100), k.name), f);
    }
    auto s = scanner(GradingSettings{}, 4, quick());
    const auto events = drain(*s->scan(music.path(), UUID::random(), {}, false));
    std::map<std::string, Track> finished;
    for (const auto* f : all<ScanEvents::FileFinished>(events))
        finished[fs::path(f->track.fingerprint.absolutePath).filename().string()] = f->track;
    for (const auto& k : kinds) {
        const Track& whole = finished[fmt::format("whole.{}", k.name)];
        // The control: without it the test would also pass if every file of a kind failed.
        EXPECT_NE(whole.grade, QualityGrade::failed) << k.name;
        EXPECT_FALSE(whole.failureReason) << k.name;
        for (double f : fractions) {
            const auto name = fmt::format("cut{}.{}", static_cast<int>(f * 100), k.name);
            SCOPED_TRACE(name);
            // Looked up with count() first, because operator[] would add an empty track for a cut
            // file the scan had missed.
            ASSERT_TRUE(finished.count(name));
            const Track& cut = finished[name];
            EXPECT_EQ(cut.grade, QualityGrade::failed);
            EXPECT_TRUE(cut.failureReason.has_value());
            // Nothing measured from the part that could be read may be kept, as it would describe
            // only a piece of the track.
            EXPECT_FALSE(cut.loudnessLUFS.has_value());
        }
    }
    const auto& summary = std::get<ScanEvents::Completed>(events.back()).summary;
    // Four kinds with three cuts each make 12 failures, and the four whole files add none.
    EXPECT_EQ(summary.failed, static_cast<std::int64_t>(kinds.size() * fractions.size()));
}

TEST_F(ScanFixture, EmptyAndMissingFoldersCompleteWithZeroTotals) {
    // A folder that does not exist is treated like an empty one: the scan completes and reports no
    // error.
    for (const fs::path& root : {music.path(), music / "missing"}) {
        auto s = scanner();
        const auto events = drain(*s->scan(root, UUID::random(), {}, false));
        // Just the opening and the closing event, since there is no file to send one for.
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(std::get<ScanEvents::Discovered>(events[0]).totalEstimate, 0);
        EXPECT_EQ(std::get<ScanEvents::Completed>(events[1]).summary.totalFiles, 0);
        const std::string log = readFile(*s->currentLogURL());
        EXPECT_NE(log.find("Discovered candidates count=0"), std::string::npos);
        EXPECT_NE(log.find("failed=0 elapsed="), std::string::npos);
    }
}

TEST_F(ScanFixture, CacheHitsKeepTheStoredTrack) {
    tone("a.flac", "-c:a flac");
    auto s = scanner(GradingSettings{}, 1, quick());
    const auto first = drain(*s->scan(music.path(), UUID::random(), {}, false));
    const auto firstTracks = all<ScanEvents::FileFinished>(first);
    ASSERT_EQ(firstTracks.size(), 1u);
    Track stored = firstTracks[0]->track;
    // A mark that grading would not produce for this file. If it is gone after the second scan,
    // the cached track was graded anew.
    stored.qualityNotes = {"stale note"};

    ScanCache cache{{stored.fingerprint, stored}};
    // Differs from the first scan's source, to show which fields of a cached track are replaced.
    const UUID newSource = UUID::random();
    const auto second = drain(*s->scan(music.path(), newSource, cache, false));
    expectWellFormed(second);
    const auto hits = all<ScanEvents::FileFinished>(second);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0]->track.id, stored.id);
    // The id stays that of the stored track, while the source becomes that of the running scan.
    EXPECT_EQ(hits[0]->track.sourceID, newSource);
    EXPECT_EQ(hits[0]->track.qualityNotes, std::vector<std::string>{}); // re-graded: a FLAC 16 has no notes
    // A cached file sends its early event too, so consumers see the same order as for a new one.
    EXPECT_EQ(all<ScanEvents::FileFingerprinted>(second).size(), 1u);

    EXPECT_FALSE(hits[0]->track.audioFingerprint.has_value()); // fingerprints off: left as stored

    // With fingerprints switched on, a cached track without one is decoded and fingerprinted.
    GradingSettings withFingerprints;
    // The cached track has no audio fingerprint, so the scan must open the file after all but keep
    // the stored id.
    withFingerprints.fingerprintEnabled = true;
    auto fp = scanner(withFingerprints, 1, quick());
    const auto backfillEvents = drain(*fp->scan(music.path(), newSource, cache, false));
    const auto backfilled = all<ScanEvents::FileFinished>(backfillEvents);
    ASSERT_EQ(backfilled.size(), 1u);
    EXPECT_EQ(backfilled[0]->track.id, stored.id);
    ASSERT_TRUE(backfilled[0]->track.audioFingerprint.has_value());
    EXPECT_FALSE(backfilled[0]->track.audioFingerprint->isEmpty());
    EXPECT_NE(readFile(*fp->currentLogURL()).find("fp-cache-hit-backfill"), std::string::npos);

    // The last argument forces the scan: the same cache is passed in, but it is not used and the
    // track gets a new id.
    const auto forced = drain(*s->scan(music.path(), newSource, cache, true));
    const auto fresh = all<ScanEvents::FileFinished>(forced);
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_NE(fresh[0]->track.id, stored.id);
}

// Files named in Latin-1, in no encoding at all or with a line feed are scanned, kept in the library
// under their very names and found again as cache hits by the next scan; the scan log names each
// one so that it can be read back.
TEST_F(ScanFixture, FilesOfAnyNameAreScannedStoredAndRescanned) {
    std::set<std::string> made;
    for (const auto& name : byteNames())
        made.insert(tone(name.stem + ".flac", "-c:a flac", 1).string());
    // Shares its stem with the first .flac but holds no audio, so its path must turn up in the log
    // and its track fails.
    writeBytes(music / (byteNames()[0].stem + ".mp3"), std::vector<std::uint8_t>(20000, 'a'));
    auto s = scanner(GradingSettings{}, 2, quick());
    const auto first = drain(*s->scan(music.path(), UUID::random(), {}, false));
    expectWellFormed(first);
    const std::string log = readFile(*s->currentLogURL());
    // The names may hold bytes that are not UTF-8, yet the log as a whole must be; paths are
    // therefore written in the form storedPathText gives.
    EXPECT_TRUE(KestruneSupport::isValidUTF8(log));
    EXPECT_NE(log.find("path=" + KestruneSupport::storedPathText(music / (byteNames()[0].stem + ".mp3"))),
              std::string::npos)
        << log;

    TempDir data;
    // The database lies in a folder of its own, so that it does not appear among the music files.
    PersistenceController store(data / "library.sqlite");
    Source source = makeSource();
    store.upsertSource(source);
    std::vector<Track> tracks;
    for (const auto* f : all<ScanEvents::FileFinished>(first)) {
        tracks.push_back(f->track);
        // The scan ran under a random source id. The rows must belong to the source stored above,
        // or store.tracks(source.id) would not return them.
        tracks.back().sourceID = source.id;
    }
    store.upsertTracks(tracks);
    ScanCache cache;
    std::set<std::string> stored;
    // The cache is built from rows read back and not from the tracks in memory, so a name altered
    // by the database would miss in the next scan.
    for (const Track& t : store.tracks(source.id)) {
        cache.emplace(t.fingerprint, t);
        // Leaves out the .mp3 that is no audio, because made lists the .flac files alone.
        if (t.grade != QualityGrade::failed)
            stored.insert(t.fingerprint.absolutePath);
    }
    EXPECT_EQ(stored, made);

    const auto second = drain(*s->scan(music.path(), source.id, cache, false));
    const auto again = all<ScanEvents::FileFinished>(second);
    ASSERT_EQ(again.size(), tracks.size());
    for (const auto* f : again)
        EXPECT_EQ(f->track.id, cache.at(f->track.fingerprint).id)
            << KestruneSupport::storedPathText(f->track.url());
}

TEST_F(ScanFixture, SameAudioInTwoContainersIsOneDuplicateGroup) {
    const auto wav = tone("song.wav", "-c:a pcm_s16le", 12);
    // FLAC is lossless, so both files decode to the same samples though their bytes differ. The
    // quoting is needed for the space in the name.
    runFFmpeg("-i " + shellQuote(wav.string()) + " -c:a flac " +
              shellQuote((music / "song copy.flac").string()));
    // Neither silence nor unrelated noise may join the group or form one of its own.
    tone("silence.flac", "-c:a flac", 12, "anullsrc=r={rate}:cl=stereo");
    tone("other.flac", "-c:a flac", 12, "anoisesrc=color=pink:amplitude=0.3:sample_rate={rate}");

    GradingSettings settings;
    settings.fingerprintEnabled = true;
    // The four switches are off, but fingerprints come from the settings and are made all the
    // same; the loudness check below shows that the rest was left out.
    auto s = scanner(settings, 2, {false, false, false, false});
    const auto events = drain(*s->scan(music.path(), UUID::random(), {}, false));
    expectWellFormed(events);
    std::unordered_map<UUID, Fingerprint> fingerprints;
    std::map<std::string, UUID> ids;
    for (const auto* f : all<ScanEvents::FileFinished>(events)) {
        // Holds for the silent file too, so the finder does get to compare it and it is not
        // missing by accident.
        ASSERT_TRUE(f->track.audioFingerprint) << f->track.fingerprint.absolutePath;
        fingerprints[f->track.id] = *f->track.audioFingerprint;
        ids[fs::path(f->track.fingerprint.absolutePath).filename().string()] = f->track.id;
        EXPECT_FALSE(f->track.loudnessLUFS.has_value());
    }
    const auto findings =
        DuplicateFinder::find({}, fingerprints, {}, DuplicateFinder::kDefaultThreshold, {}, {});
    ASSERT_EQ(findings.acousticGroups.size(), 1u);
    // As a set, so that the order of ids within the group does not matter.
    std::set<UUID> group(findings.acousticGroups[0].trackIDs.begin(),
                         findings.acousticGroups[0].trackIDs.end());
    EXPECT_EQ(group, (std::set<UUID>{ids["song.wav"], ids["song copy.flac"]}));
    EXPECT_EQ(readFile(*s->currentLogURL()).find("fp-fresh") != std::string::npos, true);
}

TEST_F(ScanFixture, CancellationEndsTheStreamAfterTheFilesInHand) {
    for (int i = 0; i < 10; ++i)
        tone("t" + std::to_string(i) + ".wav", "-c:a pcm_s16le", 2);
    // With one worker few files are in hand at the moment of the cancel, which leaves a clear gap
    // below ten.
    auto s = scanner(GradingSettings{}, 1, quick());
    auto channel = s->scan(music.path(), UUID::random(), {}, false);
    std::vector<ScanEvent> events;
    while (auto e = channel->next()) {
        // The event is added to events only after this test, so the list holds no finished file
        // just once and cancel() is called a single time. Reading goes on afterwards until the
        // stream ends.
        if (std::holds_alternative<ScanEvents::FileFinished>(*e) &&
            all<ScanEvents::FileFinished>(events).empty())
            s->cancel();
        events.push_back(std::move(*e));
    }
    const std::size_t files = expectWellFormed(events);
    ASSERT_TRUE(std::holds_alternative<ScanEvents::Cancelled>(events.back()));
    // At least the file that set off the cancel, and fewer than all ten.
    EXPECT_GE(files, 1u);
    EXPECT_LT(files, 10u);
    const std::string log = readFile(*s->currentLogURL());
    // The log's count must agree with the number of files whose events reached the consumer.
    EXPECT_NE(log.find("Scan finished summary=\"cancelled files=" + std::to_string(files) + "\""),
              std::string::npos);

    // A consumer that walks away stops the scan too; destroying the scanner then returns promptly.
    auto again = s->scan(music.path(), UUID::random(), {}, false);
    while (auto e = again->next())
        if (!std::holds_alternative<ScanEvents::Discovered>(*e))
            break; // the workers are running
    again->cancel();
    // The log is read after the scanner is gone, when the cancelled scan has written its last
    // line.
    s.reset();
    EXPECT_NE(readFile(*logger->currentLogURL()).find("cancelled files="), std::string::npos);
}

// A worker stuck in the open of a file on a mount that never answers cannot be joined: destroying the
// scanner gives up on it after a short wait instead of holding its caller (the window's Quit) for
// ever. The stuck worker wakes when the mount lets go and ends its scan as cancelled.
TEST_F(ScanFixture, DestroyingAScannerLeavesAWorkerStuckInARead) {
    // Held by pointer so that the test can choose when the mount lets go, by destroying it.
    auto volume = std::make_unique<HeldFilesVolume>();
    if (!volume->ok())
        GTEST_SKIP() << "no held-files volume: " << volume->whyNot();
    const fs::path held = volume->add("held.mp3", std::string(20000, 'x'));
    auto s = scanner(GradingSettings{}, 1, quick());
    auto channel = s->scan(held.parent_path(), UUID::random(), {}, false);
    // Waits until one open is hanging. Destroying the scanner earlier would test an idle worker
    // instead of a stuck one.
    ASSERT_TRUE(volume->awaitWaiting(1, std::chrono::seconds(10)));

    // Run on another thread so that a destructor that hangs can be noticed after five seconds
    // instead of hanging the test.
    auto destroyed = std::async(std::launch::async, [&s] {
        const auto start = std::chrono::steady_clock::now();
        s.reset();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
    const bool returned = destroyed.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // The mount answers again (every open, from now on), so that a scanner that waited is let go too.
    volume.reset();
    // Checked after the mount has let go, because a future from std::async waits for its task when
    // destroyed: leaving the test earlier could block for good.
    ASSERT_TRUE(returned) << "the scanner waited for its stuck worker";
    EXPECT_LT(destroyed.get(), 2.0);
    // The channel is held here and outlives the scanner, so the worker, once awake, can still send
    // its closing event.
    const auto events = drain(*channel);
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(std::holds_alternative<ScanEvents::Cancelled>(events.back()));
}

TEST_F(ScanFixture, LargeFolderAndCancellationDuringEnumeration) {
    // Half are .txt and half are .mp3 of nine bytes. The walk must pass over all 10000, the first
    // by extension and the others by size.
    for (int i = 0; i < 10000; ++i) {
        std::ofstream out(music / ("small" + std::to_string(i) + (i % 2 ? ".mp3" : ".txt")));
        out << "not audio";
    }
    // Large enough to be candidates but no audio, so these 20 are both the whole total and the
    // whole failed count.
    for (int i = 0; i < 20; ++i)
        writeBytes(music / ("fake" + std::to_string(i) + ".mp3"), std::vector<std::uint8_t>(12000, 'z'));
    auto s = scanner(GradingSettings{}, 4, quick());
    const auto events = drain(*s->scan(music.path(), UUID::random(), {}, false));
    EXPECT_EQ(expectWellFormed(events), 20u);
    EXPECT_EQ(std::get<ScanEvents::Completed>(events.back()).summary.failed, 20);

    auto channel = s->scan(music.path(), UUID::random(), {}, false);
    // The cancel may land before, during or after the walk, so the number of files and the kind of
    // ending are left open and only the order of events is checked.
    s->cancel();
    const auto cancelled = drain(*channel);
    expectWellFormed(cancelled);
}

TEST_F(ScanFixture, VanishedFileFailsAlone) {
    const auto settings = GradingSettings::defaultSettings();
    const AudioDecoder decoder;
    ScanEventChannel channel;
    SummaryAccumulator summary;
    // An unreadable identity needs nothing but the log.
    ScanAnalysers analysers;
    analysers.logger = logger;
    // A scan opens its own session; here process() is called without one, so the log must be
    // opened by hand.
    logger->startSession("test");
    const ScanCache cache;
    const ScanPipelineContext ctx{UUID::random(), analysers, decoder, settings, quick(),
                                  cache,          channel,   summary, {}};
    const fs::path gone = music / "gone.mp3";
    ScanPipeline::process(gone, ctx);
    // No scan is there to end the stream, and drain would wait for ever on a channel left open.
    channel.finish();
    const auto events = drain(channel);
    // Only the file's own event: Discovered and the closing event belong to a whole scan.
    ASSERT_EQ(events.size(), 1u);
    const auto& failed = std::get<ScanEvents::FileFailed>(events[0]);
    EXPECT_EQ(failed.url, gone);
    EXPECT_EQ(failed.error.kind(), AnalyserError::Kind::fileUnreadable);
    EXPECT_EQ(std::string(failed.error.what()), "Could not read file: " + gone.string());
    const auto totals = summary.snapshot();
    // The file counts in the total and as failed, but it has no track and so no grade, which
    // leaves graded empty.
    EXPECT_EQ(totals.totalFiles, 1);
    EXPECT_EQ(totals.failed, 1);
    EXPECT_TRUE(totals.graded.empty());
    EXPECT_NE(readFile(*logger->currentLogURL()).find("Unreadable file"), std::string::npos);
}

TEST(Scanner, SummaryTextAndWorkers) {
    ScanSummary s;
    s.totalFiles = 12;
    s.failed = 1;
    s.elapsedSeconds = 34.46;
    s.graded = {{QualityGrade::good, 9}, {QualityGrade::poor, 2}};
    // 34.46 is rounded to one decimal. Grades run from worst to best, and those without a count
    // are left out.
    EXPECT_EQ(Scanner::summaryText(s), "files=12 failed=1 elapsed=34.5s poor=2 good=9");
    s.graded = {{QualityGrade::excellent, 1}, {QualityGrade::failed, 1}, {QualityGrade::poor, 1}};
    // The first failed=1 is the summary's own counter and the second is the count of the failed
    // grade.
    EXPECT_EQ(Scanner::summaryText(s), "files=12 failed=1 elapsed=34.5s failed=1 poor=1 excellent=1");
    // Without grades the text ends in a space, because the separator stands there in any case.
    EXPECT_EQ(Scanner::summaryText(ScanSummary{}), "files=0 failed=0 elapsed=0.0s ");

    const int n = Scanner::recommendedWorkerCount();
    EXPECT_GE(n, 1);
    EXPECT_LE(n, 8);
    // Zero and negative counts are raised to one worker. Empty analysers will do, as no scan is
    // started.
    EXPECT_EQ(Scanner(ScanAnalysers{}, {}, 0, {}).workerCount(), 1);
    EXPECT_EQ(Scanner(ScanAnalysers{}, {}, -3, {}).workerCount(), 1);
}

TEST_F(ScanFixture, UnreadableFileBecomesAFailedTrack) {
    if (geteuid() == 0)
        GTEST_SKIP() << "permissions do not stop the superuser";
    const auto file = tone("locked.flac", "-c:a flac", 1);
    // Takes away the right to open the file, while its size and time can still be read from the
    // folder.
    fs::permissions(file, fs::perms::none);
    auto s = scanner(GradingSettings{}, 1, quick());
    const auto events = drain(*s->scan(music.path(), UUID::random(), {}, false));
    // Restored before the checks, so that the file is left as it was made even when one of them
    // fails.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(expectWellFormed(events), 1u);
    const auto finished = all<ScanEvents::FileFinished>(events);
    ASSERT_EQ(finished.size(), 1u);
    // Unlike a vanished file, this one can be identified, so it ends as a track with a failed
    // grade and a reason.
    EXPECT_EQ(finished[0]->track.grade, QualityGrade::failed);
    EXPECT_TRUE(finished[0]->track.failureReason.has_value());
}

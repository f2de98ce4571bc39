/*
 * Checks how a backup store keeps the bytes of a music file that lie outside its audio and later
 * puts them back around the audio the file holds then. The tests write synthetic files into a
 * sandbox, take snapshots through a helper that supplies the hashes, rewrite the files and compare
 * the restored bytes with the originals. A restore from such a backup needs a function that finds
 * the audio in the current file, passed with the call or registered for an extension beforehand.
 * Older backup forms, leftover working files and the cleanup by age and total size are covered as
 * well.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "KestruneCore/Services/Tagging/TagBackupStore.h"
#include "KestruneSupport/AppIdentity.h"
#include "KestruneSupport/FileHashing.h"
#include "KestruneSupport/Json.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TaggingTestSupport.h"

using namespace KestruneCore;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

namespace {

TEST(TagBackupStore, DefaultRootIsPrivateInTheDataFolder) {
    VelmoraTest::TempDir dir;
    VelmoraTest::ScopedEnvironment home("XDG_DATA_HOME", dir.path().string());
    const fs::path root = TagBackupStore::defaultRoot(KestruneSupport::kAppID);
    EXPECT_EQ(root, dir / KestruneSupport::kAppID / "TagBackups");
    // This also shows that the call creates the folder, since a missing path could not report
    // exactly these permissions. The mask drops the set-ID and sticky bits, so only the nine
    // access bits are compared.
    EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms::owner_all);
}

// A file laid out as "tag, audio, trailing metadata" (the layout of an M4A with its index last).
Bytes layout(std::size_t head, char headByte, std::size_t tail, char tailByte) {
    Bytes b(head, static_cast<std::uint8_t>(headByte));
    // The audio is the same 1000 bytes in each layout, "abcdefg" over and over, so a backup taken
    // from one layout fits around the audio of another. A head byte of 'a' would break audioOf,
    // which looks for the first one.
    for (int i = 0; i < 1000; ++i)
        b.push_back(static_cast<std::uint8_t>('a' + i % 7));
    b.insert(b.end(), tail, static_cast<std::uint8_t>(tailByte));
    return b;
}

// Finds the audio at the first 'a' and takes its length as fixed: layout(30, 'p', 20, 's') gives
// offset 30 and length 1000. Without an 'a' the offset is the file size.
AudioSpan audioOf(const KestruneSupport::ReadOnlyFile& file) {
    Bytes all(file.size());
    file.readAt(0, all.data(), all.size());
    const auto at = static_cast<std::uint64_t>(std::find(all.begin(), all.end(), 'a') - all.begin());
    return {at, 1000};
}

// Takes a snapshot the way a writer would, with span and hashes from the same open file. The
// backup's path goes out through the last parameter.
AudioSpan snapshotSpan(const fs::path& file, TagBackupStore& store, const KestruneSupport::UUID& id,
                       fs::path& backup) {
    const KestruneSupport::ReadOnlyFile source(file);
    const AudioSpan span = audioOf(source);
    // The three stretches must cover the whole file in order. For a file of 1050 bytes with 30 in
    // front they are 30, 1000 and 20.
    const std::uint64_t lengths[] = {span.offset, span.length, source.size() - span.offset - span.length};
    backup = store.snapshot(source, id, span, KestruneSupport::sha256OfStretches(source.fd(), lengths, file));
    return span;
}

TEST(TagBackupStore, KeepsWhatLiesOutsideTheAudioAndRestoresByteForByte) {
    VelmoraTest::TaggingSandbox sandbox;
    TagBackupStore& store = *sandbox.backups();
    const fs::path file = sandbox / "song.m4a";
    const KestruneSupport::UUID id = KestruneSupport::UUID::random();
    fs::path backup;
    // The first snapshot holds other bytes, 'x' and 'y', so a second one that failed to replace it
    // would show up in the restored file.
    VelmoraTest::writeBytes(file, layout(100, 'x', 10, 'y'));
    snapshotSpan(file, store, id, backup);
    const Bytes original = layout(30, 'p', 20, 's');
    VelmoraTest::writeBytes(file, original);
    snapshotSpan(file, store, id, backup); // same receipt: replaced
    EXPECT_EQ(backup, store.rootDir() / (id.uuidString() + ".bak"));
    // The 50 bytes outside the audio and a header of lengths and three hashes; never the audio.
    EXPECT_LT(fs::file_size(backup), 50u + 350u);
    EXPECT_FALSE(TagBackupStore::holdsWholeFile(backup));

    for (int round = 0; round < 2; ++round) {
        // The lead is 60 bytes in the first round and 61 in the second, so the audio has to be
        // located anew in the current file. The second round also proves that a restore does not
        // use up its backup.
        VelmoraTest::writeBytes(file, layout(60 + round, 'q', 5, 't'));
        store.restore(backup, file, audioOf);
        EXPECT_EQ(VelmoraTest::readBytes(file), original);
        EXPECT_TRUE(fs::exists(backup));
    }

    // Refused, the file untouched: a linked or missing backup, audio of another length, and a
    // backup whose bytes no longer rebuild the file it was taken from.
    const fs::path link = store.rootDir() / "link.bak";
    fs::create_symlink(backup, link);
    // This differs from both the original and the earlier rounds, so a refused restore that wrote
    // anything would be noticed below.
    const Bytes other = layout(40, 'q', 0, 't');
    VelmoraTest::writeBytes(file, other);
    EXPECT_THROW(store.restore(link, file, audioOf), std::exception);
    EXPECT_THROW(store.restore(store.rootDir() / "missing.bak", file, audioOf), std::exception);
    EXPECT_THROW(store.restore(backup, file,
                               [](const KestruneSupport::ReadOnlyFile& f) {
                                   // The offset is right for this file, as 40 bytes precede the
                                   // audio. Only the length is wrong, 999 against the 1000 of the
                                   // snapshot.
                                   return AudioSpan{40, 999};
                               }),
                 std::exception);
    Bytes damaged = VelmoraTest::readBytes(backup);
    // The last 50 bytes of the backup come from around the audio, so this one lies behind the
    // header. Flipping a bit keeps the lengths valid and leaves the mismatch to the hashes.
    damaged[damaged.size() - 30] ^= 1;
    const fs::path damagedBackup = store.rootDir() / "damaged.bak";
    VelmoraTest::writeBytes(damagedBackup, damaged);
    EXPECT_THROW(store.restore(damagedBackup, file, audioOf), std::exception);
    EXPECT_EQ(VelmoraTest::readBytes(file), other);
    // Without a locator for the format, nothing is guessed.
    EXPECT_THROW(store.restore(backup, file), std::exception);
    // The key is the extension without its dot. From here on the call without a locator works for
    // song.m4a.
    store.addAudioLocator("m4a", audioOf);
    store.restore(backup, file);
    EXPECT_EQ(VelmoraTest::readBytes(file), original);

    const auto lines = sandbox.logLines();
    const auto count = [&](const std::string& prefix) {
        return std::count_if(lines.begin(), lines.end(),
                             [&](const auto& l) { return l.starts_with(prefix); });
    };
    // Both snapshots count, though the second replaced the first. The three restores are the two
    // rounds and the one through the registered locator; the five failures are the link, the
    // missing backup, the wrong length, the damaged bytes and the missing locator. The " | " in
    // the prefix keeps restore_failed out of the restore count.
    EXPECT_EQ(count("[tagging.backup] snapshot | "), 2);
    EXPECT_EQ(count("[tagging.backup] restore | "), 3);
    EXPECT_EQ(count("[tagging.backup] restore_failed | "), 5);
}

// A backup an earlier version took holds the whole file's SHA-256 instead of its stretches': it
// still restores byte for byte, and still refuses a rebuilt file that does not match.
TEST(TagBackupStore, ABackupOfTheFormerFormStillRestores) {
    VelmoraTest::TaggingSandbox sandbox;
    TagBackupStore& store = *sandbox.backups();
    const fs::path file = sandbox / "song.m4a";
    const Bytes original = layout(30, 'p', 20, 's');
    // Builds the older form by hand: a marker line, a line of JSON, then the first 30 and last 20
    // bytes without the 1000 of audio between them. The caller chooses the hash, so a backup can
    // also be made to contradict its own bytes.
    const auto formerBackup = [&](const std::string& fileSHA256) {
        KestruneSupport::OrderedJson h;
        h["prefix"] = 30;
        h["audio"] = 1000;
        h["suffix"] = 20;
        h["file_sha256"] = fileSHA256;
        const std::string head = "velmora tag backup 1\n" + h.dump() + "\n";
        Bytes bytes(head.begin(), head.end());
        bytes.insert(bytes.end(), original.begin(), original.begin() + 30);
        bytes.insert(bytes.end(), original.end() - 20, original.end());
        const fs::path backup = store.backupURL(KestruneSupport::UUID::random());
        VelmoraTest::writeBytes(backup, bytes);
        return backup;
    };
    const fs::path backup = formerBackup(KestruneSupport::sha256Hex(original));
    EXPECT_FALSE(TagBackupStore::holdsWholeFile(backup));
    const Bytes written = layout(45, 'q', 8, 't');
    VelmoraTest::writeBytes(file, written);
    store.restore(backup, file, audioOf);
    EXPECT_EQ(VelmoraTest::readBytes(file), original);

    // The first restore changed the file, so it is set up again. The hash now belongs to the 1053
    // bytes of the written file while the backup rebuilds the 1050 of the original, so the check
    // of the result has to refuse it.
    VelmoraTest::writeBytes(file, written);
    EXPECT_THROW(store.restore(formerBackup(KestruneSupport::sha256Hex(written)), file, audioOf),
                 std::exception);
    EXPECT_EQ(VelmoraTest::readBytes(file), written);
}

// Backups of earlier versions are whole copies of the file, and still restore.
TEST(TagBackupStore, AWholeCopyStillRestores) {
    VelmoraTest::TaggingSandbox sandbox;
    TagBackupStore& store = *sandbox.backups();
    const fs::path file = sandbox / "song.flac";
    const fs::path backup = store.backupURL(KestruneSupport::UUID::random());
    VelmoraTest::writeBytes(backup, Bytes(100, 'b'));
    EXPECT_TRUE(TagBackupStore::holdsWholeFile(backup));
    // These ten bytes contain no 'a', so audioOf could give no usable span. The restore works all
    // the same, because a whole copy needs no audio from the current file.
    VelmoraTest::writeBytes(file, Bytes(10, 'c'));
    store.restore(backup, file, audioOf);
    EXPECT_EQ(VelmoraTest::readBytes(file), Bytes(100, 'b'));
}

// A killed writer's hidden working file beside the file goes with the next restore there.
TEST(TagBackupStore, RestoreRemovesWorkingFilesThatKilledWritersLeft) {
    VelmoraTest::TaggingSandbox sandbox;
    TagBackupStore& store = *sandbox.backups();
    const fs::path file = sandbox / "song.m4a";
    const Bytes original = layout(30, 'p', 20, 's');
    VelmoraTest::writeBytes(file, original);
    fs::path backup;
    snapshotSpan(file, store, KestruneSupport::UUID::random(), backup);
    // The name belongs to other.m4a and not to the restored song.m4a, so the sweep has to cover
    // the folder and not just the file's own leftovers.
    const fs::path stray = sandbox / ".velmora-other.m4a.tmp";
    VelmoraTest::writeBytes(stray, Bytes(5000, 'z'));
    store.restore(backup, file, audioOf);
    EXPECT_FALSE(fs::exists(stray));
    EXPECT_EQ(VelmoraTest::readBytes(file), original);
}

TEST(TagBackupStore, CleanupRemovesByAgeThenOldestFirst) {
    VelmoraTest::TaggingSandbox sandbox;
    TagBackupStore& store = *sandbox.backups();
    const auto now = fs::file_time_type::clock::now();
    const auto make = [&](const std::string& name, std::size_t size, int ageSeconds) {
        const fs::path p = store.rootDir() / name;
        VelmoraTest::writeBytes(p, Bytes(size, 'x'));
        // Ages are set through the modification time. The closest one below the limit is 90 of 100
        // seconds, which leaves ten seconds for a slow run before it would expire by age.
        fs::last_write_time(p, now - std::chrono::seconds(ageSeconds));
        return p;
    };
    const auto young = make("young.bak", 100, 10);
    const auto older = make("older.bak", 100, 50);
    const auto oldest = make("oldest.bak", 100, 90);
    const auto expired = make("expired.bak", 100, 101);
    const auto other = make("other.BAK", 1000, 1000);
    const auto hidden = make(".hidden.bak", 1000, 1000);
    // The limits are 100 seconds and 150 bytes. The file of 101 seconds goes by age; the other
    // three hold 300 bytes, so the one of 90 seconds goes, then the one of 50, and the last 100
    // bytes fit. The upper-case and hidden names are neither removed nor counted, since their 2000
    // bytes would have pushed out the young one too.
    store.cleanup(100, 150);
    EXPECT_FALSE(fs::exists(expired));
    EXPECT_FALSE(fs::exists(oldest));
    EXPECT_FALSE(fs::exists(older));
    EXPECT_TRUE(fs::exists(young));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(fs::exists(hidden));
}

} // namespace

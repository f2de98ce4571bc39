/*
 * Checks how TagWritingEnvironment comes up when its database can be opened, when it has to fall
 * back to a temporary log, and when neither works. The tests steer this through XDG_DATA_HOME and
 * the option callbacks, which must be in place before the environment is built, then look at the
 * service, the undo manager and the message it offers. The last test covers the instance shared by
 * the whole process.
 */
#include <gtest/gtest.h>

#include <thread>

#include "App/Tagging/TagWritingEnvironment.h"
#include "KestruneSupport/AppIdentity.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/TaggingTestSupport.h"

using namespace KestruneCore;
using State = TagWritingEnvironment::State;
namespace fs = std::filesystem;

namespace {

// The standard options with the fallback folder and debug log moved into the sandbox. The database
// location stays the standard one, so a test redirects it through XDG_DATA_HOME. The sandbox is
// captured by reference and must outlive the environment.
TagWritingEnvironment::Options optionsIn(VelmoraTest::TaggingSandbox& sandbox) {
    auto o = TagWritingEnvironment::Options::standard();
    o.fallbackFolder = [&sandbox] {
        fs::create_directories(sandbox / "private");
        return sandbox / "private";
    };
    o.debugLog = &sandbox.log();
    return o;
}

TEST(TagWritingEnvironment, WritesLogsAndUndoesInTheDataFolder) {
    VelmoraTest::TaggingSandbox sandbox;
    VelmoraTest::ScopedEnvironment home("XDG_DATA_HOME", (sandbox / "data").string());
    TagWritingEnvironment env(optionsIn(sandbox));
    EXPECT_EQ(env.state(), State::normal);
    EXPECT_EQ(env.message(), "");
    EXPECT_EQ(env.databaseURL(), sandbox / "data" / KestruneSupport::kAppID / "library.sqlite");
    EXPECT_EQ(env.backupStore()->rootDir(), sandbox / "data" / KestruneSupport::kAppID / "TagBackups");

    const fs::path file = VelmoraTest::makeTaggable(sandbox.path(), "flac", "", 1.0);
    const auto original = VelmoraTest::readBytes(file);
    const auto outcome =
        env.service()->write(TagWriteRequest{.bpm = 127.5}, file, TagFieldPolicySet::djDefaults());
    EXPECT_TRUE(outcome.undoAvailable());
    ASSERT_TRUE(env.undoManager());
    // Undo names the file it restored and a count of 1 for the one write made.
    EXPECT_EQ(env.undoManager()->undoLast(), TagUndoManager::UndoResult::undone(file, 1));
    // Whole files are compared, so undo has to bring back the exact bytes and not just the old tag
    // values.
    EXPECT_EQ(VelmoraTest::readBytes(file), original);
}

TEST(TagWritingEnvironment, WithoutTheLibraryDatabaseWritesWorkButOfferNoUndo) {
    VelmoraTest::TaggingSandbox sandbox;
    // The data folder cannot be made: its parent is a file.
    VelmoraTest::writeBytes(sandbox / "data", {1});
    VelmoraTest::ScopedEnvironment home("XDG_DATA_HOME", (sandbox / "data").string());
    TagWritingEnvironment env(optionsIn(sandbox));
    EXPECT_EQ(env.state(), State::noUndoThisLaunch);
    EXPECT_EQ(env.message(),
              "The library database could not be opened. Tags can still be written, but nothing "
              "about them is kept past this launch, so they cannot be undone.");
    EXPECT_EQ(env.databaseURL().parent_path(), sandbox / "private");
    // Just the prefix is checked, because the rest of the name differs from one environment to the
    // next.
    EXPECT_TRUE(env.databaseURL().filename().string().starts_with("tag-env-fallback-"));
    EXPECT_EQ(env.backupStore()->rootDir(), sandbox / "private" / "TagBackups");
    // A null undo manager is how callers learn that undo is not offered; the service and its
    // backup store exist all the same.
    EXPECT_EQ(env.undoManager(), nullptr);

    const fs::path file = VelmoraTest::makeTaggable(sandbox.path(), "mp3", "", 1.0);
    env.service()->write(TagWriteRequest{.camelotKey = "8A"}, file, TagFieldPolicySet::djDefaults());
    EXPECT_EQ(env.service()->read(file).camelotKey, "8A");

    // A second environment of another launch starts from a new, empty log.
    TagWritingEnvironment next(optionsIn(sandbox));
    // Both environments use the same private folder, so the difference has to lie in the file
    // name. Sharing one file would bring the earlier write's receipt into the new log.
    EXPECT_NE(next.databaseURL(), env.databaseURL());
    EXPECT_TRUE(next.log()->findAll().receipts.empty());
}

TEST(TagWritingEnvironment, WithNoDatabaseAtAllTagWritingIsOff) {
    VelmoraTest::TaggingSandbox sandbox;
    auto o = optionsIn(sandbox);
    o.databaseURL = []() -> fs::path { throw std::runtime_error("no data folder"); };
    o.fallbackFolder = []() -> fs::path { throw std::runtime_error("no temporary folder"); };
    TagWritingEnvironment env(o);
    EXPECT_EQ(env.state(), State::disabled);
    // In this state the service is null too, so callers must check the state or the pointer before
    // writing.
    EXPECT_EQ(env.service(), nullptr);
    EXPECT_EQ(env.undoManager(), nullptr);
    // The message says what it means; what went wrong goes to the debug log.
    EXPECT_EQ(env.message(), "Tag writing is off: neither the library database nor a temporary log could be "
                             "opened. The details are in the debug log.");
    // One line carries both causes, so the two failures can be read together.
    const auto lines = sandbox.logLines("tagging.environment");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("library_error=no data folder"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("fallback_error=no temporary folder"), std::string::npos) << lines[0];
}

// Eight threads ask for the shared instance at once and must get the same address. XDG_DATA_HOME
// is set first, because the location is settled when the instance is built; the final check
// therefore needs this to be its first use in the process.
TEST(TagWritingEnvironment, SharedIsOneInstanceWhoeverComesFirst) {
    VelmoraTest::TaggingSandbox sandbox;
    VelmoraTest::ScopedEnvironment home("XDG_DATA_HOME", (sandbox / "data").string());
    // Sized in advance, so each thread writes a slot of its own and no lock is needed; the slots
    // are read after the joins.
    std::vector<TagWritingEnvironment*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = &TagWritingEnvironment::shared(); });
    for (auto& t : threads)
        t.join();
    for (auto* p : seen)
        EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(seen[0]->state(), State::normal);
    EXPECT_EQ(seen[0]->databaseURL(), sandbox / "data" / KestruneSupport::kAppID / "library.sqlite");
}

} // namespace

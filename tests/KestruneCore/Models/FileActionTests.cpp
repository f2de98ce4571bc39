/*
 * Covers four small model types: the file action with its optional payload, the batch result that
 * filters its outcomes, the analyser error with its fixed messages, and the plain measurement
 * structs. The tests build values directly and compare them, without touching any files. The exact
 * message texts are part of what is checked, so rewording one means changing it here too.
 */
#include <gtest/gtest.h>

#include "KestruneCore/Models/AnalyserError.h"
#include "KestruneCore/Models/BPMResult.h"
#include "KestruneCore/Models/FileAction.h"
#include "KestruneCore/Models/SpectrumPoint.h"

using namespace KestruneCore;

TEST(FileAction, CasesAndPayloads) {
    const auto move = FileAction::moveToReview("/Review", ConflictStrategy::appendCounter);
    const auto copy = FileAction::copyToFolder("/Copies", ConflictStrategy::skip);
    const auto trash = FileAction::moveToTrash();
    EXPECT_EQ(move.kind(), FileAction::Case::moveToReview);
    EXPECT_EQ(copy.kind(), FileAction::Case::copyToFolder);
    EXPECT_EQ(trash.kind(), FileAction::Case::moveToTrash);
    EXPECT_EQ(move.destinationDir(), std::filesystem::path("/Review"));
    EXPECT_EQ(copy.onConflict(), ConflictStrategy::skip);
    // Trash has no destination and no conflict strategy, so both accessors come back empty instead
    // of giving a default.
    EXPECT_FALSE(trash.destinationDir());
    EXPECT_FALSE(trash.onConflict());
    // Equality includes the payload: the same kind and folder with another strategy is a different
    // action.
    EXPECT_NE(move, FileAction::moveToReview("/Review", ConflictStrategy::skip));
    EXPECT_EQ(move, FileAction::moveToReview("/Review", ConflictStrategy::appendCounter));
}

TEST(ActionBatchResult, SuccessesAndFailuresKeepOrder) {
    // Builds an outcome whose number shows in both the last id byte and the path, so outcome 4 is
    // "/a/4" and can be recognised after filtering.
    auto outcome = [](int n, ActionOutcome::Kind kind) {
        KestruneSupport::UUID id;
        id.bytes[15] = static_cast<std::uint8_t>(n);
        return ActionOutcome{id, "/a/" + std::to_string(n), std::nullopt, kind, std::nullopt};
    };
    using K = ActionOutcome::Kind;
    // Successes and failures are interleaved, so a filter that reordered them would show. Outcome
    // 3 is skipped and must appear in neither list: five outcomes give two successes and two
    // failures.
    const ActionBatchResult batch{KestruneSupport::UUID::random(),
                                  {outcome(1, K::success), outcome(2, K::failed), outcome(3, K::skipped),
                                   outcome(4, K::success), outcome(5, K::failed)}};
    const auto ok = batch.successes();
    ASSERT_EQ(ok.size(), 2u);
    EXPECT_EQ(ok[0].originalPath, "/a/1");
    EXPECT_EQ(ok[1].originalPath, "/a/4");
    const auto bad = batch.failures();
    ASSERT_EQ(bad.size(), 2u);
    EXPECT_EQ(bad[0].originalPath, "/a/2");
    EXPECT_EQ(bad[1].originalPath, "/a/5");
    EXPECT_TRUE((ActionBatchResult{KestruneSupport::UUID::random(), {}}).successes().empty());
}

TEST(AnalyserError, Descriptions) {
    EXPECT_STREQ(AnalyserError::fileUnreadable("/Music/a b.mp3").what(),
                 "Could not read file: /Music/a b.mp3");
    EXPECT_EQ(AnalyserError::fileUnreadable("/Music/a b.mp3").file(),
              std::filesystem::path("/Music/a b.mp3"));
    EXPECT_EQ(AnalyserError::noAudioTrack().errorDescription(), "File contains no audio track.");
    EXPECT_EQ(AnalyserError::noFormatDescription().errorDescription(),
              "File audio format could not be determined.");
    EXPECT_EQ(AnalyserError::unsupportedCodec().errorDescription(), "Codec not supported on this system.");
    EXPECT_EQ(AnalyserError::zeroDuration().errorDescription(), "File appears to be empty.");
    EXPECT_EQ(AnalyserError::cancelled().errorDescription(), "Operation cancelled.");
    EXPECT_EQ(AnalyserError::cancelled().kind(), AnalyserError::Kind::cancelled);
    // Only the unreadable-file error is shown to carry a path; this one has none.
    EXPECT_FALSE(AnalyserError::zeroDuration().file());
    try {
        // Caught as std::runtime_error to show that generic handlers receive the same message
        // through what().
        throw AnalyserError::noAudioTrack();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "File contains no audio track.");
    }
}

TEST(BPMResultAndSpectrumPoint, MemberwiseEquality) {
    const BPMResult a{128,        AnalysisConfidence::high, TempoStability::stable, 0.1, {}, 10, 5, 0.2,
                      {0.2, 0.67}};
    BPMResult b = a;
    EXPECT_EQ(a, b);
    // b is a copy, so this changes one beat from 0.67 to 0.671 and leaves a alone. Equality must
    // look inside the list and allow no tolerance.
    b.beats[1] = 0.671;
    EXPECT_NE(a, b);

    EXPECT_EQ((SpectrumPoint{1000, -20}), (SpectrumPoint{1000, -20}));
    // NaN never equals itself, so a point holding one differs even from itself.
    const SpectrumPoint nan{std::nan(""), 0};
    EXPECT_NE(nan, nan);
    const KestruneSupport::OrderedJson j = SpectrumPoint{1000.5, -20.25};
    EXPECT_EQ(j.dump(), R"({"frequencyHz":1000.5,"magnitudeDB":-20.25})");
    EXPECT_EQ(j.get<SpectrumPoint>(), (SpectrumPoint{1000.5, -20.25}));
    // Both keys are required; a missing magnitude is an error and does not become zero.
    EXPECT_THROW(KestruneSupport::Json::parse(R"({"frequencyHz":1})").get<SpectrumPoint>(), DecodingError);
}

#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "DurudEzovoz/Model/AudioFileInfo.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/ID3TestSupport.h"
#include "tests/support/TempDir.h"

// One untagged MP3 and one JPEG rendered per test program; each test copies what it needs into
// its own folder.
class ID3Fixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        shared_ = std::make_unique<VelmoraTest::TempDir>();
        VelmoraTest::makeUntaggedMP3(shared_->path() / "plain.mp3", 1.0);
        jpeg_ = VelmoraTest::makeJPEG(shared_->path(), 3000);
        png_ = VelmoraTest::makePNG(shared_->path());
    }
    static void TearDownTestSuite() { shared_.reset(); }

    std::filesystem::path freshMP3(const std::string& name = "song.mp3") {
        auto p = dir_ / name;
        std::filesystem::copy_file(shared_->path() / "plain.mp3", p);
        return p;
    }

    // An info that sets every modelled field, with texts that need the given characters.
    static DurudEzovoz::AudioFileInfo fullInfo(const std::string& flavour);

    VelmoraTest::TempDir dir_;
    static inline std::unique_ptr<VelmoraTest::TempDir> shared_;
    static inline std::vector<std::uint8_t> jpeg_;
    static inline std::vector<std::uint8_t> png_;
};

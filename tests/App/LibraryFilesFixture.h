#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "App/Library/LibraryViewModel.h"
#include "App/Tagging/TagWritingEnvironment.h"
#include "tests/App/LibraryFixture.h"

namespace VelmoraTest {

// A library of real audio files: one folder of generated files, their analysed tracks stored in
// the library database and listed in the model, and a tag-writing environment over the same
// database with its backups in the test's folder.
class LibraryFilesFixture {
public:
    explicit LibraryFilesFixture(bool databaseOpens = true);
    ~LibraryFilesFixture();

    // Copies of one generated file of `kind` ("mp3", "flac", "m4a") under the given names, each a
    // stored, analysed track (bpm 124, 8A, grade A unless changed by `adjust`) in the listed folder.
    std::vector<KestruneCore::Track> addTracks(const std::string& kind,
                                               const std::vector<std::string>& names);
    // Stores and lists these tracks (replacing the list).
    void list(std::vector<KestruneCore::Track> tracks);

    std::filesystem::path music() const { return music_; }
    std::vector<std::string> debugLines(const std::string& category) const;

    LibraryFixture library;
    std::unique_ptr<LibraryViewModel> model;
    std::unique_ptr<TagWritingEnvironment> environment;
    KestruneSupport::UUID sourceID;

private:
    std::filesystem::path music_;
    std::filesystem::path generated_;
};

} // namespace VelmoraTest

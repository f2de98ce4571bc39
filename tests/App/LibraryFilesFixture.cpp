/*
 * Builds a test library whose rows point at real audio files on disk. The constructor adds and
 * selects the music folder, then builds a tag-writing environment that asks the model for its
 * database path through a callback. addTracks() generates one audio file, copies it under each
 * name and passes the extended track list to list(), which writes the database, if open, before
 * the model's list. debugLines() reads the shared debug log back for one category.
 */
#include "tests/App/LibraryFilesFixture.h"

#include <fstream>

#include "tests/support/TaggingTestSupport.h"

using namespace KestruneCore;
namespace fs = std::filesystem;

namespace VelmoraTest {

LibraryFilesFixture::LibraryFilesFixture(bool databaseOpens) {
    library.databaseOpens = databaseOpens;
    model = library.makeReadyModel();
    music_ = library.folder("Music");
    generated_ = library.folder("generated");
    model->addFolder(music_.string(), SourceKind::source);
    sourceID = model->sources().back().id;
    model->setSelectedSourceID(sourceID);
    TagWritingEnvironment::Options options;
    options.databaseURL = [this] { return model->store().persistence()->databaseURL(); };
    options.backupRoot = [this] { return library.folder("backups"); };
    options.fallbackFolder = [this] { return library.folder("private"); };
    options.debugLog = library.log.get();
    // With the library closed, the environment takes the fallback, as the program does.
    if (!model->store().persistence())
        options.databaseURL = []() -> fs::path { throw std::runtime_error("no library database"); };
    environment = std::make_unique<TagWritingEnvironment>(options);
}

LibraryFilesFixture::~LibraryFilesFixture() {
    // Drops the model ahead of the environment, the reverse of what member order would give. The
    // databaseURL callback installed for an open library dereferences model, so the environment
    // must not call it from here on.
    model.reset();
}

std::vector<Track> LibraryFilesFixture::addTracks(const std::string& kind,
                                                  const std::vector<std::string>& names) {
    const fs::path source = makeTaggable(generated_, kind, "", 1.0);
    // Starts from the rows already listed because list() replaces the whole list; a second
    // addTracks() call therefore extends the first.
    std::vector<Track> tracks = model->tracks();
    std::vector<Track> added;
    for (const std::string& name : names) {
        const fs::path file = music_ / name;
        fs::create_directories(file.parent_path());
        fs::copy_file(source, file, fs::copy_options::overwrite_existing);
        Track t;
        t.id = KestruneSupport::UUID::random();
        t.sourceID = sourceID;
        t.fingerprint = *FileFingerprint::read(file);
        t.bpm = 124.0;
        t.key = MusicalKey(9, MusicalMode::minor);
        t.loudnessLUFS = -9.5;
        t.truePeakDBTP = -0.8;
        t.grade = QualityGrade::excellent;
        t.tags.title = file.stem().string();
        added.push_back(t);
        tracks.push_back(t);
    }
    list(std::move(tracks));
    return added;
}

void LibraryFilesFixture::list(std::vector<Track> tracks) {
    if (model->store().persistence())
        model->store().persistence()->upsertTracks(tracks);
    model->setTracks(std::move(tracks));
}

std::vector<std::string> LibraryFilesFixture::debugLines(const std::string& category) const {
    std::ifstream in(library.log->fileURL());
    std::vector<std::string> out;
    std::string line;
    const std::string tag = "[" + category + "]";
    while (std::getline(in, line)) {
        // Cuts off whatever precedes the tag, so tests compare text that starts at "[category]"
        // and need not know the line's prefix.
        const auto at = line.find(tag);
        if (at != std::string::npos)
            out.push_back(line.substr(at));
    }
    return out;
}

} // namespace VelmoraTest

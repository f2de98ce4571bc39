/*
 * Opens an MP4 file, parses its atom tree and accepts it only if its brand is supported, before
 * metadata, duration or chapters are extracted. Both public entry points go through the same
 * helper, so they apply the same size and brand checks. The parsed tree and the open reader are
 * then handed to each parser in turn.
 */
#include "DurudEzovoz/MP4/MP4Reader.h"

#include <array>

#include <fmt/format.h>

#include "DurudEzovoz/MP4/MP4ChapterParser.h"
#include "DurudEzovoz/MP4/MP4MetadataParser.h"

namespace DurudEzovoz {

namespace {

bool isSupportedBrand(std::string_view brand) {
    static constexpr std::array<std::string_view, 7> brands = {"M4A ", "M4B ", "mp41", "mp42",
                                                               "isom", "iso2", "aax "};
    // The match is on all four characters, so the trailing space in "M4A " counts.
    for (auto b : brands)
        if (b == brand)
            return true;
    return false;
}

// Closes the reader on every path out of a scope.
std::vector<MP4Atom> parseAndValidate(const FileReader& reader) {
    // Eight bytes is the smallest box header: a 32-bit size and a four-character type.
    if (reader.fileSize() < 8)
        throw MP4Error::invalidFile(fmt::format("File too small: {} bytes.", reader.fileSize()));
    auto atoms = MP4AtomParser().parseAtoms(reader);
    MP4Reader::checkFileType(atoms, reader);
    return atoms;
}

} // namespace

void MP4Reader::checkFileType(const std::vector<MP4Atom>& atoms, const FileReader& reader) {
    const MP4Atom* ftyp = findTopLevel(atoms, "ftyp");
    if (!ftyp)
        throw MP4Error::invalidFile("Missing ftyp atom.");
    if (ftyp->dataSize() <= 3)
        throw MP4Error::invalidAtom("ftyp", "Payload too small.");
    Bytes major = reader.read(ftyp->dataOffset, 4);
    std::string brand = fourCCToText(major.data());
    if (isSupportedBrand(brand))
        return;
    // Payload layout is major brand (4), minor version (4), then compatible brands, so 12 bytes is
    // the least that holds one. A 16-byte payload gives an 8-byte list with two brands.
    if (ftyp->dataSize() >= 12) {
        try {
            Bytes list = reader.read(ftyp->dataOffset + 8, static_cast<std::int64_t>(ftyp->dataSize() - 8));
            for (std::size_t i = 0; i + 4 <= list.size(); i += 4)
                if (isSupportedBrand(fourCCToText(list.data() + i)))
                    return;
        } catch (const StreamingError&) {
        }
    }
    throw MP4Error::unsupportedFileType(brand);
}

AudioFileInfo MP4Reader::read(const std::filesystem::path& file) const {
    FileReader reader(file);
    // Declared after the reader, so it is destroyed first, while the reader still exists.
    CloseOnExit guard{reader};
    auto atoms = parseAndValidate(reader);
    AudioFileInfo info;
    info.metadata = MP4MetadataParser().parseMetadata(atoms, reader);
    info.duration = MP4MetadataParser().parseDuration(atoms, reader);
    info.chapters = MP4ChapterParser().parseChapters(atoms, reader);
    return info;
}

std::vector<MP4Atom> MP4Reader::readAtoms(const std::filesystem::path& file) const {
    FileReader reader(file);
    CloseOnExit guard{reader};
    return parseAndValidate(reader);
}

} // namespace DurudEzovoz

/*
 * Turns tag errors and skipped files into sentences for the screen. An exception pointer is
 * rethrown to reach the typed description, which picks a text by the error's kind and falls back
 * to one general sentence. Format names in these texts, and in the note on skipped files, come
 * from one table with an upper-cased fallback, so that a format is called the same in each
 * message.
 */
#include "KestruneCore/Services/Tagging/TagErrorText.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "KestruneCore/Services/Tagging/TagWriteModel.h"
#include "KestruneCore/Services/Tagging/TagWriterError.h"

namespace KestruneCore::TagErrorText {

namespace {

// The formats a library may hold whose tags no writer takes, in the order the note lists them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kKnownNames = {{
    {"ogg", "Ogg"},
    {"oga", "Ogg"},
    {"opus", "Opus"},
    {"wav", "WAV"},
    {"aif", "AIFF"},
    {"aiff", "AIFF"},
    {"aifc", "AIFF"},
}};

// Lower-cased and without the dot: "Song.OGG" gives "ogg". Both "song" and a bare trailing dot,
// "song.", give an empty string, as does a dotfile such as ".ogg", whose whole name counts as the
// stem.
std::string extensionOf(const std::filesystem::path& file) {
    const std::string ext = file.extension().string();
    return ext.empty() ? ext : asciiLowercased(ext.substr(1));
}

// "A", "A and B", "A, B and C".
std::string spokenList(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The last item takes " and " and earlier ones a comma. With three items, i = 1 adds ", "
        // and i = 2 adds " and "; a single item gets no separator.
        if (i > 0)
            out += i + 1 == items.size() ? " and " : ", ";
        out += items[i];
    }
    return out;
}

} // namespace

// Case does not matter: "OGA" is looked up as "oga" and gives "Ogg". An extension outside the
// table is shown in capitals, so "flac" becomes "FLAC".
std::string formatName(std::string_view extension) {
    const std::string lower = asciiLowercased(extension);
    for (const auto& [ext, name] : kKnownNames)
        if (lower == ext)
            return std::string(name);
    return asciiUppercased(extension);
}

std::string notWritten(std::string_view extension) {
    if (extension.empty())
        return "Tags of files without an extension are not written.";
    return fmt::format("Tags of {} files are not written.", formatName(extension));
}

std::string describe(const std::exception& error) {
    // The pointer form of dynamic_cast yields null for any other exception type instead of
    // throwing, which leads to the general text.
    const auto* tagError = dynamic_cast<const TagWriterError*>(&error);
    if (!tagError)
        return "Something went wrong with the file; the details are in the debug log.";
    switch (tagError->kind()) {
    case TagWriterError::Kind::unsupportedFormat:
        // Payload entries are picked by position, here and in the cases below, so the order in
        // which TagWriterError lists them is part of the contract. The first value of this kind
        // must be the extension.
        return notWritten(tagError->payload().front().second);
    case TagWriterError::Kind::fileNotReadable: {
        // "it is a FIFO" (a special file under an audio name) says more than any advice would.
        const std::string& underlying = tagError->payload().back().second;
        // The prefix is matched literally. If the wording of the underlying error changes, the
        // message silently turns into the general advice below.
        if (underlying.starts_with("it is "))
            return fmt::format("The file could not be read: {}, not an audio file.", underlying);
        return "The file could not be read. Check that it is still there and that you may open it.";
    }
    case TagWriterError::Kind::parseFailure:
        return "The file's tags could not be understood, so they were left as they are.";
    case TagWriterError::Kind::writeFailure:
        return "The new tags could not be saved. Check that the disk is connected, has room and may be "
               "written to.";
    case TagWriterError::Kind::audioDataAltered:
        return "Writing the tags would have changed the audio itself, so the file was put back as it was.";
    case TagWriterError::Kind::backupFailure:
        return "No backup of the file could be made, so nothing was written.";
    case TagWriterError::Kind::contentMismatch: {
        // Needs at least three payload entries, the second being the extension in the file's name
        // and the third the one its content calls for. The third is used twice: as a format name,
        // and raw after the dot in the renaming advice.
        const std::string& named = tagError->payload()[1].second;
        const std::string& holds = tagError->payload()[2].second;
        return fmt::format("The file is named as {} but holds {} audio, so its tags were left as they are. "
                           "Renamed to .{} it can be tagged.",
                           formatName(named), formatName(holds), holds);
    }
    }
    // Reached only by a kind that has no case above.
    return "Something went wrong with the file; the details are in the debug log.";
}

// The pointer must not be null, as std::rethrow_exception requires one that holds an exception.
// Something thrown that is not a std::exception gets the general text.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return describe(e);
    } catch (...) {
        return "Something went wrong with the file; the details are in the debug log.";
    }
}

std::string skippedFiles(const std::vector<std::filesystem::path>& files) {
    if (files.empty())
        return {};
    std::vector<std::string> names;
    for (const auto& file : files) {
        const std::string ext = extensionOf(file);
        std::string name = ext.empty() ? std::string("extensionless") : formatName(ext);
        // Duplicates are judged by display name, not by extension: a.ogg, b.oga and c.wav leave
        // "Ogg" and "WAV", while the count in the note stays 3.
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(std::move(name));
    }
    // Known formats in their fixed order, then any other in the order met.
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        // The rank is the first table index with that name: Ogg 0, Opus 2, WAV 3, AIFF 4. Other
        // names, "extensionless" included, share 7, and the stable sort keeps those in the order
        // met.
        const auto rank = [](const std::string& n) {
            for (std::size_t i = 0; i < kKnownNames.size(); ++i)
                if (kKnownNames[i].second == n)
                    return i;
            return kKnownNames.size();
        };
        return rank(a) < rank(b);
    });
    return fmt::format("{} file{} skipped: tags of {} files are not written", files.size(),
                       files.size() == 1 ? "" : "s", spokenList(names));
}

} // namespace KestruneCore::TagErrorText

#pragma once

#include <cstdint>
#include <optional>

namespace KestruneCore {

// How a guarded tag write changes the file.
enum class TagWriteWay {
    prefixInPlace, // the bytes before the audio, through the journal
    suffixInPlace, // the bytes after the audio, through the journal
    newFile,       // a new file with the audio copied between the new bytes
    byCodec,       // the format's codec replaces the whole file itself
};

// What the choice looks at: the lengths of the bytes around the audio as they are and as the
// writer built them (none built: the codec writes), and whether each new side holds the very bytes
// it would replace. Sameness only counts where every length is kept, so the caller may leave it
// false without reading anything when a length changes.
struct TagWriteLayout {
    std::uint64_t prefixLength = 0;
    std::uint64_t suffixLength = 0;
    std::optional<std::uint64_t> newPrefixLength;
    std::optional<std::uint64_t> newSuffixLength;
    bool prefixUnchanged = false;
    bool suffixUnchanged = false;
};

// Whether the new bytes keep the length of both sides (a side left as it is keeps its length).
bool keepsLengths(const TagWriteLayout& layout);

// One changed side that keeps its length is written in place (a journal entry holds one region);
// any other new bytes make a new file.
TagWriteWay chooseTagWriteWay(const TagWriteLayout& layout);

} // namespace KestruneCore

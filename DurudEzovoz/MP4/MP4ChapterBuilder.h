#pragma once

#include <optional>

#include "DurudEzovoz/MP4/MP4AtomBuilder.h"
#include "DurudEzovoz/Model/Chapter.h"

namespace DurudEzovoz {

// Writes the Nero chapter list box "chpl" (at most 255 chapters, titles cut to 255 bytes).
class MP4ChapterBuilder {
public:
    std::optional<Bytes> buildNeroChapters(const ChapterList& chapters) const;
    std::optional<Bytes> buildChplAtom(const ChapterList& chapters) const {
        return buildNeroChapters(chapters);
    }

private:
    MP4AtomBuilder atomBuilder;
};

} // namespace DurudEzovoz

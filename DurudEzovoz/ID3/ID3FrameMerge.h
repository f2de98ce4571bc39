#pragma once

#include <optional>
#include <vector>

#include "DurudEzovoz/ID3/ID3Frame.h"
#include "DurudEzovoz/ID3/ID3Reader.h"
#include "DurudEzovoz/Model/AudioFileInfo.h"

namespace DurudEzovoz {

// One frame of a merged tag: either bytes kept exactly as they stood in the old tag, or a frame to
// serialise in the tag's version.
struct ID3MergedFrame {
    std::optional<ID3Frame> frame;
    ByteView verbatim; // into the old tag's body; used when `frame` is empty
};

// Frame-level merge of a modify, in the old tag's own version: every old frame whose content the
// request leaves unchanged is kept (byte for byte where the old frames can stand in the new tag as
// they are), frames the model does not describe are kept, and only the fields that changed are
// regenerated, keeping what the model cannot hold (totals, described comments, extra pictures,
// popularimeter counters). A changed comment is written into the frame it was read from.
// The result reads back to exactly `info`'s metadata and chapters.
std::vector<ID3MergedFrame> mergeFrames(const ID3RawTag& old, const AudioFileInfo& info);

// Whether two chapter lists hold the same chapters, identities aside.
bool sameChapterContent(const ChapterList& a, const ChapterList& b);

} // namespace DurudEzovoz

#pragma once

#include <optional>
#include <vector>

#include "DurudEzovoz/ID3/ID3Frame.h"
#include "DurudEzovoz/ID3/ID3Reader.h"
#include "DurudEzovoz/Model/AudioFileInfo.h"

namespace DurudEzovoz {

// One frame of a merged tag: either bytes kept exactly as they stood in the old tag, or a frame to
// serialise for the target version.
struct ID3MergedFrame {
    std::optional<ID3Frame> frame;
    ByteView verbatim; // into the old tag's body; used when `frame` is empty
};

// Frame-level merge of a modify: every old frame whose content the request leaves unchanged is
// kept (byte for byte when the version stays), frames the model does not describe are kept
// (converted when the version changes), and only the fields that changed are regenerated, keeping
// what the model cannot hold (totals, extra comments and pictures, popularimeter counters).
// The result reads back to exactly `info`'s metadata and chapters.
std::vector<ID3MergedFrame> mergeFrames(const ID3RawTag& old, const AudioFileInfo& info, ID3Version target);

// Converts a frame carried from one version's tag into another's (dates, 2.4 text encodings and
// multi-value separators). May return several frames (a 2.4 date becomes TYER, TDAT and TIME) or none.
std::vector<ID3Frame> convertFrameVersion(const ID3Frame& frame, ID3Version from, ID3Version to);

// Whether two chapter lists hold the same chapters, identities aside.
bool sameChapterContent(const ChapterList& a, const ChapterList& b);

} // namespace DurudEzovoz

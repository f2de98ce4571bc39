/*
 * Supplies frame equality, the id of a frame, and the mapping between ID3FrameID values and id
 * strings. Payload types that stand for one kind of frame have a fixed id, while Text, Url and
 * Unknown carry theirs as data. The enum functions share one table, whose order must match the
 * enum.
 */
#include "DurudEzovoz/ID3/ID3Frame.h"

#include <array>

namespace DurudEzovoz {

namespace ID3Frames {
// Defined here because ID3Frame is still incomplete where the header declares this struct.
// Comparing subframes recurses into nested frames.
bool Chapter::operator==(const Chapter& o) const {
    return elementID == o.elementID && startTime == o.startTime && endTime == o.endTime &&
           subframes == o.subframes;
}
// Child ids compare in order, so the same children listed differently make the frames unequal.
bool TableOfContents::operator==(const TableOfContents& o) const {
    return elementID == o.elementID && isTopLevel == o.isTopLevel && isOrdered == o.isOrdered &&
           childElementIDs == o.childElementIDs && subframes == o.subframes;
}
} // namespace ID3Frames

std::string ID3Frame::frameID() const {
    using namespace ID3Frames;
    // There is no catch-all overload, so a payload type added to the variant without an id here
    // fails to compile.
    struct Visitor {
        std::string operator()(const Text& f) const { return f.id; }
        std::string operator()(const UserDefinedText&) const { return "TXXX"; }
        std::string operator()(const Url& f) const { return f.id; }
        std::string operator()(const UserDefinedURL&) const { return "WXXX"; }
        std::string operator()(const Comment&) const { return "COMM"; }
        std::string operator()(const AttachedPicture&) const { return "APIC"; }
        std::string operator()(const Chapter&) const { return "CHAP"; }
        std::string operator()(const TableOfContents&) const { return "CTOC"; }
        std::string operator()(const UnsyncLyrics&) const { return "USLT"; }
        std::string operator()(const SyncLyrics&) const { return "SYLT"; }
        std::string operator()(const PrivateData&) const { return "PRIV"; }
        std::string operator()(const UniqueFileID&) const { return "UFID"; }
        std::string operator()(const PlayCounter&) const { return "PCNT"; }
        std::string operator()(const Popularimeter&) const { return "POPM"; }
        std::string operator()(const Unknown& f) const { return f.id; }
    };
    return std::visit(Visitor{}, payload);
}

namespace {
// The position is the enum value: "TIT2" is at index 3, as is ID3FrameID::title. A new id goes in
// at the same place in both lists and the length goes up with it; a length left too large would
// add an empty entry.
constexpr std::array<std::string_view, 35> kFrameIDs = {
    "CHAP", "CTOC", "APIC", "TIT2", "TPE1", "TALB", "TCON", "TRCK", "TYER", "TDRC", "COMM", "TXXX",
    "USLT", "SYLT", "WOAR", "WOAS", "WXXX", "TPE2", "TCOM", "TPUB", "TCOP", "TENC", "TLEN", "TBPM",
    "TKEY", "TLAN", "TPOS", "TSRC", "WOAF", "WPUB", "WCOM", "PRIV", "UFID", "PCNT", "POPM"};
} // namespace

// Expects a named enum value, as the index is not range-checked.
std::string_view toString(ID3FrameID id) {
    return kFrameIDs[static_cast<std::size_t>(id)];
}

std::optional<ID3FrameID> id3FrameIDFromString(std::string_view raw) {
    for (std::size_t i = 0; i < kFrameIDs.size(); ++i)
        if (kFrameIDs[i] == raw)
            return static_cast<ID3FrameID>(i);
    return std::nullopt;
}

const std::vector<ID3FrameID>& allID3FrameIDs() {
    // Filled on the first call, which the language makes safe across threads; later calls return
    // the same vector.
    static const std::vector<ID3FrameID> all = [] {
        std::vector<ID3FrameID> v;
        for (std::size_t i = 0; i < kFrameIDs.size(); ++i)
            v.push_back(static_cast<ID3FrameID>(i));
        return v;
    }();
    return all;
}

} // namespace DurudEzovoz

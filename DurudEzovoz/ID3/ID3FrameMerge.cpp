#include "DurudEzovoz/ID3/ID3FrameMerge.h"

#include "DurudEzovoz/ID3/ID3FieldTable.h"
#include "DurudEzovoz/ID3/ID3TagBuilder.h"
#include "DurudEzovoz/Model/MetadataField.h"
#include "DurudEzovoz/Model/Text.h"

namespace DurudEzovoz {

using namespace ID3Frames;

namespace {

struct FieldKey {
    enum class Kind { carried, field, customText, customURL, chapters };
    Kind kind = Kind::carried;
    MetadataField field = MetadataField::title;
    std::string name; // the description of a custom text or URL
};

FieldKey fieldKey(const ID3Frame& f) {
    using K = FieldKey::Kind;
    if (const auto* t = f.as<UserDefinedText>())
        return {K::customText, {}, t->description};
    if (const auto* u = f.as<UserDefinedURL>())
        return {K::customURL, {}, u->description};
    if (f.as<ID3Frames::Chapter>() || f.as<TableOfContents>())
        return {K::chapters, {}, {}};
    // Only a comment without description is the comment field; described ones (iTunNORM and the
    // like) belong to other programs.
    if (const auto* c = f.as<Comment>(); c && !c->description.empty())
        return {};
    const std::string id = f.frameID();
    // A text or link frame that could not be read (damaged or encrypted) is the field's one frame
    // all the same: a new value takes its place, since a tag holds one frame of each such id.
    if (f.as<Unknown>() && id[0] != 'T' && id[0] != 'W')
        return {};
    if (const ID3FieldRow* row = id3FieldRow(id))
        return {K::field, row->field, {}};
    return {};
}

// `old` is the old tag read without its pictures; `artworkChanged` says for the artwork.
bool changed(const FieldKey& key, const AudioFileInfo& info, const AudioFileInfo& old, bool artworkChanged) {
    switch (key.kind) {
    case FieldKey::Kind::carried:
        return false;
    case FieldKey::Kind::field:
        if (key.field == MetadataField::artwork)
            return artworkChanged;
        return !sameField(key.field, info.metadata, old.metadata);
    case FieldKey::Kind::customText:
        return !sameCustomText(key.name, info.metadata, old.metadata);
    case FieldKey::Kind::customURL:
        return !sameCustomURL(key.name, info.metadata, old.metadata);
    case FieldKey::Kind::chapters:
        return !sameChapterContent(info.chapters, old.chapters);
    }
    return false;
}

// "n/total" keeps the total of the old text when there was one.
std::string withTotal(const std::string& number, const std::optional<std::string>& oldText) {
    if (!oldText)
        return number;
    auto slash = oldText->find('/');
    if (slash == std::string::npos || slash + 1 >= oldText->size())
        return number;
    return number + oldText->substr(slash);
}

} // namespace

bool sameChapterContent(const ChapterList& a, const ChapterList& b) {
    if (a.count() != b.count())
        return false;
    for (std::size_t i = 0; i < a.count(); ++i) {
        const auto& x = a[i];
        const auto& y = b[i];
        if (!(x.start() == y.start() && x.end() == y.end() && textEqual(x.title(), y.title()) &&
              x.url() == y.url() && x.artwork() == y.artwork()))
            return false;
    }
    return true;
}

std::vector<ID3MergedFrame> mergeFrames(const ID3RawTag& old, const AudioFileInfo& info) {
    const AudioMetadata& n = info.metadata;
    // The old tag as the reader reads it, but without its pictures (a copy of them would copy the
    // cover): the artwork is compared with the picture the reader shows where it stands.
    std::vector<ID3Frame> withoutPictures;
    withoutPictures.reserve(old.frames.size());
    for (const auto& f : old.frames)
        if (!f.as<AttachedPicture>())
            withoutPictures.push_back(f);
    const AudioFileInfo before = ID3Reader::convertToAudioFileInfo(std::move(withoutPictures));
    const AttachedPicture* shownPicture = ID3Reader::shownPicture(old.frames);
    const bool artworkChanged = n.artwork ? !(shownPicture && shownPicture->data == n.artwork->data() &&
                                              detectArtworkFormat(shownPicture->data) == n.artwork->format())
                                          : shownPicture != nullptr;
    const ID3Version version = old.header.version;
    // Frames of a tag unsynchronised as a whole, or sized as plain integers in a 2.4 tag, cannot
    // stand in the new tag as they are: they are serialised again.
    const bool verbatim =
        !(version == ID3Version::v2_4 && old.header.flags.unsynchronization) && !old.plainFrameSizes;
    const std::optional<std::size_t> shownComment = ID3Reader::shownCommentIndex(old.frames);

    // The frames that feed a changed field are remembered for what the model cannot hold.
    std::optional<std::string> oldTrackText, oldDiscText;
    const Popularimeter* lastPopularimeter = nullptr;
    for (const auto& f : old.frames) {
        if (const auto* t = f.as<Text>()) {
            if (t->id == "TRCK")
                oldTrackText = t->text;
            if (t->id == "TPOS")
                oldDiscText = t->text;
        } else if (const auto* p = f.as<Popularimeter>()) {
            lastPopularimeter = p;
        }
    }

    std::vector<ID3MergedFrame> out;
    // A 2.4 size with a top bit set reads one way sync-safe and another as a plain integer: copied
    // into a tag laid out differently, it can make the next read take the other reading and bury
    // the frames behind it. Such a frame is written again with a size that reads one way only.
    const auto sizeReadsOneWay = [&](std::size_t start) {
        if (version != ID3Version::v2_4 || start + 8 > old.body.size())
            return true;
        const std::uint8_t* s = old.body.data() + start + 4;
        return ((s[0] | s[1] | s[2] | s[3]) & 0x80) == 0;
    };
    auto keep = [&](std::size_t i) {
        if (verbatim && sizeReadsOneWay(old.frameRanges[i].first)) {
            auto [s, e] = old.frameRanges[i];
            out.push_back({std::nullopt, ByteView(old.body.data() + s, e - s)});
        } else {
            out.push_back({old.frames[i], {}});
        }
    };

    bool commentRewritten = false;
    for (std::size_t i = 0; i < old.frames.size(); ++i) {
        const ID3Frame& f = old.frames[i];
        if (!changed(fieldKey(f), info, before, artworkChanged)) {
            keep(i);
            continue;
        }
        // The field changed. Keep what does not decide the new value on reading back.
        bool carry = false;
        if (const auto* c = f.as<Comment>()) {
            if (n.comment && i == shownComment) {
                // The comment is rewritten where it was read, in its own language.
                out.push_back({ID3Frame(Comment{c->language, "", *n.comment}), {}});
                commentRewritten = true;
                continue;
            }
            carry = n.comment.has_value(); // comments in other languages stay; clearing clears them all
        } else if (const auto* l = f.as<UnsyncLyrics>()) {
            carry = n.unsynchronizedLyrics && !(l->language == "eng" && l->description.empty());
        } else if (const auto* p = f.as<AttachedPicture>()) {
            carry = n.artwork ? p->pictureType != 3 : !detectArtworkFormat(p->data);
        } else if (const auto* p = f.as<Popularimeter>()) {
            carry = n.rating && p != lastPopularimeter;
        }
        if (carry)
            keep(i);
    }

    for (auto& g : ID3TagBuilder(version).buildFrames(info, artworkChanged)) {
        if (!changed(fieldKey(g), info, before, artworkChanged))
            continue;
        if (auto* t = g.as<Text>()) {
            if (t->id == "TRCK")
                t->text = withTotal(t->text, oldTrackText);
            else if (t->id == "TPOS")
                t->text = withTotal(t->text, oldDiscText);
        } else if (g.as<Comment>() && commentRewritten) {
            continue;
        } else if (auto* p = g.as<Popularimeter>(); p && lastPopularimeter) {
            p->email = lastPopularimeter->email;
            p->playCount = lastPopularimeter->playCount;
        }
        out.push_back({std::move(g), {}});
    }
    return out;
}

} // namespace DurudEzovoz

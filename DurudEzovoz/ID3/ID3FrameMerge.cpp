#include "DurudEzovoz/ID3/ID3FrameMerge.h"

#include <algorithm>

#include "DurudEzovoz/ID3/ID3TagBuilder.h"
#include "DurudEzovoz/Model/Text.h"

namespace DurudEzovoz {

using namespace ID3Frames;

namespace {

// The model field a frame feeds, as a key; empty for frames the model does not read (unknown
// frames, TLEN), which are always carried.
std::string fieldKey(const ID3Frame& f) {
    if (const auto* t = f.as<Text>()) {
        if (t->id == "TYER" || t->id == "TDRC")
            return "year";
        if (t->id == "TLEN")
            return {};
        return t->id;
    }
    if (const auto* u = f.as<Url>())
        return u->id;
    if (const auto* t = f.as<UserDefinedText>())
        return "TXXX:" + t->description;
    if (const auto* u = f.as<UserDefinedURL>())
        return "WXXX:" + u->description;
    if (f.as<ID3Frames::Chapter>() || f.as<TableOfContents>())
        return "chapters";
    if (f.as<Unknown>())
        return {};
    return f.frameID(); // COMM, APIC, USLT, SYLT, PRIV, UFID, PCNT, POPM
}

template <typename T> std::optional<T> lookup(const std::map<std::string, T>& m, const std::string& k) {
    auto it = m.find(k);
    if (it == m.end())
        return std::nullopt;
    return it->second;
}

bool changed(const std::string& key, const AudioFileInfo& info, const AudioFileInfo& old) {
    const AudioMetadata& n = info.metadata;
    const AudioMetadata& o = old.metadata;
    if (key.rfind("TXXX:", 0) == 0) {
        std::string d = key.substr(5);
        return !textEqual(lookup(n.customTextFields, d), lookup(o.customTextFields, d));
    }
    if (key.rfind("WXXX:", 0) == 0) {
        std::string d = key.substr(5);
        return lookup(n.customURLs, d) != lookup(o.customURLs, d);
    }
    if (key == "TIT2")
        return !textEqual(n.title, o.title);
    if (key == "TPE1")
        return !textEqual(n.artist, o.artist);
    if (key == "TALB")
        return !textEqual(n.album, o.album);
    if (key == "TCON")
        return !textEqual(n.genre, o.genre);
    if (key == "TPE2")
        return !textEqual(n.albumArtist, o.albumArtist);
    if (key == "TCOM")
        return !textEqual(n.composer, o.composer);
    if (key == "TPUB")
        return !textEqual(n.publisher, o.publisher);
    if (key == "TCOP")
        return !textEqual(n.copyright, o.copyright);
    if (key == "TENC")
        return !textEqual(n.encoder, o.encoder);
    if (key == "TKEY")
        return !textEqual(n.key, o.key);
    if (key == "TLAN")
        return !textEqual(n.language, o.language);
    if (key == "TSRC")
        return !textEqual(n.isrc, o.isrc);
    if (key == "year")
        return n.year != o.year;
    if (key == "TRCK")
        return n.trackNumber != o.trackNumber;
    if (key == "TPOS")
        return n.discNumber != o.discNumber;
    if (key == "TBPM")
        return n.bpm != o.bpm;
    if (key == "WOAR")
        return n.artistURL != o.artistURL;
    if (key == "WOAS")
        return n.audioSourceURL != o.audioSourceURL;
    if (key == "WOAF")
        return n.audioFileURL != o.audioFileURL;
    if (key == "WPUB")
        return n.publisherURL != o.publisherURL;
    if (key == "WCOM")
        return n.commercialURL != o.commercialURL;
    if (key == "COMM")
        return !textEqual(n.comment, o.comment);
    if (key == "USLT")
        return !textEqual(n.unsynchronizedLyrics, o.unsynchronizedLyrics);
    if (key == "APIC")
        return n.artwork != o.artwork;
    if (key == "SYLT")
        return !(n.synchronizedLyrics == o.synchronizedLyrics);
    if (key == "PRIV")
        return !(n.privateData == o.privateData);
    if (key == "UFID")
        return !(n.uniqueFileIdentifiers == o.uniqueFileIdentifiers);
    if (key == "PCNT")
        return n.playCount != o.playCount;
    if (key == "POPM")
        return n.rating != o.rating;
    if (key == "chapters")
        return !sameChapterContent(info.chapters, old.chapters);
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

std::string replaceAll(std::string s, char from, char to) {
    std::replace(s.begin(), s.end(), from, to);
    return s;
}

// A text frame body (encoding byte + text) that the codec carried as unknown.
std::optional<std::string> decodeTextBody(const Bytes& body) {
    if (body.empty())
        return std::string();
    auto e = id3TextEncodingFromRawValue(body[0]);
    if (!e)
        return std::nullopt;
    try {
        ByteView rest(body.data() + 1, body.size() - 1);
        std::size_t t = nullTerminatorSize(*e);
        if (rest.size() >= t && rest.back() == 0 && (t == 1 || rest[rest.size() - 2] == 0))
            rest = rest.first(rest.size() - t);
        return decode(*e, rest);
    } catch (...) {
        return std::nullopt;
    }
}

bool isTextID(const std::string& id) {
    return id.size() == 4 && id[0] == 'T' && id != "TXXX";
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

std::vector<ID3Frame> convertFrameVersion(const ID3Frame& frame, ID3Version from, ID3Version to) {
    if (from == to)
        return {frame};
    // Text carried as unknown (TSSE, TDOR, TDAT...) is decoded so it can be re-encoded for the target.
    std::optional<Text> text;
    if (const auto* t = frame.as<Text>())
        text = *t;
    else if (const auto* u = frame.as<Unknown>(); u && isTextID(u->id) && !u->isEncrypted())
        if (auto decoded = decodeTextBody(u->data))
            text = Text{u->id, *decoded};
    if (!text)
        return {frame};

    if (to == ID3Version::v2_3) {
        // 2.4 separates several values with NUL; 2.3 readers expect "/".
        std::string value = replaceAll(text->text, '\0', '/');
        if (text->id == "TDRC") {
            // yyyy-MM-ddTHH:mm:ss -> TYER yyyy, TDAT DDMM, TIME HHMM
            std::vector<ID3Frame> out;
            out.emplace_back(Text{"TYER", value.substr(0, 4)});
            if (value.size() >= 10 && value[4] == '-' && value[7] == '-')
                out.emplace_back(Text{"TDAT", value.substr(8, 2) + value.substr(5, 2)});
            if (value.size() >= 16 && value[10] == 'T' && value[13] == ':')
                out.emplace_back(Text{"TIME", value.substr(11, 2) + value.substr(14, 2)});
            return out;
        }
        if (text->id == "TDOR")
            return {Text{"TORY", value.substr(0, 4)}};
        return {Text{text->id, value}};
    }
    // 2.3 -> 2.4: TDAT and TIME are folded into TDRC by mergeFrames; TORY becomes TDOR.
    if (text->id == "TYER")
        return {Text{"TDRC", text->text}};
    if (text->id == "TORY")
        return {Text{"TDOR", text->text}};
    return {frame};
}

std::vector<ID3MergedFrame> mergeFrames(const ID3RawTag& old, const AudioFileInfo& info, ID3Version target) {
    const AudioFileInfo before = ID3Reader::convertToAudioFileInfo(old.frames);
    const AudioMetadata& n = info.metadata;
    const ID3Version from = old.header.version;
    const bool verbatim = from == target && !(from == ID3Version::v2_4 && old.header.flags.unsynchronization);

    // The frames that feed a changed field are remembered for what the model cannot hold.
    std::optional<std::string> oldTrackText, oldDiscText;
    const Popularimeter* lastPopularimeter = nullptr;
    std::string date23, time23; // 2.3 TDAT/TIME, folded into TDRC when moving to 2.4
    for (const auto& f : old.frames) {
        if (const auto* t = f.as<Text>()) {
            if (t->id == "TRCK")
                oldTrackText = t->text;
            if (t->id == "TPOS")
                oldDiscText = t->text;
        } else if (const auto* p = f.as<Popularimeter>()) {
            lastPopularimeter = p;
        } else if (const auto* u = f.as<Unknown>();
                   u && from == ID3Version::v2_3 && target == ID3Version::v2_4) {
            if (u->id == "TDAT" || u->id == "TIME")
                if (auto t = decodeTextBody(u->data); t && t->size() == 4)
                    (u->id == "TDAT" ? date23 : time23) = *t;
        }
    }

    std::vector<ID3MergedFrame> out;
    auto keep = [&](std::size_t i) {
        const ID3Frame& f = old.frames[i];
        if (verbatim) {
            auto [s, e] = old.frameRanges[i];
            out.push_back({std::nullopt, ByteView(old.body.data() + s, e - s)});
            return;
        }
        if (const auto* u = f.as<Unknown>();
            u && from == ID3Version::v2_3 && (u->id == "TDAT" || u->id == "TIME"))
            return; // folded into TDRC
        for (auto& c : convertFrameVersion(f, from, target)) {
            if (const auto* t = c.as<Text>();
                t && t->id == "TDRC" && date23.size() == 4 && t->text.size() == 4) {
                std::string d = t->text + "-" + date23.substr(2, 2) + "-" + date23.substr(0, 2);
                if (time23.size() == 4)
                    d += "T" + time23.substr(0, 2) + ":" + time23.substr(2, 2);
                out.push_back({ID3Frame(Text{"TDRC", d}), {}});
                continue;
            }
            out.push_back({std::move(c), {}});
        }
    };

    for (std::size_t i = 0; i < old.frames.size(); ++i) {
        const ID3Frame& f = old.frames[i];
        const std::string key = fieldKey(f);
        if (key.empty() || !changed(key, info, before)) {
            keep(i);
            continue;
        }
        // The field changed. Keep what does not decide the new value on reading back.
        bool carry = false;
        if (const auto* c = f.as<Comment>())
            carry = n.comment && !(c->language == "eng" && c->description.empty());
        else if (const auto* l = f.as<UnsyncLyrics>())
            carry = n.unsynchronizedLyrics && !(l->language == "eng" && l->description.empty());
        else if (const auto* p = f.as<AttachedPicture>())
            carry = n.artwork ? p->pictureType != 3 : !detectArtworkFormat(p->data);
        else if (const auto* p = f.as<Popularimeter>())
            carry = n.rating && p != lastPopularimeter;
        if (carry)
            keep(i);
    }

    for (auto& g : ID3TagBuilder(target).buildFrames(info)) {
        const std::string key = fieldKey(g);
        if (!changed(key, info, before))
            continue;
        if (auto* t = g.as<Text>()) {
            if (t->id == "TRCK")
                t->text = withTotal(t->text, oldTrackText);
            else if (t->id == "TPOS")
                t->text = withTotal(t->text, oldDiscText);
        } else if (auto* p = g.as<Popularimeter>(); p && lastPopularimeter) {
            p->email = lastPopularimeter->email;
            p->playCount = lastPopularimeter->playCount;
        }
        out.push_back({std::move(g), {}});
    }
    return out;
}

} // namespace DurudEzovoz

/*
 * Reads a media file's tags through mutagen, TagLib and ffprobe and flattens each reading into a
 * map of strings, so that two readings can be compared key by key. peerView merges the three,
 * whose key prefixes keep them apart. expectOnlyKeysChange takes that merged reading and a hash of
 * the audio before and after a change, and differingKeys tells it which entries moved. Whether a
 * file counts as MP3 or MP4 is decided by its extension, both for TagLib and for the audio hash.
 */
#include "tests/support/PeerReaders.h"

#include <taglib/attachedpictureframe.h>
#include <taglib/commentsframe.h>
#include <taglib/generalencapsulatedobjectframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>
#include <taglib/tpropertymap.h>
#include <taglib/unknownframe.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "KestruneSupport/FileHashing.h"
#include "tests/support/ID3TestSupport.h"
#include "tests/support/MP4TestSupport.h"
#include "tests/support/TempDir.h"

namespace VelmoraTest {

namespace {

// Compares without regard to case, so "SONG.MP3" counts too. The cast to unsigned char is needed
// because tolower is undefined for negative values, which a plain char can hold in a non-ASCII
// name.
bool isMP3(const std::filesystem::path& file) {
    std::string ext = file.extension().string();
    for (auto& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".mp3";
}

// "key<TAB>value" lines into a view; a line without a tab continues the previous value.
TagView parseLines(const std::string& text, const std::string& prefix) {
    TagView out;
    std::istringstream in(text);
    std::string line, last;
    while (std::getline(in, line)) {
        auto tab = line.find('\t');
        if (tab == std::string::npos) {
            // Text before the first line with a tab has no key to belong to and is dropped.
            if (!last.empty())
                out[last] += "\n" + line;
            continue;
        }
        last = prefix + line.substr(0, tab);
        out[last] = line.substr(tab + 1);
    }
    return out;
}

// Prints one "key<TAB>value" line per tag entry for parseLines. For ID3 it walks the fields each
// frame class declares, hashes binary ones and sorts sub-frames, so that their order in the
// mapping makes no difference. repr escapes line breaks, which keeps an entry on one line. An MP3
// without an ID3 header is no error: nothing is printed and the view is empty.
const char* kMutagenScript = R"PY(
import sys, hashlib
sys.stdout.reconfigure(encoding='utf-8', errors='backslashreplace')
path = sys.argv[1]
def sha(b):
    return 'sha256:' + hashlib.sha256(bytes(b)).hexdigest()

def canon_id3(f):
    out = []
    for spec in list(f._framespec) + list(getattr(f, '_optionalspec', [])):
        n = spec.name
        if n == 'encoding':
            continue
        v = getattr(f, n, None)
        if isinstance(v, (bytes, bytearray)):
            v = sha(v)
        elif n == 'sub_frames':
            v = sorted((k, canon_id3(x)) for k, x in v.items())
        out.append((n, v if isinstance(v, (str, int, float, type(None))) else repr(v)))
    return repr(out)

if path.lower().endswith('.mp3'):
    import mutagen.id3 as m
    try:
        t = m.ID3(path)
    except m.ID3NoHeaderError:
        t = None
    if t is not None:
        print('version\t%d.%d' % (t.version[0], t.version[1]))
        for k in sorted(t.keys()):
            print('%s\t%s' % (k, canon_id3(t[k])))
else:
    from mutagen.mp4 import MP4, MP4Cover, MP4FreeForm
    f = MP4(path)
    for k in sorted((f.tags or {}).keys()):
        vals = []
        items = f.tags[k]
        for v in (items if isinstance(items, list) else [items]):
            if isinstance(v, MP4Cover):
                vals.append('cover(%d) %s' % (v.imageformat, sha(v)))
            elif isinstance(v, MP4FreeForm):
                vals.append('freeform(%d) %r' % (v.dataformat, bytes(v)))
            elif isinstance(v, tuple):
                vals.append(repr(v))
            else:
                vals.append(repr(v))
        print('%s\t%s' % (k, ' | '.join(vals)))
    for i, c in enumerate(f.chapters or []):
        print('chapter%d\t%.3f %s' % (i, c.start, c.title))
)PY";

std::string hexSha(const TagLib::ByteVector& v) {
    return "sha256:" +
           KestruneSupport::sha256Hex(std::span(reinterpret_cast<const std::uint8_t*>(v.data()), v.size()));
}

// The argument asks TagLib for UTF-8; its default is Latin-1, which cannot hold every character.
std::string text(const TagLib::String& s) {
    return s.to8Bit(true);
}

std::string joined(const TagLib::StringList& list) {
    std::string out;
    for (const auto& s : list)
        out += (out.empty() ? "" : " | ") + text(s);
    return out;
}

void addProperties(TagView& out, const TagLib::PropertyMap& props) {
    for (const auto& [key, values] : props)
        out["taglib.property." + text(key)] = joined(values);
}

void taglibID3(const std::filesystem::path& file, TagView& out) {
    // False skips the audio properties such as the bitrate. The properties() call below returns
    // the tag's property map, which does not depend on them.
    TagLib::MPEG::File f(file.c_str(), false);
    if (!f.isValid()) {
        out["taglib.error"] = "not readable";
        return;
    }
    addProperties(out, f.properties());
    auto* tag = f.hasID3v2Tag() ? f.ID3v2Tag() : nullptr;
    if (!tag)
        return;
    out["taglib.version"] = fmt::format("2.{}", tag->header()->majorVersion());
    std::map<std::string, int> seen;
    for (const auto* frame : tag->frameList()) {
        std::string id(frame->frameID().data(), frame->frameID().size());
        // Frames with the same ID are numbered in file order, so two pictures become APIC#0 and
        // APIC#1; under the bare ID the second would overwrite the first. Swapping two such frames
        // therefore counts as a difference.
        std::string key = fmt::format("taglib.frame.{}#{}", id, seen[id]++);
        std::string value = text(frame->toString());
        // For these types the value is put together from the single fields, so that a changed
        // picture type, language, description or binary content shows. Other frames keep the text
        // from toString().
        if (const auto* p = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(frame))
            value = fmt::format("{} type {} \"{}\" {}", text(p->mimeType()), static_cast<int>(p->type()),
                                text(p->description()), hexSha(p->picture()));
        else if (const auto* c = dynamic_cast<const TagLib::ID3v2::CommentsFrame*>(frame))
            value = fmt::format("[{}] \"{}\" {}", std::string(c->language().data(), c->language().size()),
                                text(c->description()), text(c->text()));
        else if (const auto* g = dynamic_cast<const TagLib::ID3v2::GeneralEncapsulatedObjectFrame*>(frame))
            value = fmt::format("{} \"{}\" \"{}\" {}", text(g->mimeType()), text(g->fileName()),
                                text(g->description()), hexSha(g->object()));
        else if (const auto* u = dynamic_cast<const TagLib::ID3v2::UnknownFrame*>(frame))
            value = hexSha(u->data());
        out[key] = value;
    }
}

void taglibMP4(const std::filesystem::path& file, TagView& out) {
    TagLib::MP4::File f(file.c_str(), false);
    if (!f.isValid() || !f.tag()) {
        out["taglib.error"] = "not readable";
        return;
    }
    addProperties(out, f.properties());
    for (const auto& [name, item] : f.tag()->itemMap()) {
        // The stored data type leads the value, so the same content written under another type
        // reads differently.
        std::string value = fmt::format("type {}: ", static_cast<int>(item.atomDataType()));
        // Items whose form follows from their name are handled first: track 3 of 12 ends in
        // "3/12". The rest are probed for text, then for raw bytes, and what has neither is read
        // as a number.
        if (name == "covr") {
            for (const auto& cover : item.toCoverArtList())
                value += fmt::format("[{} {}]", static_cast<int>(cover.format()), hexSha(cover.data()));
        } else if (name == "trkn" || name == "disk") {
            value += fmt::format("{}/{}", item.toIntPair().first, item.toIntPair().second);
        } else if (name == "cpil" || name == "pgap" || name == "pcst" || name == "hdvd") {
            value += item.toBool() ? "true" : "false";
        } else if (!item.toStringList().isEmpty()) {
            value += joined(item.toStringList());
        } else if (!item.toByteVectorList().isEmpty()) {
            for (const auto& b : item.toByteVectorList())
                value += "[" + hexSha(b) + "]";
        } else {
            value += fmt::format("{}", item.toInt());
        }
        out["taglib.item." + text(name)] = value;
    }
}

} // namespace

TagView mutagenView(const std::filesystem::path& file) {
    TempDir dir;
    auto script = dir / "view.py";
    // The unnamed stream is closed at the end of this statement, so the script is complete on disk
    // before Python opens it. The folder has to live until the command has finished.
    std::ofstream(script) << kMutagenScript;
    int status = 0;
    std::string out = captureCommand("/usr/bin/python3 " + shellQuote(script.string()) + " " +
                                         shellQuote(file.string()) + " 2>&1",
                                     &status);
    // A failure becomes an entry of its own, with the error text that 2>&1 put into the output. A
    // change that makes the file unreadable then shows up in the comparison like any other
    // difference.
    if (status != 0)
        return {{"mutagen.error", out}};
    return parseLines(out, "mutagen.");
}

TagView taglibView(const std::filesystem::path& file) {
    TagView out;
    if (isMP3(file))
        taglibID3(file, out);
    else
        taglibMP4(file, out);
    return out;
}

TagView ffprobeView(const std::filesystem::path& file) {
    int status = 0;
    std::string out = captureCommand(
        "ffprobe -v error -show_entries format_tags:chapter=start_time,end_time:chapter_tags -of flat " +
            shellQuote(file.string()) + " 2>&1",
        &status);
    if (status != 0)
        return {{"ffprobe.error", out}};
    TagView view;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        // The flat format prints lines such as format.tags.title="a=b". Splitting at the first
        // equals sign keeps the value whole.
        auto eq = line.find('=');
        if (eq == std::string::npos) {
            // Lines without an equals sign, such as messages from stderr, are gathered under one
            // key, so that a new one is noticed.
            view["ffprobe.unparsed"] += line;
            continue;
        }
        std::string value = line.substr(eq + 1);
        // The length check stops a single quote character from being taken for both the opening
        // and the closing one. Escapes inside the quotes stay as ffprobe printed them.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        view["ffprobe." + line.substr(0, eq)] = value;
    }
    return view;
}

TagView peerView(const std::filesystem::path& file) {
    TagView all = mutagenView(file);
    // merge skips keys that are already present; the different prefixes mean none are.
    all.merge(taglibView(file));
    all.merge(ffprobeView(file));
    return all;
}

// The first loop finds keys that vanished or changed, the second those that are new: {a:1, b:2}
// against {b:3, c:4} gives a, b, c. No key is listed twice, because the second loop takes just
// those absent from `before`. The result must be sorted, as expectOnlyKeysChange searches it by
// bisection.
std::vector<std::string> differingKeys(const TagView& before, const TagView& after) {
    std::vector<std::string> out;
    for (const auto& [k, v] : before) {
        auto it = after.find(k);
        if (it == after.end() || it->second != v)
            out.push_back(k);
    }
    for (const auto& [k, v] : after)
        if (!before.count(k))
            out.push_back(k);
    std::sort(out.begin(), out.end());
    return out;
}

// The list binds in both directions: a key in `mayDiffer` that reads the same afterwards is a
// failure too, so a write that did nothing is caught when keys are named. The checks are
// non-fatal, so one run reports every unexpected key and the new reading is still returned.
TagView expectOnlyKeysChange(const std::filesystem::path& file, std::vector<std::string> mayDiffer,
                             const std::function<void()>& change) {
    const TagView before = peerView(file);
    const std::string audio = audioHash(file);
    change();
    const TagView after = peerView(file);
    EXPECT_EQ(audioHash(file), audio) << "the audio payload changed";
    // binary_search below needs sorted input. The vector is the function's own copy, so the
    // caller's order is left alone.
    std::sort(mayDiffer.begin(), mayDiffer.end());
    const auto differing = differingKeys(before, after);
    for (const auto& k : differing)
        if (!std::binary_search(mayDiffer.begin(), mayDiffer.end(), k))
            ADD_FAILURE() << "reads differently: " << k
                          << "\n  before: " << (before.count(k) ? before.at(k) : "(none)")
                          << "\n  after:  " << (after.count(k) ? after.at(k) : "(none)");
    for (const auto& k : mayDiffer)
        if (!std::binary_search(differing.begin(), differing.end(), k))
            ADD_FAILURE() << "expected to read differently but did not: " << k;
    return after;
}

std::string audioHash(const std::filesystem::path& file) {
    if (isMP3(file))
        return audioPayloadHash(file);
    // The hashes of the single samples are strung together in order and hashed once more, so an
    // altered, missing or reordered sample changes the result.
    std::string all;
    for (const auto& h : MP4Test::soundSampleHashes(file))
        all += h;
    return KestruneSupport::sha256Hex(
        std::span(reinterpret_cast<const std::uint8_t*>(all.data()), all.size()));
}

} // namespace VelmoraTest

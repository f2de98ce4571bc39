/*
 * Serialises ID3 frames into the byte layout of one tag version. appendFrame writes the id, a
 * placeholder size and the flags, then the body according to the payload type, and finally patches
 * the size; chapters and tables of contents call it again for their subframes. Body holds the text
 * encoding of the current frame, so chooseEncoding has to run before the encoding byte or any text
 * is written. Everything goes into one shared BinaryWriter.
 */
#include "DurudEzovoz/ID3/ID3FrameBuilder.h"

#include <initializer_list>

#include "DurudEzovoz/Model/Text.h"

namespace DurudEzovoz {

using namespace ID3Frames;

namespace {

// Checks that every character is at most U+00FF: "é" (U+00E9) fits, "€" (U+20AC) does not. Text
// that cannot be decoded as UTF-8 counts as not fitting.
bool canEncodeLatin1(std::string_view s) {
    auto scalars = decodeUTF8(s);
    if (!scalars)
        return false;
    for (char32_t c : *scalars)
        if (c > 0xFF)
            return false;
    return true;
}

// Writes the pieces of one frame's body. The encoding is kept as state because a frame has a
// single encoding byte that covers all its encoded texts; the writer is borrowed and must outlive
// this object.
class Body {
public:
    Body(BinaryWriter& w, ID3Version v) : w_(w), v_(v) {}

    // Version 2.4 takes UTF-8 outright. Otherwise a single text outside Latin-1 moves the whole
    // frame to UTF-16, so callers must pass each text they will later write in the chosen
    // encoding.
    ID3TextEncoding chooseEncoding(std::initializer_list<std::string_view> texts) {
        if (v_ == ID3Version::v2_4)
            return enc_ = ID3TextEncoding::utf8;
        for (auto t : texts)
            if (!canEncodeLatin1(t))
                return enc_ = ID3TextEncoding::utf16WithBOM;
        return enc_ = ID3TextEncoding::latin1;
    }
    // Starts from the description and then looks at the lyric lines, which matter only while
    // Latin-1 is still the choice.
    ID3TextEncoding chooseEncoding(std::string_view description, const std::vector<SyncLyricEvent>& events) {
        enc_ = chooseEncoding({description});
        if (enc_ == ID3TextEncoding::latin1)
            for (const auto& e : events)
                if (!canEncodeLatin1(e.text))
                    return enc_ = ID3TextEncoding::utf16WithBOM;
        return enc_;
    }
    void encodingByte() { w_.writeUInt8(rawValue(enc_)); }
    void text(std::string_view t) {
        // UTF-8 and plain ASCII need no conversion. Other Latin-1 text does: "é" is the two bytes
        // C3 A9 in UTF-8 but the single byte E9 in Latin-1.
        if (enc_ == ID3TextEncoding::utf8 || (enc_ == ID3TextEncoding::latin1 && isASCII(t))) {
            w_.writeUTF8String(t);
        } else if (t.empty() && enc_ == ID3TextEncoding::utf16WithBOM) {
            // FFmpeg rejects a UTF-16 string without its byte-order mark, even an empty one, and
            // drops the whole frame; every UTF-16 text therefore starts with FF FE.
            w_.writeUInt8(0xFF);
            w_.writeUInt8(0xFE);
        } else {
            w_.writeData(encode(enc_, t));
        }
    }
    // A text that runs to the end of the frame. Readers drop one final terminator, so a text that
    // itself ends in U+0000 gets a terminator of its own to keep that character.
    void finalText(std::string_view t) {
        text(t);
        if (!t.empty() && t.back() == '\0')
            w_.writeRepeating(0, static_cast<std::int64_t>(nullTerminatorSize(enc_)));
    }
    // The terminator is written for an empty text too, since it is what shows a reader where the
    // next field starts. Its width follows the chosen encoding.
    void terminatedText(std::string_view t) {
        text(t);
        w_.writeRepeating(0, static_cast<std::int64_t>(nullTerminatorSize(enc_)));
    }
    // Three ISO 8859-1 bytes: padded with spaces or cut; a code that has no such form is "und".
    void language(std::string_view code) {
        auto scalars = decodeUTF8(code);
        std::u32string s = scalars ? *scalars : U"und";
        for (char32_t c : s)
            if (c > 0xFF)
                s = U"und";
        // The field has neither length nor terminator, so three bytes must follow: "en" becomes
        // "en " and "english" becomes "eng".
        s.resize(3, U' ');
        for (char32_t c : s)
            w_.writeUInt8(static_cast<std::uint8_t>(c));
    }

private:
    // The cast matters where char is signed, as a byte such as C3 would otherwise compare as
    // negative and pass for ASCII.
    static bool isASCII(std::string_view t) {
        for (char c : t)
            if (static_cast<unsigned char>(c) >= 0x80)
                return false;
        return true;
    }
    BinaryWriter& w_;
    ID3Version v_;
    ID3TextEncoding enc_ = ID3TextEncoding::latin1;
};

// A counter takes at least 4 bytes and grows by whole bytes as it needs, as ID3 defines it, so
// counts beyond 32 bits are kept rather than capped.
void writeCounter(BinaryWriter& w, std::uint64_t v) {
    // Writes the highest byte first. A count of 5 gives 00 00 00 05, while 0x100000000 needs a
    // fifth byte and gives 01 00 00 00 00. Testing the limit of 8 first also prevents a shift by
    // 64 bits, which is undefined.
    int bytes = 4;
    while (bytes < 8 && (v >> (8 * bytes)) != 0)
        ++bytes;
    for (int i = bytes - 1; i >= 0; --i)
        w.writeUInt8(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Status flags of a carried frame in the layout of the target version.
std::uint16_t convertStatusFlags(std::uint16_t flags, ID3Version from, ID3Version to) {
    // The three status bits sit one place lower in 2.4: 0x4000 there becomes 0x8000 in 2.3, and
    // the reverse. The masks drop the other bits, whose meaning does not carry over.
    if (from == to)
        return flags;
    return from == ID3Version::v2_4 ? static_cast<std::uint16_t>((flags & 0x7000) << 1)
                                    : static_cast<std::uint16_t>((flags & 0xE000) >> 1);
}

} // namespace

void ID3FrameBuilder::appendFrame(BinaryWriter& w, const ID3Frame& frame) const {
    if (const auto* u = frame.as<Unknown>(); u && u->isAsStored() && u->flagsVersion != version_)
        return; // a body as stored cannot be re-described in another version's flag layout

    const std::string id = frame.frameID();
    // The id field is four bytes wide, so an id of another length is replaced to keep the size and
    // flags at their offsets.
    w.writeLatin1String(id.size() == 4 ? id : "XXXX");
    const std::int64_t sizeAt = w.count();
    w.writeUInt32(0); // patched below
    std::uint16_t flags = 0;
    // A body kept as stored can only be read with its original flags, and the check at the top has
    // ensured that the version matches. A decoded body has just status flags to convert.
    if (const auto* u = frame.as<Unknown>())
        flags = u->isAsStored() ? u->flags : convertStatusFlags(u->flags, u->flagsVersion, version_);
    w.writeUInt16(flags);
    // The size excludes the header, so counting starts after the id, size and flags.
    const std::int64_t bodyStart = w.count();

    Body b(w, version_);
    std::visit(
        [&](const auto& f) {
            using T = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<T, Text>) {
                b.chooseEncoding({f.text});
                b.encodingByte();
                b.finalText(f.text);
            } else if constexpr (std::is_same_v<T, UserDefinedText>) {
                b.chooseEncoding({f.description, f.value});
                b.encodingByte();
                b.terminatedText(f.description);
                b.finalText(f.value);
            } else if constexpr (std::is_same_v<T, Url>) {
                // A plain link frame has no encoding byte or terminator; the frame size marks its
                // end.
                w.writeLatin1String(f.url);
            } else if constexpr (std::is_same_v<T, UserDefinedURL>) {
                b.chooseEncoding({f.description});
                b.encodingByte();
                b.terminatedText(f.description);
                // The link is Latin-1 whatever the encoding byte says, so it has no part in the
                // choice above.
                w.writeLatin1String(f.url);
            } else if constexpr (std::is_same_v<T, Comment> || std::is_same_v<T, UnsyncLyrics>) {
                b.chooseEncoding({f.description, f.text});
                b.encodingByte();
                b.language(f.language);
                b.terminatedText(f.description);
                b.finalText(f.text);
            } else if constexpr (std::is_same_v<T, AttachedPicture>) {
                b.chooseEncoding({f.description});
                b.encodingByte();
                // The MIME type is Latin-1 as well; only the description follows the encoding
                // byte. The picture data comes last because nothing but the frame size marks its
                // end.
                w.writeNullTerminatedLatin1String(f.mimeType);
                w.writeUInt8(f.pictureType);
                b.terminatedText(f.description);
                w.writeData(f.data);
            } else if constexpr (std::is_same_v<T, SyncLyrics>) {
                b.chooseEncoding(f.description, f.events);
                b.encodingByte();
                b.language(f.language);
                // In ID3 the timestamp format 2 means milliseconds, the unit of
                // SyncLyricEvent::timestamp.
                w.writeUInt8(2);
                w.writeUInt8(f.contentType);
                b.terminatedText(f.description);
                for (const auto& e : f.events) {
                    b.terminatedText(e.text);
                    w.writeUInt32(e.timestamp);
                }
            } else if constexpr (std::is_same_v<T, Chapter>) {
                w.writeNullTerminatedLatin1String(f.elementID);
                w.writeUInt32(f.startTime);
                w.writeUInt32(f.endTime);
                // These two fields are byte offsets for the start and end; all ones tells readers
                // to ignore them and use the times.
                w.writeUInt32(0xFFFFFFFF);
                w.writeUInt32(0xFFFFFFFF);
                // Subframes go into the same writer and so count towards this frame's size, which
                // is patched after theirs.
                for (const auto& sub : f.subframes)
                    appendFrame(w, sub);
            } else if constexpr (std::is_same_v<T, TableOfContents>) {
                w.writeNullTerminatedLatin1String(f.elementID);
                // Top level is bit 1 and ordered is bit 0, so a table that is both gets 0x03.
                w.writeUInt8(static_cast<std::uint8_t>((f.isTopLevel ? 0x02 : 0) | (f.isOrdered ? 0x01 : 0)));
                // The count is a single byte. With 300 children, 255 is written followed by the
                // first 255 ids, so count and list agree.
                std::size_t n = std::min<std::size_t>(f.childElementIDs.size(), 255);
                w.writeUInt8(static_cast<std::uint8_t>(n));
                for (std::size_t i = 0; i < n; ++i)
                    w.writeNullTerminatedLatin1String(f.childElementIDs[i]);
                for (const auto& sub : f.subframes)
                    appendFrame(w, sub);
            } else if constexpr (std::is_same_v<T, PrivateData>) {
                w.writeNullTerminatedLatin1String(f.owner);
                w.writeData(f.data);
            } else if constexpr (std::is_same_v<T, UniqueFileID>) {
                w.writeNullTerminatedLatin1String(f.owner);
                w.writeData(f.identifier);
            } else if constexpr (std::is_same_v<T, PlayCounter>) {
                writeCounter(w, f.count);
            } else if constexpr (std::is_same_v<T, Popularimeter>) {
                w.writeNullTerminatedLatin1String(f.email);
                w.writeUInt8(f.rating);
                // The counter has no length of its own; a reader works out its width from what is
                // left of the frame, so it must come last.
                writeCounter(w, f.playCount);
            } else if constexpr (std::is_same_v<T, Unknown>) {
                w.writeData(f.data);
            }
        },
        frame.payload);

    // Patch the size in place: the frame was appended in one pass without a temporary body buffer.
    const std::uint64_t size = static_cast<std::uint64_t>(w.count() - bodyStart);
    // Syncsafe sizes use only 7 bits of each byte: a body of 200 bytes is stored as 00 00 01 48 in
    // 2.4 and as 00 00 00 C8 in 2.3.
    BinaryWriter sizeBytes;
    if (version_ == ID3Version::v2_4)
        sizeBytes.writeSyncsafeUInt32(static_cast<std::uint32_t>(size));
    else
        sizeBytes.writeUInt32(static_cast<std::uint32_t>(size));
    w.overwrite(sizeAt, sizeBytes.data());
}

// Gives the bytes of one frame by itself, or an empty result for a frame that appendFrame leaves
// out.
Bytes ID3FrameBuilder::buildFrame(const ID3Frame& frame) const {
    BinaryWriter w;
    appendFrame(w, frame);
    return w.take();
}

} // namespace DurudEzovoz

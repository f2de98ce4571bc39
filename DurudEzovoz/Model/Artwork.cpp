/*
 * Recognises JPEG and PNG pictures by their first bytes and loads them from memory or from disk.
 * Both the sniffing constructor and contentsOf rely on detectArtworkFormat, so unknown data ends
 * in an ArtworkError there. The other functions map formats to names and MIME types, and compare
 * owner-tagged binary data by exact bytes and by textEqual on the owner.
 */
#include "DurudEzovoz/Model/Artwork.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "DurudEzovoz/Model/Text.h"

namespace DurudEzovoz {

std::string_view toString(ArtworkFormat format) {
    return format == ArtworkFormat::jpeg ? "jpeg" : "png";
}

// The match is exact, so "JPEG" and "jpg" give nothing.
std::optional<ArtworkFormat> artworkFormatFromString(std::string_view raw) {
    if (raw == "jpeg")
        return ArtworkFormat::jpeg;
    if (raw == "png")
        return ArtworkFormat::png;
    return std::nullopt;
}

std::string_view mimeType(ArtworkFormat format) {
    return format == ArtworkFormat::jpeg ? "image/jpeg" : "image/png";
}

const std::vector<ArtworkFormat>& allArtworkFormats() {
    static const std::vector<ArtworkFormat> all{ArtworkFormat::jpeg, ArtworkFormat::png};
    return all;
}

std::optional<ArtworkFormat> detectArtworkFormat(ByteView d) {
    // Four bytes are required even for JPEG, whose own test reads three, so a bare FF D8 FF is not
    // recognised.
    if (d.size() < 4)
        return std::nullopt;
    if (d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF)
        return ArtworkFormat::jpeg;
    if (d[0] == 0x89 && d[1] == 0x50 && d[2] == 0x4E && d[3] == 0x47)
        return ArtworkFormat::png;
    return std::nullopt;
}

ArtworkError::ArtworkError(Kind kind, std::string path, const std::string& message)
    : std::runtime_error(message), kind_(kind), path_(std::move(path)) {}

ArtworkError ArtworkError::fileNotFound(std::string path) {
    // The message is built first because the next line moves the path away.
    std::string message = "File not found at path: \"" + path + "\".";
    return ArtworkError(Kind::fileNotFound, std::move(path), message);
}

ArtworkError ArtworkError::unrecognizedFormat() {
    return ArtworkError(Kind::unrecognizedFormat, {},
                        "Unrecognized image format. Only JPEG and PNG are supported.");
}

Artwork::Artwork(Bytes data) : data_(std::move(data)) {
    auto format = detectArtworkFormat(data_);
    if (!format)
        throw ArtworkError::unrecognizedFormat();
    format_ = *format;
}

Artwork Artwork::contentsOf(const std::filesystem::path& path) {
    // Any failure to read, a directory included, reports the plain path.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw ArtworkError::fileNotFound(path.string());
    Bytes data;
    struct stat st {};
    // Opening a directory for reading can succeed, so the file type is checked as well before
    // st_size is used.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        data.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        // A read may return fewer bytes than asked for, so the loop continues from `got` and
        // retries an interrupted call. If the file shrinks after fstat, the resize below cuts off
        // the unfilled tail.
        while (got < data.size()) {
            ssize_t n = ::read(fd, data.data() + got, data.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        data.resize(got);
    }
    ::close(fd);
    if (!ok)
        throw ArtworkError::fileNotFound(path.string());
    auto format = detectArtworkFormat(data);
    if (!format)
        throw ArtworkError::unrecognizedFormat();
    // The format is known by now, so the constructor that takes it avoids a second sniff.
    return Artwork(std::move(data), *format);
}

bool PrivateData::operator==(const PrivateData& o) const {
    return data == o.data && textEqual(owner, o.owner);
}

bool UniqueFileIdentifier::operator==(const UniqueFileIdentifier& o) const {
    return identifier == o.identifier && textEqual(owner, o.owner);
}

} // namespace DurudEzovoz

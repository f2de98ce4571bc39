#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "DurudEzovoz/Model/Bytes.h"

namespace DurudEzovoz {

enum class ArtworkFormat { jpeg, png };

std::string_view toString(ArtworkFormat format); // "jpeg", "png"
std::optional<ArtworkFormat> artworkFormatFromString(std::string_view raw);
std::string_view mimeType(ArtworkFormat format); // "image/jpeg", "image/png"
const std::vector<ArtworkFormat>& allArtworkFormats();
// The one image sniffer every picture reader uses: JPEG by FF D8 FF, PNG by 89 'P' 'N' 'G'.
std::optional<ArtworkFormat> detectArtworkFormat(ByteView data);

class ArtworkError : public std::runtime_error {
public:
    enum class Kind { fileNotFound, unrecognizedFormat };
    static ArtworkError fileNotFound(std::string path);
    static ArtworkError unrecognizedFormat();

    Kind kind() const { return kind_; }
    const std::string& path() const { return path_; }
    bool operator==(const ArtworkError& o) const { return kind_ == o.kind_ && path_ == o.path_; }

private:
    ArtworkError(Kind kind, std::string path, const std::string& message);
    Kind kind_;
    std::string path_;
};

class Artwork {
public:
    // Sniffs the format; throws ArtworkError::unrecognizedFormat.
    explicit Artwork(Bytes data);
    // Trusts the declared format without looking at the bytes.
    Artwork(Bytes data, ArtworkFormat format) : data_(std::move(data)), format_(format) {}
    // Reads a whole image file; throws ArtworkError.
    static Artwork contentsOf(const std::filesystem::path& path);

    const Bytes& data() const { return data_; }
    ArtworkFormat format() const { return format_; }

    bool operator==(const Artwork&) const = default;

private:
    Bytes data_;
    ArtworkFormat format_;
};

struct PrivateData {
    std::string owner;
    Bytes data;
    bool operator==(const PrivateData& o) const;
};

struct UniqueFileIdentifier {
    std::string owner;
    Bytes identifier;
    bool operator==(const UniqueFileIdentifier& o) const;
};

} // namespace DurudEzovoz

/*
 * Takes a file's identity from the file system, converts it to and from JSON, and hashes it for
 * unordered containers. read settles the path text first, stats exactly that text, and passes the
 * raw timestamp through fileModificationDate, so rounding happens in one place. Equality is
 * memberwise over path, size and time, so the hash draws on the same fields and must give equal
 * values equal results.
 */
#include "KestruneCore/Models/FileFingerprint.h"

#include <sys/stat.h>

#include <system_error>

#include "KestruneCore/Models/ModelCodingImpl.h"

namespace KestruneCore {

KestruneSupport::Date fileModificationDate(std::int64_t seconds, std::int64_t nanoseconds) {
    // The database keeps milliseconds; anything finer would make a stored identity differ
    // from a fresh read of the same file and defeat the scan cache.
    std::int64_t wholeSeconds = seconds + nanoseconds / 1'000'000'000;
    std::int64_t nanos = nanoseconds % 1'000'000'000;
    // Division truncates toward zero, so a negative remainder borrows a second: 5 s and -1 ns
    // become 4 s and 999999999 ns, which gives 4999 ms.
    if (nanos < 0) {
        nanos += 1'000'000'000;
        wholeSeconds -= 1;
    }
    return KestruneSupport::Date::fromMilliseconds(wholeSeconds * 1000 + nanos / 1'000'000);
}

std::optional<FileFingerprint> FileFingerprint::read(const std::filesystem::path& path) {
    try {
        std::error_code ec;
        std::filesystem::path absolute = path.is_absolute() ? path : std::filesystem::absolute(path, ec);
        if (ec || absolute.empty())
            return std::nullopt;
        absolute = absolute.lexically_normal();
        // "/a/b/" names a folder; the identity of a file never ends in a separator.
        std::string text = absolute.string();
        // Trimming happens before lstat, which would otherwise resolve a link named with a
        // trailing slash. The length test keeps the root "/" whole.
        while (text.size() > 1 && text.back() == '/')
            text.pop_back();

        struct stat st {};
        if (::lstat(text.c_str(), &st) != 0)
            return std::nullopt;
        if (!S_ISREG(st.st_mode))
            return std::nullopt;
        return FileFingerprint{std::move(text), static_cast<std::int64_t>(st.st_size),
                               fileModificationDate(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
    } catch (...) {
        // Failed allocations and path conversions also end as nullopt, which keeps the promise not
        // to throw.
        return std::nullopt;
    }
}

template <class J> void to_json(J& j, const FileFingerprint& f) {
    j = J::object();
    j["absolutePath"] = f.absolutePath;
    j["size"] = f.size;
    j["mtime"] = f.mtime.timeIntervalSince1970;
}

template <class J> void from_json(const J& j, FileFingerprint& f) {
    coding::requireObject(j, "FileFingerprint");
    f.absolutePath = coding::required<std::string>(j, "absolutePath");
    f.size = coding::required<std::int64_t>(j, "size");
    // Seconds are taken as stored, without rounding to milliseconds again.
    f.mtime = KestruneSupport::Date{coding::required<double>(j, "mtime")};
}

KESTRUNE_INSTANTIATE_JSON(const FileFingerprint&)

} // namespace KestruneCore

std::size_t
std::hash<KestruneCore::FileFingerprint>::operator()(const KestruneCore::FileFingerprint& f) const noexcept {
    std::size_t h = std::hash<std::string>{}(f.absolutePath);
    auto combine = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    combine(std::hash<std::int64_t>{}(f.size));
    // +0.0 and -0.0 are equal and must hash alike.
    const double t = f.mtime.timeIntervalSince1970 == 0 ? 0.0 : f.mtime.timeIntervalSince1970;
    combine(std::hash<double>{}(t));
    return h;
}

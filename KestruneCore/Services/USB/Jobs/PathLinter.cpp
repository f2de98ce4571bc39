/*
 * Measures a file's path relative to the mount point and reports paths that are too long or too
 * deep, and turns a file count supplied by the caller into a finding about a folder. Both path
 * checks work on the result of relativePath, which tidies the two paths as text without touching
 * the file system. No state is kept between calls, and a value equal to its limit passes.
 */
#include "KestruneCore/Services/USB/Jobs/PathLinter.h"

#include <fmt/format.h>

namespace KestruneCore {

namespace {

// Whether the path has "." or ".." segments or doubled slashes to resolve (the scan's own
// paths have none, and normalising every one of 100,000 paths shows in the scan's time).
bool needsNormalising(const std::string& p) {
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] == '/' && i + 1 < p.size() && p[i + 1] == '/')
            return true;
        // Only a dot that starts a segment matters; the one in "track.mp3" is skipped here.
        if (p[i] != '.' || (i > 0 && p[i - 1] != '/'))
            continue;
        // Steps over one or two dots, and the segment is special only if it ends there. "/a/../b"
        // qualifies, while "/a/.hidden", "/a/..b" and "/a/..." do not.
        const std::size_t next = i + 1 < p.size() && p[i + 1] == '.' ? i + 2 : i + 1;
        if (next >= p.size() || p[next] == '/')
            return true;
    }
    return false;
}

std::string normalised(const std::filesystem::path& p) {
    return needsNormalising(p.native()) ? p.lexically_normal().string() : p.string();
}

} // namespace

std::string PathLinter::relativePath(const std::filesystem::path& fileURL,
                                     const std::filesystem::path& mountRoot) {
    std::string file = normalised(fileURL);
    std::string root = normalised(mountRoot);
    // lexically_normal keeps a trailing separator ("/media/x/"); the prefix test wants none.
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    if (file.rfind(root, 0) != 0)
        return file;
    // With root "/media/x", the file "/media/x/A/b.mp3" leaves "/A/b.mp3" and returns "A/b.mp3"; a
    // file equal to the root returns an empty string. Root "/" keeps its slash above and works the
    // same way.
    std::string rest = file.substr(root.size());
    const auto first = rest.find_first_not_of('/');
    return first == std::string::npos ? std::string() : rest.substr(first);
}

std::vector<std::string> PathLinter::pathComponents(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const auto end = slash == std::string::npos ? path.size() : slash;
        // Empty pieces from leading, doubled or trailing slashes are skipped, so "/a//b/" gives
        // "a" and "b".
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return parts;
}

std::vector<CompatibilityIssue> PathLinter::checkPath(const std::filesystem::path& fileURL,
                                                      const std::filesystem::path& mountRoot) const {
    std::vector<CompatibilityIssue> issues;
    const std::string relative = relativePath(fileURL, mountRoot);
    // size() counts bytes, not characters, so an accented letter stored as two UTF-8 bytes uses up
    // two of the 255.
    const auto bytes = static_cast<std::int64_t>(relative.size());
    if (bytes > maxPathBytes)
        issues.push_back({KestruneSupport::UUID::random(), fileURL,
                          IssueKinds::PathTooLong{bytes, maxPathBytes}, Severity::dealBreaker,
                          SuggestedFix::of(SuggestedFix::Case::manualOnly),
                          "Pioneer PRO DJ LINK fails on paths longer than 255 bytes."});
    // The last component is the file name and is not a folder: "A/B/t.mp3" has three components
    // and depth 2. An empty relative path gives -1, which passes.
    const auto depth = static_cast<std::int64_t>(pathComponents(relative).size()) - 1;
    if (depth > maxFolderDepth)
        issues.push_back({KestruneSupport::UUID::random(), fileURL,
                          IssueKinds::FolderDepthExceeded{depth, maxFolderDepth}, Severity::dealBreaker,
                          SuggestedFix::of(SuggestedFix::Case::manualOnly),
                          "Pioneer firmware browses at most 8 folder levels deep."});
    return issues;
}

std::optional<CompatibilityIssue> PathLinter::fanoutIssue(const std::filesystem::path& folder,
                                                          std::int64_t count) const {
    // The count is taken as given, and 10,000 is still accepted; 10,001 is the first to be
    // reported.
    if (count <= maxFilesPerFolder)
        return std::nullopt;
    return CompatibilityIssue{
        KestruneSupport::UUID::random(),
        folder,
        IssueKinds::FolderFanoutExceeded{folder, count, maxFilesPerFolder},
        Severity::dealBreaker,
        SuggestedFix::of(SuggestedFix::Case::manualOnly),
        fmt::format("Folder contains {} files \u2014 Pioneer firmware shows at most 10,000.", count)};
}

} // namespace KestruneCore

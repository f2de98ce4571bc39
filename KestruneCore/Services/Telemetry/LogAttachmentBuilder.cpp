#include "KestruneCore/Services/Telemetry/LogAttachmentBuilder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <unicode/brkiter.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "KestruneSupport/DataFolder.h"
#include "KestruneSupport/DebugLog.h"
#include "KestruneSupport/Unicode.h"

namespace fs = std::filesystem;

namespace KestruneCore::LogAttachmentBuilder {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

struct Rule {
    const char* pattern;
    const char* replacement;
    // Cheap test that a line cannot match, so most lines never reach the expression.
    bool (*mayMatch)(std::string_view);
};

bool hasUsers(std::string_view s) {
    return s.find("/Users/") != std::string_view::npos;
}
bool hasTildeSlash(std::string_view s) {
    return s.find("~/") != std::string_view::npos;
}
bool hasAt(std::string_view s) {
    return s.find('@') != std::string_view::npos;
}
bool hasDottedDigits(std::string_view s) {
    int dots = 0;
    for (std::size_t i = 1; i + 1 < s.size(); ++i)
        if (s[i] == '.' && std::isdigit(static_cast<unsigned char>(s[i - 1])) &&
            std::isdigit(static_cast<unsigned char>(s[i + 1])))
            ++dots;
    return dots >= 3;
}
bool hasLongHex(std::string_view s) {
    std::size_t run = 0;
    for (char c : s) {
        run = std::isxdigit(static_cast<unsigned char>(c)) ? run + 1 : 0;
        if (run >= 32)
            return true;
    }
    return false;
}
bool hasFileURL(std::string_view s) {
    return s.find("file:") != std::string_view::npos;
}
bool hasSlash(std::string_view s) {
    return s.find('/') != std::string_view::npos;
}

// The five masks of the attachment's promise, then every path the log keeps as a file URL (one
// whose name is not plain UTF-8; the URL holds no blank), then every remaining path: an absolute path or one
// below "~" runs through blanks until the next "key=" field, a "|", a mask, a quote or the line's
// end, since the debug log writes paths with spaces unquoted. A slash right after a word, a colon,
// another slash or a mask starts no path (fractions, units, the path part of an address).
constexpr Rule kRules[] = {
    {"/Users/[^/\\s\"']+/", "/Users/<redacted>/", hasUsers},
    {"~/[^/\\s\"']+/", "~/<redacted>/", hasTildeSlash},
    {"[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}", "<redacted-email>", hasAt},
    {"\\b(?:[0-9]{1,3}\\.){3}[0-9]{1,3}\\b", "<redacted-ip>", hasDottedDigits},
    {"\\b[0-9a-fA-F]{32,}\\b", "<redacted-hash>", hasLongHex},
    {"\\bfile:[^\\s\"'|]+", "<redacted-path>", hasFileURL},
    {"(?:~|(?<![\\w:/.~>\\-]))/[^\\s\"'|]+(?:[ \\t]+(?![\\w.\\-]*=|[|<])[^\\s\"'|]+)*", "<redacted-path>",
     hasSlash},
};

const std::vector<std::unique_ptr<icu::RegexPattern>>& compiledRules() {
    static const auto patterns = [] {
        std::vector<std::unique_ptr<icu::RegexPattern>> out;
        for (const Rule& r : kRules) {
            UErrorCode status = U_ZERO_ERROR;
            UParseError pe;
            out.emplace_back(
                icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(r.pattern), 0, pe, status));
            if (U_FAILURE(status))
                std::abort(); // the patterns are constant: a failure is a programming error
        }
        return out;
    }();
    return patterns;
}

void replaceAll(icu::UnicodeString& text, const icu::RegexPattern& pattern, const char* replacement) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(pattern.matcher(text, status));
    if (U_FAILURE(status))
        return;
    icu::UnicodeString literal = icu::UnicodeString::fromUTF8(replacement);
    // Replacement texts are literal; "$" and "\" carry no meaning in them.
    icu::UnicodeString quoted;
    for (int32_t i = 0; i < literal.length(); ++i) {
        if (literal[i] == u'$' || literal[i] == u'\\')
            quoted.append(u'\\');
        quoted.append(literal[i]);
    }
    icu::UnicodeString out = m->replaceAll(quoted, status);
    if (U_SUCCESS(status))
        text = out;
}

void replaceLiteral(std::string& text, std::string_view what, std::string_view with) {
    if (what.empty())
        return;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

bool isWordByte(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

void replaceWord(std::string& text, std::string_view word, std::string_view with) {
    if (word.empty())
        return;
    for (std::size_t at = text.find(word); at != std::string::npos;) {
        const bool startOK = at == 0 || !isWordByte(text[at - 1]);
        const std::size_t end = at + word.size();
        const bool endOK = end >= text.size() || !isWordByte(text[end]);
        if (startOK && endOK) {
            text.replace(at, word.size(), with);
            at = text.find(word, at + with.size());
        } else {
            at = text.find(word, at + 1);
        }
    }
}

bool isASCII(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// User-perceived characters; a carriage return before a line feed makes one with it.
std::size_t characterCount(std::string_view s) {
    if (isASCII(s)) {
        std::size_t n = s.size();
        for (std::size_t i = 1; i < s.size(); ++i)
            if (s[i] == '\n' && s[i - 1] == '\r')
                --n;
        return n;
    }
    return KestruneSupport::graphemeCount(s);
}

// The last `count` user-perceived characters of a text.
std::string lastCharacters(std::string_view s, std::size_t count) {
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status))
        return std::string(s);
    it->setText(u);
    int32_t pos = it->last();
    for (std::size_t i = 0; i < count && pos > 0; ++i)
        pos = it->previous();
    std::string out;
    u.tempSubString(std::max<int32_t>(pos, 0)).toUTF8String(out);
    return out;
}

// Reads lines from the end of a file: the newest first.
class TailReader {
public:
    explicit TailReader(int fd, off_t size) : fd_(fd), pos_(size) {}

    // The next line going backwards; false at the file's start or on a read error.
    bool previousLine(std::string& line, bool& failed) {
        if (done_)
            return false;
        for (;;) {
            // A line feed directly after a carriage return does not end a line.
            for (std::size_t i = buffer_.size(); i-- > 0;) {
                if (buffer_[i] != '\n')
                    continue;
                if (i == 0 && pos_ > 0)
                    break; // its predecessor is still unread
                if (i > 0 && buffer_[i - 1] == '\r')
                    continue;
                line.assign(buffer_, i + 1, std::string::npos);
                buffer_.resize(i);
                return true;
            }
            if (pos_ == 0) {
                line = std::move(buffer_);
                buffer_.clear();
                done_ = true;
                return true;
            }
            const off_t want = std::min<off_t>(pos_, static_cast<off_t>(kReadChunk));
            std::string chunk(static_cast<std::size_t>(want), '\0');
            const ssize_t n = ::pread(fd_, chunk.data(), chunk.size(), pos_ - want);
            if (n != want) {
                failed = true;
                return false;
            }
            pos_ -= want;
            buffer_.insert(0, chunk);
        }
    }

private:
    int fd_;
    off_t pos_;
    std::string buffer_;
    bool done_ = false;
};

} // namespace

Redaction Redaction::current() {
    return Redaction{KestruneSupport::homeDirectory().string(), ::KestruneSupport::loginName()};
}

std::string redact(std::string_view line, const Redaction& redaction) {
    const auto& patterns = compiledRules();
    std::string text(line);
    bool converted = false;
    icu::UnicodeString u;
    for (std::size_t i = 0; i < std::size(kRules); ++i) {
        // No mask writes what another one looks for, so the original line decides for all.
        if (!kRules[i].mayMatch(line))
            continue;
        if (!converted) {
            u = icu::UnicodeString::fromUTF8(
                icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
            converted = true;
        }
        replaceAll(u, *patterns[i], kRules[i].replacement);
    }
    if (converted) {
        text.clear();
        u.toUTF8String(text);
    }
    // Whatever the path mask left of the home folder and the login name (in messages, say).
    if (redaction.homeFolder.size() > 1)
        replaceLiteral(text, redaction.homeFolder, "<redacted-home>");
    replaceWord(text, redaction.loginName, "<redacted-user>");
    return text;
}

std::optional<fs::path> newestDebugLog(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        return std::nullopt;
    std::optional<fs::path> best;
    timespec bestTime{INT64_MIN, 0};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            return best;
        const std::string name = it->path().filename().string();
        if (name.starts_with('.') || !name.starts_with("debug-") || it->path().extension() != ".log")
            continue;
        struct stat st {};
        timespec t{INT64_MIN, 0};
        if (::stat(it->path().c_str(), &st) == 0)
            t = st.st_mtim;
        const bool later =
            t.tv_sec > bestTime.tv_sec || (t.tv_sec == bestTime.tv_sec && t.tv_nsec > bestTime.tv_nsec);
        if (!best || later) {
            best = it->path();
            bestTime = t;
        }
    }
    return best;
}

std::optional<LogAttachment> attachDebugLog(std::size_t maxLines, const fs::path& logsFolder,
                                            const Redaction& redaction) {
    const auto file = newestDebugLog(logsFolder);
    if (!file)
        return std::nullopt;
    const int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }

    // Newest line first. Reading stops at the line limit, or once the kept lines alone exceed
    // the size cap: the cap then cuts inside them and nothing older could survive it.
    std::vector<std::string> lines;
    std::vector<std::size_t> chars;
    std::size_t totalChars = 0, totalBytes = 0;
    {
        TailReader reader(fd, st.st_size);
        std::string raw;
        bool failed = false;
        while (lines.size() < maxLines) {
            if (!reader.previousLine(raw, failed))
                break;
            if (!KestruneSupport::isValidUTF8(raw)) {
                failed = true;
                break;
            }
            lines.push_back(redact(raw, redaction));
            chars.push_back(characterCount(lines.back()));
            totalChars += chars.back() + (lines.size() > 1 ? 1 : 0);
            totalBytes += lines.back().size() + (lines.size() > 1 ? 1 : 0);
            if (totalChars > kMaxCharacters)
                break;
        }
        ::close(fd);
        if (failed)
            return std::nullopt;
    }
    std::reverse(lines.begin(), lines.end());
    std::reverse(chars.begin(), chars.end());

    // Over the cap: keep the last 512000 characters, then drop everything up to and including
    // the first line feed they contain, so the text starts at a line. Counted from the end, line
    // j with its line feed covers the characters (A[j+1], A[j]]; the cut lies in the line j with
    // A[j+1] < cap <= A[j], and what is kept starts at line j+1.
    std::size_t first = 0;
    std::string lastLineCut;
    if (totalBytes > kMaxCharacters && !lines.empty()) {
        if (chars.back() >= kMaxCharacters) {
            lastLineCut = lastCharacters(lines.back(), kMaxCharacters);
            first = lines.size() - 1;
        } else if (lines.size() > 1) {
            first = 1; // the whole text fits: only its first line goes
            std::size_t after = chars.back();
            for (std::size_t j = lines.size() - 1; j-- > 0;) {
                const std::size_t fromLine = chars[j] + 1 + after;
                if (fromLine >= kMaxCharacters) {
                    first = j + 1;
                    break;
                }
                after = fromLine;
            }
        }
    }

    LogAttachment attachment{"debug.log", {}};
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i > first)
            attachment.content += '\n';
        attachment.content += (i + 1 == lines.size() && !lastLineCut.empty()) ? lastLineCut : lines[i];
    }
    return attachment;
}

std::optional<LogAttachment> attachDebugLog(std::size_t maxLines) {
    return attachDebugLog(maxLines, KestruneSupport::DebugLog::logsPath());
}

} // namespace KestruneCore::LogAttachmentBuilder

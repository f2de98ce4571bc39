/*
 * Reads chapters and audio packets back through the ffprobe and ffmpeg command-line tools, giving
 * tests a second opinion on what a file holds. Each reader runs one shell command with the path
 * quoted, and throws when the command fails. Chapter times pass from the tool's time base to
 * milliseconds in integer arithmetic.
 */
#include "tests/support/ChapterOracle.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "tests/support/TempDir.h"

namespace VelmoraTest {

namespace {

// value × num / den in whole milliseconds, halves away from zero, without floating point.
std::int64_t toMilliseconds(std::int64_t value, const std::string& timeBase) {
    auto slash = timeBase.find('/');
    if (slash == std::string::npos)
        throw std::runtime_error("odd time base " + timeBase);
    // 128 bits leave room for the product: a start above about 9.2e15 ticks would already overflow
    // 64 bits when multiplied by 1000.
    __int128 num = std::stoll(timeBase.substr(0, slash)), den = std::stoll(timeBase.substr(slash + 1));
    __int128 scaled = static_cast<__int128>(value) * num * 1000;
    __int128 q = scaled / den, r = scaled % den;
    // Division truncates toward zero, so the remainder decides: 3 ticks of 1/2000 give q = 1 and r
    // = 1000, and 2 * 1000 >= 2000 makes it 2 ms; -3 ticks give -2 ms.
    if (2 * (r < 0 ? -r : r) >= den)
        q += scaled < 0 ? -1 : 1;
    return static_cast<std::int64_t>(q);
}

} // namespace

std::vector<ProbedChapter> ffprobeChapters(const std::filesystem::path& file) {
    int status = 0;
    std::string out =
        captureCommand("ffprobe -v error -show_chapters -of json " + shellQuote(file.string()), &status);
    if (status != 0)
        throw std::runtime_error("ffprobe failed on " + file.string());
    std::vector<ProbedChapter> chapters;
    for (const auto& c : nlohmann::json::parse(out).value("chapters", nlohmann::json::array())) {
        ProbedChapter p;
        std::string tb = c.at("time_base").get<std::string>();
        p.startMs = toMilliseconds(c.at("start").get<std::int64_t>(), tb);
        p.endMs = toMilliseconds(c.at("end").get<std::int64_t>(), tb);
        if (c.contains("tags") && c["tags"].contains("title"))
            p.title = c["tags"]["title"].get<std::string>();
        chapters.push_back(std::move(p));
    }
    return chapters;
}

std::string audioPacketsMD5(const std::filesystem::path& file) {
    int status = 0;
    std::string out = captureCommand("ffmpeg -hide_banner -nostdin -loglevel error -i " +
                                         shellQuote(file.string()) + " -map 0:a:0 -c copy -f md5 -",
                                     &status);
    if (status != 0 || out.rfind("MD5=", 0) != 0)
        throw std::runtime_error("ffmpeg could not copy the audio of " + file.string());
    // The result keeps its "MD5=" prefix, so compare it with another result of this function
    // rather than with a bare hash.
    return out;
}

} // namespace VelmoraTest

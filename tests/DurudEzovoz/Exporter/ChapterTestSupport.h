/*
 * Builds chapter lists from short rows of plain values and hands back the ExportError that a call
 * raises, so a test can state its input and the expected error in one expression each. The
 * functions are inline because several test files include them.
 */
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "DurudEzovoz/Exporter/ExportError.h"
#include "DurudEzovoz/Model/AudioTimestamp.h"
#include "DurudEzovoz/Model/Chapter.h"

namespace ChapterTest {

struct Row {
    // Start and end are in seconds. The optional fields come last, so {0, "x"} is a complete row,
    // but a url without an end needs std::nullopt between them.
    double start;
    std::string title;
    std::optional<double> end = std::nullopt;
    std::optional<std::string> url = std::nullopt;
};

inline DurudEzovoz::ChapterList chapters(const std::vector<Row>& rows) {
    DurudEzovoz::ChapterList list;
    for (const auto& s : rows) {
        std::optional<DurudEzovoz::AudioTimestamp> end;
        if (s.end)
            end = DurudEzovoz::AudioTimestamp(*s.end);
        std::optional<DurudEzovoz::URL> url;
        if (s.url)
            url = DurudEzovoz::URL::parse(*s.url);
        list.append(DurudEzovoz::Chapter(DurudEzovoz::AudioTimestamp(s.start), s.title, end, url));
    }
    return list;
}

// The ExportError that `body` raises; fails the test when it raises nothing or something else.
inline DurudEzovoz::ExportError exportErrorOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const DurudEzovoz::ExportError& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "raised another error: " << e.what();
        // ADD_FAILURE records the failure and carries on, so the caller must still be given an
        // error to compare.
        return DurudEzovoz::ExportError::ioError("other error");
    }
    ADD_FAILURE() << "raised nothing";
    return DurudEzovoz::ExportError::ioError("nothing raised");
}

inline std::int64_t ms(const DurudEzovoz::AudioTimestamp& t) {
    return t.roundedMilliseconds();
}

} // namespace ChapterTest

/*
 * Builds and compares chapters, edits an ordered list of them and derives end times from the start
 * of the following chapter.
 */
#include "DurudEzovoz/Model/Chapter.h"

#include <algorithm>

#include "DurudEzovoz/Model/Text.h"

namespace DurudEzovoz {

Chapter::Chapter(AudioTimestamp start, std::string title, std::optional<AudioTimestamp> end,
                 std::optional<URL> url, std::optional<Artwork> artwork)
    : id_(KestruneSupport::UUID::random()), start_(start), end_(end), title_(std::move(title)),
      url_(std::move(url)), artwork_(std::move(artwork)) {}

bool Chapter::operator==(const Chapter& o) const {
    return id_ == o.id_ && start_ == o.start_ && end_ == o.end_ && textEqual(title_, o.title_) &&
           url_ == o.url_ && artwork_ == o.artwork_;
}

void ChapterList::insert(Chapter chapter, std::size_t at) {
    // A position past the end becomes an append: with 3 chapters, 10 turns into 3.
    at = std::min(at, chapters_.size());
    chapters_.insert(chapters_.begin() + static_cast<std::ptrdiff_t>(at), std::move(chapter));
}

Chapter ChapterList::remove(std::size_t at) {
    // at() throws std::out_of_range before anything is erased. The copy is taken first because
    // erase destroys the element.
    Chapter c = chapters_.at(at);
    chapters_.erase(chapters_.begin() + static_cast<std::ptrdiff_t>(at));
    return c;
}

void ChapterList::sort() {
    std::stable_sort(chapters_.begin(), chapters_.end(),
                     [](const Chapter& a, const Chapter& b) { return a.start() < b.start(); });
}

void ChapterList::clearEndTimes() {
    for (auto& c : chapters_)
        c.setEnd(std::nullopt);
}

ChapterList ChapterList::withCalculatedEndTimes(AudioTimestamp audioDuration) const {
    ChapterList copy = *this;
    // Each end is the next start, so the order must be right first. Starts 0, 10 and 25 with a
    // duration of 40 give ends 10, 25 and 40. Ends set earlier are overwritten, and two equal
    // starts leave the first chapter with zero length.
    copy.sort();
    for (std::size_t i = 0; i < copy.chapters_.size(); ++i)
        copy.chapters_[i].setEnd(i + 1 < copy.chapters_.size() ? copy.chapters_[i + 1].start()
                                                               : audioDuration);
    return copy;
}

} // namespace DurudEzovoz

/*
 * Models chapters and the list that holds them. A chapter carries a random identity along with its
 * content, and copying it keeps that identity, so equality means "the same chapter, unchanged" and
 * not "looks alike". The list owns its chapters by value and hands them out read-only; changes go
 * through its own methods, either in place or, for calculated end times, on a copy that is
 * returned.
 */
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "DurudEzovoz/Model/Artwork.h"
#include "DurudEzovoz/Model/AudioTimestamp.h"
#include "DurudEzovoz/Model/URL.h"
#include "KestruneSupport/UUID.h"

namespace DurudEzovoz {

// One chapter. Every construction draws a fresh identity, so chapters read from a file never
// equal the chapters that were written; only `end` may change afterwards.
class Chapter {
public:
    Chapter(AudioTimestamp start, std::string title, std::optional<AudioTimestamp> end = std::nullopt,
            std::optional<URL> url = std::nullopt, std::optional<Artwork> artwork = std::nullopt);

    const KestruneSupport::UUID& id() const { return id_; }
    AudioTimestamp start() const { return start_; }
    const std::optional<AudioTimestamp>& end() const { return end_; }
    // Takes any value, including an end before the start; nullopt marks the end as unknown.
    void setEnd(std::optional<AudioTimestamp> end) { end_ = end; }
    const std::string& title() const { return title_; }
    const std::optional<URL>& url() const { return url_; }
    const std::optional<Artwork>& artwork() const { return artwork_; }

    // Compares the identity as well as the content, so a copy equals its source until one of them
    // gets another end.
    bool operator==(const Chapter& o) const;

private:
    KestruneSupport::UUID id_;
    AudioTimestamp start_;
    std::optional<AudioTimestamp> end_;
    std::string title_;
    std::optional<URL> url_;
    std::optional<Artwork> artwork_;
};

// Chapters in the order they were put in; only sort() and withCalculatedEndTimes reorder.
class ChapterList {
public:
    using const_iterator = std::vector<Chapter>::const_iterator;

    ChapterList() = default;
    explicit ChapterList(std::vector<Chapter> chapters) : chapters_(std::move(chapters)) {}

    // The reference follows later edits, but iterators and element references taken from it can be
    // invalidated by append, insert, remove or assignment.
    const std::vector<Chapter>& chapters() const { return chapters_; }
    std::size_t count() const { return chapters_.size(); }
    std::size_t size() const { return chapters_.size(); }
    bool isEmpty() const { return chapters_.empty(); }
    bool empty() const { return chapters_.empty(); }
    // Bounds-checked, unlike the vector's own operator[]: a bad index throws std::out_of_range.
    const Chapter& operator[](std::size_t i) const { return chapters_.at(i); }
    const_iterator begin() const { return chapters_.begin(); }
    const_iterator end() const { return chapters_.end(); }

    void append(Chapter chapter) { chapters_.push_back(std::move(chapter)); }
    void insert(Chapter chapter, std::size_t at);
    Chapter remove(std::size_t at);
    void sort(); // stable, by start
    void clearEndTimes();
    ChapterList withCalculatedEndTimes(AudioTimestamp audioDuration) const;

    // Compares element by element in order, identities included, so two lists built separately
    // from the same titles and times differ unless both are empty.
    bool operator==(const ChapterList&) const = default;

private:
    std::vector<Chapter> chapters_;
};

} // namespace DurudEzovoz

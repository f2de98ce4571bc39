#pragma once

#include <cstdint>
#include <optional>

#include <QPushButton>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>

#include "App/Tagging/TagWritingEnvironment.h"
#include "KestruneCore/Models/Track.h"
#include "KestruneCore/Services/Tagging/TagDiff.h"
#include "KestruneCore/Services/Tagging/TagWriteModel.h"

// The inspector's tag panel: the tags in the selected track's file ("FILE TAGS"), the changes a
// write of the analysed values would make under the recommended preset ("PROPOSED CHANGES"), and
// "Write Tags", which writes them and reads the file again. A value the file already holds is no
// change to propose. It reads the file again too when an undo or a bulk write changes it behind
// the panel, and says plainly when the file's format is one whose tags are not written. Reads
// and writes run off the GUI thread; each result carries the track it was made for and is dropped when
// another track is shown by then. Write stays disabled until the current track's own read has landed.
class TagsInspectorPanel : public QWidget {
    Q_OBJECT
public:
    // What the panel works through: the program's tag-writing environment, or a test's service.
    struct Services {
        const KestruneCore::TagWritingService* service = nullptr; // null: tag writing is off
        TagWritingEnvironment::State state = TagWritingEnvironment::State::disabled;
        QString message; // why undo or tag writing is unavailable; empty when all is normal
        static Services of(TagWritingEnvironment& environment);
    };

    struct WriteResult {
        bool success = false;
        int changedFields = 0;
        QString failureMessage;                 // the whole text, prefix included
        std::optional<QString> undoUnavailable; // a successful write that was not recorded
        // "Wrote 7 fields" or the failure message.
        QString text() const;
        bool operator==(const WriteResult&) const = default;
    };

    explicit TagsInspectorPanel(Services services, QWidget* parent = nullptr);
    // Reads the file when the track's id differs from the one shown; the rows on screen stay until
    // the new read lands.
    void setTrack(const KestruneCore::Track& track);
    // No track is shown: nothing read before is kept, and the next track, even the same one again,
    // is read afresh (its file may have changed meanwhile).
    void forgetTrack();
    // Writes the proposed values of the current track; does nothing unless canWrite().
    void performWrite();

    const std::optional<KestruneCore::ReadTags>& readTags() const { return readTags_; }
    const std::optional<KestruneCore::TagDiff>& diff() const { return diff_; }
    const std::optional<QString>& loadError() const { return loadError_; }
    const std::optional<WriteResult>& lastWriteResult() const { return lastWriteResult_; }
    bool isWriting() const { return isWriting_; }
    // The track whose read the rows show (they may still be the previous track's).
    const std::optional<KestruneSupport::UUID>& shownTrackID() const { return shownTrackID_; }
    bool canWrite() const;
    // Null while no button is shown.
    QPushButton* writeButton() const { return writeButton_; }

    // Tag and change values as the rows show them.
    static QString bpmText(double bpm);       // "128.0"
    static QString decibelText(double value); // "-8.46"
    static QString flagText(bool flag);       // "yes" / "no"

signals:
    // A read or write result of the current track was applied (tests and observers wait on these).
    void tagsLoaded();
    void writeFinished();

private:
    struct ReadOutcome;
    void loadTags();
    void apply(const ReadOutcome& outcome);
    void rebuild();
    void addTagRows(QVBoxLayout* layout);
    void addChangeRows(QVBoxLayout* layout);
    void addWriteRow(QVBoxLayout* layout);
    void addResultBanner(QVBoxLayout* layout);

    Services services_;
    std::optional<KestruneCore::Track> track_;
    std::optional<KestruneSupport::UUID> shownTrackID_;
    std::optional<KestruneCore::ReadTags> readTags_;
    std::optional<KestruneCore::TagDiff> diff_;
    std::optional<QString> loadError_;
    bool isWriting_ = false;
    std::optional<WriteResult> lastWriteResult_;
    std::optional<KestruneSupport::UUID> lastWriteTrackID_;
    // Only the newest read applies; an older one landing late is dropped.
    std::uint64_t latestRead_ = 0;
    // The read under way is the one after a successful write.
    bool reloadAfterWrite_ = false;
    QVBoxLayout* content_;
    QPushButton* writeButton_ = nullptr;
};

#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QWidget>

#include "KestruneCore/Models/ConversionJob.h"

class ConverterViewModel;
class QLabel;
class QPushButton;
class QStackedWidget;
class QTreeView;

// The Converter tab: the queue's counts, the output-folder button, Clear and Convert, and one
// row per job with its state, source and output names, failure text and what it does.
class ConverterTab : public QWidget {
    Q_OBJECT
public:
    // The folder picker: a folder, or nothing when the user cancels.
    using PickFolder = std::function<std::optional<std::string>()>;

    explicit ConverterTab(ConverterViewModel& converter, PickFolder pickFolder = {},
                          QWidget* parent = nullptr);

    // "Remux → .m4a", "Convert → .m4a / AAC 320 kbps / (lossy)", "Convert → .flac / 44.1 kHz / …"
    static QString kindLabel(const KestruneCore::ConversionKind& kind);
    // The folder's name, or "Choose output folder…".
    QString outputFolderLabel() const;

    QPushButton& folderButton() { return *folderButton_; }
    QPushButton& clearButton() { return *clearButton_; }
    QPushButton& convertButton() { return *convertButton_; }
    QTreeView& list() { return *list_; }
    QLabel& countLabel() { return *count_; }
    QLabel& failedLabel() { return *failed_; }
    QLabel& completedLabel() { return *completed_; }
    QLabel& notConvertibleLabel() { return *notConvertible_; }
    // Why Convert cannot be pressed (no output folder, nothing left to convert); hidden otherwise.
    QLabel& convertHintLabel() { return *convertHint_; }
    bool showsEmptyState() const;

private:
    QWidget* buildSidebar();
    QWidget* buildHeader();
    void chooseFolder();
    void update();

    ConverterViewModel& converter_;
    PickFolder pickFolder_;
    QLabel* count_;
    QLabel* failed_;
    QLabel* completed_;
    QPushButton* folderButton_;
    QPushButton* clearButton_;
    QPushButton* convertButton_;
    QLabel* convertHint_;
    QLabel* notConvertible_;
    QStackedWidget* content_;
    QTreeView* list_;
};

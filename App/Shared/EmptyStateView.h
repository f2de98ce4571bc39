#pragma once

#include <QLabel>
#include <QWidget>

// The placeholder shown in place of content that does not exist yet.
class EmptyStateView : public QWidget {
    Q_OBJECT
public:
    EmptyStateView(const char* icon, const QString& title, const QString& subtitle, QWidget* action = nullptr,
                   QWidget* parent = nullptr);
    QString title() const { return title_->text(); }
    // The texts wrap to the width given: a narrow column never pushes the view wider.
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void fitTexts(int width);

    QLabel* title_;
    QLabel* subtitle_;
};

#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QDialog>

#include "KestruneCore/Services/USB/Client/FormatHelperClient.h"

class QLabel;
class QLayout;
class QPushButton;
class QStackedWidget;

// Enables the format helper once: only administrators may format drives, so the helper is a
// system service installed with Velmora, and systemd enables it after an administrator has
// authenticated. The sheet reads the helper's status when it is shown and when the user acts,
// never on a timer; once the helper is enabled it closes and then runs `onApproved`.
class HelperApprovalSheet : public QDialog {
    Q_OBJECT
public:
    // unavailable: the helper cannot run on this system (no systemd, not installed); its cause
    // is shown and nothing is offered that could not work.
    enum class View { callToAction, instructions, rejection, unavailable };

    HelperApprovalSheet(std::shared_ptr<KestruneCore::FormatHelperClient> client,
                        std::function<void()> onApproved = {}, QWidget* parent = nullptr);

    // The line an administrator runs to enable the helper by hand.
    static std::string enableCommand();

    View view() const;
    bool didCallRegister() const { return didCallRegister_; }
    const std::optional<std::string>& rejectionError() const { return rejectionError_; }
    const std::optional<std::string>& unavailableCause() const { return unavailableCause_; }
    bool checkInProgress() const { return checkInProgress_; }
    // Whether a status call is on its way (the buttons wait for it).
    bool isBusy() const { return busy_; }

signals:
    // A status call has come back and the sheet shows its consequence.
    void statusHandled();

protected:
    void showEvent(QShowEvent* event) override;

private:
    using Status = KestruneCore::FormatHelperClient::HelperStatus;
    QLayout* buildHeader();
    QLayout* buildExplanation();
    QStackedWidget* buildStates();
    static QWidget* callToActionPage();
    static QWidget* instructionsPage();
    QLayout* buildFooter();
    void connectButtons();
    void refreshStatus();
    void registerHelper();
    void checkAndProceed();
    void closeOnApproval();
    void call(std::function<Status()> work, std::function<void(const Status&)> done);
    void refresh();
    // Takes a status's word that the helper cannot run here, or that it now can.
    void noteAvailability(const Status& status);

    std::shared_ptr<KestruneCore::FormatHelperClient> client_;
    std::function<void()> onApproved_;
    Status status_ = Status::notRegistered();
    bool didCallRegister_ = false;
    std::optional<std::string> rejectionError_;
    std::optional<std::string> unavailableCause_;
    bool checkInProgress_ = false;
    bool busy_ = false;
    bool refreshedOnShow_ = false;

    QStackedWidget* state_;
    QLabel* rejectionText_;
    QLabel* unavailableText_;
    QPushButton* tryAgain_;
    QPushButton* checkAgain_;
    QPushButton* copyCommand_;
    QPushButton* continue_;
    QPushButton* enable_;
};

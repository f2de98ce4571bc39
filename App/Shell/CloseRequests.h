#pragma once

#include <QAbstractNativeEventFilter>
#include <QPointer>
#include <QWidget>

#include <cstdint>

// The window manager's close button on a window that a sheet covers. Qt drops the close request of a
// window that a modal window blocks, so while a sheet is up the button would do nothing at all; on
// X11 this filter takes the request (WM_DELETE_WINDOW) first and closes the window as asked. Other
// window systems are left to Qt.
class CloseRequests : public QAbstractNativeEventFilter {
public:
    // Watches `window` until it or the filter goes.
    explicit CloseRequests(QWidget& window);
    ~CloseRequests() override;
    CloseRequests(const CloseRequests&) = delete;
    CloseRequests& operator=(const CloseRequests&) = delete;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    QPointer<QWidget> window_;
    std::uint32_t protocols_ = 0;
    std::uint32_t deleteWindow_ = 0;
    bool installed_ = false;
};

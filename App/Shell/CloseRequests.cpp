/*
 * Catches the window manager's close message for one window while a modal widget is up. The
 * constructor looks up the two X11 atoms the message is known by and installs the filter only if
 * it has both. A matching message is then swallowed and answered with a queued close() of the
 * window.
 */
#include "App/Shell/CloseRequests.h"

#include <QApplication>
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <cstdlib>
#include <cstring>

#include <xcb/xcb.h>

namespace {

xcb_atom_t internAtom(xcb_connection_t* connection, const char* name) {
    // The 0 lets the server create an atom that does not exist yet. The reply is allocated by xcb
    // and belongs to the caller, hence the free() below.
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr);
    if (!reply)
        return XCB_ATOM_NONE;
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
}

} // namespace

CloseRequests::CloseRequests(QWidget& window) : window_(&window) {
    auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection())
        return;
    protocols_ = internAtom(x11->connection(), "WM_PROTOCOLS");
    deleteWindow_ = internAtom(x11->connection(), "WM_DELETE_WINDOW");
    if (protocols_ == XCB_ATOM_NONE || deleteWindow_ == XCB_ATOM_NONE)
        return;
    qApp->installNativeEventFilter(this);
    installed_ = true;
}

CloseRequests::~CloseRequests() {
    if (installed_ && qApp)
        qApp->removeNativeEventFilter(this);
}

bool CloseRequests::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t" || !window_)
        return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The top bit marks an event sent by another client: 0xa1 & 0x7f gives 0x21, which is 33,
    // XCB_CLIENT_MESSAGE.
    if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE)
        return false;
    const auto* request = static_cast<const xcb_client_message_event_t*>(message);
    if (request->format != 32 || request->type != protocols_ || request->data.data32[0] != deleteWindow_ ||
        request->window != window_->internalWinId())
        return false;
    // Without a sheet, Qt delivers the close itself.
    if (!QApplication::activeModalWidget())
        return false;
    // Queued, so that the window closes from the event loop and not inside the filter.
    QMetaObject::invokeMethod(
        window_,
        [window = window_] {
            if (window)
                window->close();
        },
        Qt::QueuedConnection);
    return true;
}

/*
 * Starts Xvfb as a child process, learns from a pipe which display number it picked, and stops it
 * on destruction. The display name is filled in once that number has arrived, and its presence is
 * what marks the object as usable, so check that before asking about windows. Waiting for a window
 * and requesting its close each open their own short-lived xcb connection and share one title
 * search over the root window's children.
 */
#include "tests/support/VirtualDisplay.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xcb/xcb.h>

namespace VelmoraTest {

namespace {

// The 0 asks the server to create the atom if it does not exist yet, so XCB_ATOM_NONE here means
// the request itself failed. xcb replies are allocated with malloc and belong to the caller, hence
// the free.
xcb_atom_t internAtom(xcb_connection_t* connection, const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr);
    if (!reply)
        return XCB_ATOM_NONE;
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
}

// The mapped children of the root window with this title.
std::vector<xcb_window_t> windowsTitled(xcb_connection_t* connection, const std::string& title) {
    std::vector<xcb_window_t> out;
    // Looks at the first screen and at direct children alone. That finds top-level windows because
    // no window manager is there to reparent them into frames.
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    xcb_query_tree_reply_t* tree =
        xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr);
    if (!tree)
        return out;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
        xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
            connection, xcb_get_window_attributes(connection, children[i]), nullptr);
        // Viewable means the window and its ancestors are mapped. The reply may be null if the
        // window vanished after the tree was read; free accepts that.
        const bool mapped = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        if (!mapped)
            continue;
        // The length counts 32-bit units, so up to 4096 bytes of title are fetched, whatever its
        // text type. The value has no terminating zero, so the comparison uses its reported length
        // and must match exactly.
        xcb_get_property_reply_t* name = xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, children[i], XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 0, 1024),
            nullptr);
        if (name && std::string(static_cast<const char*>(xcb_get_property_value(name)),
                                static_cast<std::size_t>(xcb_get_property_value_length(name))) == title)
            out.push_back(children[i]);
        std::free(name);
    }
    std::free(tree);
    return out;
}

} // namespace

VirtualDisplay::VirtualDisplay(const std::string& screen) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        whyNot_ = "no pipe";
        return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 3); // -displayfd 3: the server writes its display number there when ready
        const int devNull = ::open("/dev/null", O_RDWR);
        ::dup2(devNull, 1);
        ::dup2(devNull, 2);
        ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(), "-nolisten", "tcp",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        whyNot_ = "cannot start Xvfb";
        return;
    }
    // Stored before the wait below, so the destructor also stops a server that never reports a
    // number.
    server_ = pid;
    std::string number;
    pollfd ready{fds[0], POLLIN, 0};
    char c = 0;
    // Ten seconds is the limit for each byte, not for the whole wait. If Xvfb cannot be executed,
    // the child exits, its write end closes and read returns 0, so the loop ends at once with no
    // number. A server writing "99" and a newline gives ":99".
    while (::poll(&ready, 1, 10000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    ::close(fds[0]);
    if (number.empty()) {
        whyNot_ = "Xvfb did not start";
        return;
    }
    name_ = ":" + number;
}

VirtualDisplay::~VirtualDisplay() {
    // The guard matters: kill with pid -1 would signal every process this user may signal. Waiting
    // afterwards reaps the server, so no zombie remains.
    if (server_ > 0) {
        ::kill(server_, SIGTERM);
        ::waitpid(server_, nullptr, 0);
    }
}

bool VirtualDisplay::awaitWindow(const std::string& title, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    xcb_connection_t* connection = xcb_connect(name_.c_str(), nullptr);
    bool found = false;
    // The search comes before the deadline test, so even a zero limit gets one look. A connection
    // error ends the loop with false.
    while (!xcb_connection_has_error(connection) && !(found = !windowsTitled(connection, title).empty()) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    xcb_disconnect(connection);
    return found;
}

bool VirtualDisplay::requestClose(const std::string& title) const {
    xcb_connection_t* connection = xcb_connect(name_.c_str(), nullptr);
    // xcb_connect returns an object even on failure, so the error has to be queried and the object
    // still released.
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return false;
    }
    const auto windows = windowsTitled(connection, title);
    for (xcb_window_t window : windows) {
        xcb_client_message_event_t request{};
        request.response_type = XCB_CLIENT_MESSAGE;
        request.format = 32;
        request.window = window;
        // The message type names the protocol family and the first data word the request within
        // it; a client needs both to recognise a close request.
        request.type = internAtom(connection, "WM_PROTOCOLS");
        request.data.data32[0] = internAtom(connection, "WM_DELETE_WINDOW");
        request.data.data32[1] = XCB_CURRENT_TIME;
        // With an empty event mask, the server delivers the event to the client that created the
        // window.
        xcb_send_event(connection, 0, window, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&request));
    }
    // A round trip before leaving: the server has then handled the requests sent on this connection.
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    xcb_disconnect(connection);
    // True means a matching window was found and asked, not that it has closed; the client decides
    // when to act.
    return !windows.empty();
}

} // namespace VelmoraTest

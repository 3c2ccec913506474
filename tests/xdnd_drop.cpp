// Drops a file on a window of the X display the way a file manager does
// (the XDND protocol), then, a while later, asks the window to close the way
// a window manager does (WM_DELETE_WINDOW). scripts/drop-close.sh runs it
// against the real window under Xvfb.
//   tarvex-xdnd-drop TITLE FILE CLOSE_AFTER_MS
// TITLE: the window's title at the start; the drop goes to its middle.
// Exit status 0 once the drop is done and the close sent; 1 on a fault.
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using tClock = std::chrono::steady_clock;
// How long the window may take to appear and to take the drop on a busy
// machine before this gives up.
constexpr auto kPatience = std::chrono::seconds(240);

xcb_connection_t* connection = nullptr;
xcb_screen_t* screen = nullptr;

xcb_atom_t Atom(const char* name) {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

std::string Property(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
    xcb_get_property_reply_t* reply =
        xcb_get_property_reply(connection, xcb_get_property(connection, 0, window, property, type, 0, 1024), nullptr);
    std::string value;
    if (reply && reply->type != XCB_ATOM_NONE)
        value.assign(static_cast<const char*>(xcb_get_property_value(reply)), static_cast<size_t>(xcb_get_property_value_length(reply)));
    std::free(reply);
    return value;
}

// The top-level window with this title that takes drops, or 0.
xcb_window_t FindWindow(const std::string& title, xcb_atom_t netName, xcb_atom_t utf8, xcb_atom_t aware) {
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, screen->root), nullptr);
    if (!tree) return 0;
    xcb_window_t found = 0;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
        const xcb_window_t w = children[i];
        const std::string name = Property(w, netName, utf8);
        if ((name == title || Property(w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING) == title) &&
            !Property(w, aware, XCB_ATOM_ATOM).empty())
            found = w;
    }
    std::free(tree);
    return found;
}

void Send(xcb_window_t to, xcb_atom_t type, const std::vector<uint32_t>& data) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = to;
    event.type = type;
    for (size_t i = 0; i < data.size() && i < 5; ++i) event.data.data32[i] = data[i];
    xcb_send_event(connection, 0, to, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(connection);
}

int Fail(const char* what) {
    std::fprintf(stderr, "tarvex-xdnd-drop: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return Fail("usage: tarvex-xdnd-drop TITLE FILE CLOSE_AFTER_MS");
    const std::string title = argv[1];
    const std::string uri = std::string("file://") + argv[2] + "\r\n";
    const int closeAfter = std::atoi(argv[3]);
    connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) return Fail("cannot connect to the X display");
    screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const xcb_atom_t aware = Atom("XdndAware"), enter = Atom("XdndEnter"), position = Atom("XdndPosition"),
                     status = Atom("XdndStatus"), drop = Atom("XdndDrop"), finished = Atom("XdndFinished"),
                     selection = Atom("XdndSelection"), copy = Atom("XdndActionCopy"), uriList = Atom("text/uri-list"),
                     netName = Atom("_NET_WM_NAME"), utf8 = Atom("UTF8_STRING"), protocols = Atom("WM_PROTOCOLS"),
                     deleteWindow = Atom("WM_DELETE_WINDOW");

    xcb_window_t target = 0;
    for (const auto until = tClock::now() + kPatience; !target && tClock::now() < until;) {
        target = FindWindow(title, netName, utf8, aware);
        if (!target) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!target) return Fail("no window of that title takes drops");
    xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(connection, xcb_get_geometry(connection, target), nullptr);
    if (!geometry) return Fail("the window has no geometry");
    const uint32_t x = static_cast<uint32_t>(geometry->x + geometry->width / 2);
    const uint32_t y = static_cast<uint32_t>(geometry->y + geometry->height / 2);
    std::free(geometry);

    // The drag's source: a window of our own that owns the selection.
    const xcb_window_t source = xcb_generate_id(connection);
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, source, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    xcb_set_selection_owner(connection, source, selection, XCB_CURRENT_TIME);
    Send(target, enter, {source, 5u << 24, uriList, 0, 0});
    Send(target, position, {source, 0, (x << 16) | y, XCB_CURRENT_TIME, copy});

    bool accepted = false, dropped = false, done = false;
    for (const auto until = tClock::now() + kPatience; !done && tClock::now() < until;) {
        xcb_generic_event_t* event = xcb_poll_for_event(connection);
        if (!event) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        const uint8_t kind = event->response_type & 0x7f;
        if (kind == XCB_CLIENT_MESSAGE) {
            const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
            if (message->type == status && !dropped) {
                accepted = message->data.data32[1] & 1;
                if (!accepted) {
                    std::free(event);
                    return Fail("the window refuses the drop");
                }
                Send(target, drop, {source, 0, XCB_CURRENT_TIME, 0, 0});
                dropped = true;
            } else if (message->type == finished) {
                done = true;
            }
        } else if (kind == XCB_SELECTION_REQUEST) {
            // The window asks for what is dropped: the file's URI.
            const auto* request = reinterpret_cast<xcb_selection_request_event_t*>(event);
            xcb_atom_t property = request->property ? request->property : request->target;
            if (request->target == uriList)
                xcb_change_property(connection, XCB_PROP_MODE_REPLACE, request->requestor, property, uriList, 8,
                                    static_cast<uint32_t>(uri.size()), uri.data());
            else
                property = XCB_ATOM_NONE;
            xcb_selection_notify_event_t notify{};
            notify.response_type = XCB_SELECTION_NOTIFY;
            notify.time = request->time;
            notify.requestor = request->requestor;
            notify.selection = request->selection;
            notify.target = request->target;
            notify.property = property;
            xcb_send_event(connection, 0, request->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
            xcb_flush(connection);
        }
        std::free(event);
    }
    if (!done) return Fail("the drop did not finish");
    std::printf("dropped %s\n", argv[2]);
    std::fflush(stdout);

    std::this_thread::sleep_for(std::chrono::milliseconds(closeAfter));
    Send(target, protocols, {deleteWindow, XCB_CURRENT_TIME, 0, 0, 0});
    std::printf("asked the window to close\n");
    // A round trip: the server has taken the message before the connection
    // closes (a close with events unread can make it drop what it had not read).
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    xcb_disconnect(connection);
    return 0;
}

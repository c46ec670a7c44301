/*
 * Finds the on-screen rectangles of another process's top-level windows, over the XCB connection
 * Qt already holds. The top-level windows come from the window manager's _NET_CLIENT_LIST, else
 * from the root window's children. Each window whose _NET_WM_PID equals the process id and that is
 * viewable gives its geometry, moved into root coordinates. Every request is sent and its reply
 * awaited at once, and TReply frees each reply.
 */
#include "crashreport/qt/vyxX11Windows.h"

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace vyx {

namespace {

struct TFree
{
    // XCB allocates replies with malloc and the caller must free them, so replies are held in a
    // unique_ptr that calls free.
    void operator()(void *P) const { std::free(P); }
};
template <typename T> using TReply = std::unique_ptr<T, TFree>;

xcb_atom_t Atom(xcb_connection_t *C, const char *Name)
{
    TReply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(C, xcb_intern_atom(C, 1, uint16_t(std::strlen(Name)), Name), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// The 32-bit items of a window's property; empty when it has none.
std::vector<uint32_t> Cardinals(xcb_connection_t *C, xcb_window_t Window, xcb_atom_t Property, xcb_atom_t Type)
{
    if (Property == XCB_ATOM_NONE)
        return {};
    TReply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(C, xcb_get_property(C, 0, Window, Property, Type, 0, 4096), nullptr));
    if (!reply || reply->format != 32)
        return {};
    const auto *items = static_cast<const uint32_t *>(xcb_get_property_value(reply.get()));
    // The value length is in bytes, so dividing by 4 gives the number of 32-bit items.
    return std::vector<uint32_t>(items, items + xcb_get_property_value_length(reply.get()) / 4);
}

std::vector<xcb_window_t> TopLevelWindows(xcb_connection_t *C, xcb_window_t Root)
{
    std::vector<uint32_t> clients = Cardinals(C, Root, Atom(C, "_NET_CLIENT_LIST"), XCB_ATOM_WINDOW);
    if (!clients.empty())
        return {clients.begin(), clients.end()};
    TReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(C, xcb_query_tree(C, Root), nullptr));
    if (!tree)
        return {};
    const xcb_window_t *children = xcb_query_tree_children(tree.get());
    return std::vector<xcb_window_t>(children, children + xcb_query_tree_children_length(tree.get()));
}

bool Viewable(xcb_connection_t *C, xcb_window_t Window)
{
    TReply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(C, xcb_get_window_attributes(C, Window), nullptr));
    // A window is viewable only when it and all its ancestors are mapped.
    return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
}

QRect DesktopRect(xcb_connection_t *C, xcb_window_t Root, xcb_window_t Window)
{
    TReply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(C, xcb_get_geometry(C, Window), nullptr));
    // The geometry's x and y are relative to the parent window, so the window's origin is
    // translated to the root to get desktop coordinates.
    TReply<xcb_translate_coordinates_reply_t> origin(
        xcb_translate_coordinates_reply(C, xcb_translate_coordinates(C, Window, Root, 0, 0), nullptr));
    if (!geometry || !origin)
        return {};
    return QRect(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
}

} // namespace

std::vector<QRect> WindowRectsOfProcess(pid_t Pid)
{
    std::vector<QRect> rects;
    auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    auto *x11 = app ? app->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t *c = x11 ? x11->connection() : nullptr;
    // Without Qt's X11 interface (another platform plugin) or with a failed connection, the result
    // is empty.
    if (!c || xcb_connection_has_error(c))
        return rects;
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    if (!screen)
        return rects;
    const xcb_atom_t pidAtom = Atom(c, "_NET_WM_PID");
    for (xcb_window_t window : TopLevelWindows(c, screen->root)) {
        const std::vector<uint32_t> owner = Cardinals(c, window, pidAtom, XCB_ATOM_CARDINAL);
        // The process id is checked first, so most windows cost one request; only matching windows
        // get the viewable check and the geometry.
        if (owner.empty() || pid_t(owner.front()) != Pid || !Viewable(c, window))
            continue;
        const QRect rect = DesktopRect(c, screen->root, window);
        if (!rect.isEmpty())
            rects.push_back(rect);
    }
    return rects;
}

} // namespace vyx

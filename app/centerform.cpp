#include "centerform.h"

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QMargins>
#include <QScreen>
#include <QtGui/qguiapplication_platform.h>
#include <QThread>
#include <QWidget>

#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

qint16 CenterOffset(qint64 screenTwips, qint64 windowTwips)
{
    const qint64 difference = screenTwips - windowTwips;
    qint64 offset = difference / 2; // toward zero
    if (difference % 2 != 0 && offset % 2 != 0) {
        offset += difference > 0 ? 1 : -1; // the half goes to the even neighbour
    }
    if (offset < 0) {
        return 0;
    }
    return static_cast<qint16>(std::min<qint64>(offset, std::numeric_limits<qint16>::max()));
}

namespace {

// The window manager answers within a few milliseconds; one that does not is not waited for
// longer than this, and the window is then centred by its client area.
constexpr int FrameExtentsWaitMs = 200;

template <typename Reply> using XcbReply = std::unique_ptr<Reply, decltype(&std::free)>;

xcb_atom_t atom(xcb_connection_t* c, const char* name)
{
    const XcbReply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr),
        &std::free);
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// Up to `count` 32-bit values of a property of `window`; fewer when it has fewer or none.
std::vector<uint32_t> property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name,
                               xcb_atom_t type, uint32_t count)
{
    const XcbReply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, name, type, 0, count), nullptr),
        &std::free);
    if (!reply || reply->format != 32)
        return {};
    const auto* values = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
    return std::vector<uint32_t>(values, values + xcb_get_property_value_length(reply.get()) / 4);
}

// The frame that the X window manager will draw around `form`, asked for before the window is
// first shown (_NET_REQUEST_FRAME_EXTENTS), so that it appears where it belongs with no move
// after. None without a window manager, or on another platform than X11.
QMargins frameExtents(QWidget& form)
{
    const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* c = x11 ? x11->connection() : nullptr;
    if (!c)
        return {};
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    // A window manager names its own window on the root window, and that window names it again.
    const xcb_atom_t check = atom(c, "_NET_SUPPORTING_WM_CHECK");
    const std::vector<uint32_t> wm = property(c, root, check, XCB_ATOM_WINDOW, 1);
    if (wm.empty() || property(c, wm[0], check, XCB_ATOM_WINDOW, 1) != wm)
        return {};

    // One that does not offer to tell the frame in advance is not asked.
    const xcb_atom_t ask = atom(c, "_NET_REQUEST_FRAME_EXTENTS");
    const std::vector<uint32_t> supported =
        property(c, root, atom(c, "_NET_SUPPORTED"), XCB_ATOM_ATOM, 4096);
    if (std::find(supported.begin(), supported.end(), ask) == supported.end())
        return {};

    const xcb_atom_t extents = atom(c, "_NET_FRAME_EXTENTS");
    const xcb_window_t window = xcb_window_t(form.winId());
    xcb_client_message_event_t request{};
    request.response_type = XCB_CLIENT_MESSAGE;
    request.format = 32;
    request.window = window;
    request.type = ask;
    xcb_send_event(c, 0, root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&request));
    xcb_flush(c);
    const QDeadlineTimer deadline(FrameExtentsWaitMs);
    do {
        const std::vector<uint32_t> v = property(c, window, extents, XCB_ATOM_CARDINAL, 4);
        if (v.size() == 4) // left, right, top, bottom
            return QMargins(int(v[0]), int(v[2]), int(v[1]), int(v[3]));
        QThread::msleep(2);
    } while (!deadline.hasExpired());
    return {};
}

} // namespace

void CenterForm(QWidget& form)
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) {
        return;
    }
    const double twipsPerPixel = 1440.0 / screen->logicalDotsPerInch();
    const auto twips = [twipsPerPixel](int pixels) {
        return static_cast<qint64>(std::llround(pixels * twipsPerPixel));
    };
    const auto pixels = [twipsPerPixel](qint16 twips) {
        return static_cast<int>(std::lround(twips / twipsPerPixel));
    };

    const QRect area = screen->geometry();
    // The frame as the platform knows it already, or else as the window manager is to draw it.
    const QRect client = form.geometry();
    QMargins frame(client.left() - form.frameGeometry().left(),
                   client.top() - form.frameGeometry().top(),
                   form.frameGeometry().right() - client.right(),
                   form.frameGeometry().bottom() - client.bottom());
    if (frame.isNull())
        frame = frameExtents(form);
    const QSize outer = form.size().grownBy(frame);
    const qint16 left = CenterOffset(twips(area.width()), twips(outer.width()));
    const qint16 top = CenterOffset(twips(area.height()), twips(outer.height()));
    const QPoint framePosition(area.x() + pixels(left), area.y() + pixels(top));
    // Qt places a window not yet created by its frame, and one created by its client area.
    if (form.testAttribute(Qt::WA_WState_Created))
        form.move(framePosition + QPoint(frame.left(), frame.top()));
    else
        form.move(framePosition);
}

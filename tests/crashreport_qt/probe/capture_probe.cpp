// Runs on a real X display (the test starts it under Xvfb): shows two windows of known colours
// at known places, then saves a capture of this program's windows only and one of the whole
// desktop as BMP files; prints the windows as Qt has them ("window x y w h") and as the display
// lists them for this process ("found x y w h").
//   capture_probe APPONLY.bmp DESKTOP.bmp
#include "crashreport/qt/vyxNVCapture.h"
#include "crashreport/qt/vyxX11Windows.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QThread>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace vyx;

namespace {

QWidget *ShowPlainWindow(const QRect &geometry, const QColor &colour)
{
    auto *window = new QWidget(nullptr, Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setAutoFillBackground(true);
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, colour);
    window->setPalette(palette);
    window->setGeometry(geometry);
    window->show();
    return window;
}

// Lets the X server map the windows and Qt paint them: until both are exposed, then each is
// painted once more and a round trip on Qt's own connection to the server makes sure that the
// server has drawn what Qt sent before (it answers a client's requests in order).
bool Settle(const std::vector<QWidget *> &windows)
{
    const auto exposed = [&] {
        for (QWidget *w : windows)
            if (!w->windowHandle() || !w->windowHandle()->isExposed())
                return false;
        return true;
    };
    QElapsedTimer timer;
    timer.start();
    while (!exposed()) {
        if (timer.elapsed() > 60000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(20);
    }
    for (QWidget *w : windows)
        w->repaint();
    auto *x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11)
        return false;
    xcb_connection_t *connection = x11->connection();
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc != 3)
        return 2;
    if (!Settle({ShowPlainWindow(QRect(40, 30, 120, 80), QColor(200, 30, 30)),
                 ShowPlainWindow(QRect(300, 200, 60, 50), QColor(20, 160, 40))}))
        return 5;
    const std::vector<QRect> rects = VisibleTopLevelRects();
    for (const QRect &r : rects)
        std::printf("window %d %d %d %d\n", r.x(), r.y(), r.width(), r.height());
    // What the crash UI, a process of its own, finds of these windows on the display.
    for (const QRect &r : WindowRectsOfProcess(pid_t(QCoreApplication::applicationPid())))
        std::printf("found %d %d %d %d\n", r.x(), r.y(), r.width(), r.height());
    std::fflush(stdout);
    const INVBitmapRef own = CaptureDesktop(true, rects);
    const INVBitmapRef desktop = CaptureDesktop(false, {});
    if (!own || !desktop)
        return 3;
    return own->SaveBmp(argv[1]) && desktop->SaveBmp(argv[2]) ? 0 : 4;
}

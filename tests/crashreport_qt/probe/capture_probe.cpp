// Runs on a real X display (the test starts it under Xvfb): shows two windows of known colours
// at known places, then saves a capture of this program's windows only and one of the whole
// desktop as BMP files.
//   capture_probe APPONLY.bmp DESKTOP.bmp
#include "crashreport/qt/vyxNVCapture.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QWidget>

#include <cstdio>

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

// Lets the X server map and paint the windows.
void Settle()
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 1500) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(20);
    }
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc != 3)
        return 2;
    ShowPlainWindow(QRect(40, 30, 120, 80), QColor(200, 30, 30));
    ShowPlainWindow(QRect(300, 200, 60, 50), QColor(20, 160, 40));
    Settle();
    const std::vector<QRect> rects = VisibleTopLevelRects();
    for (const QRect &r : rects)
        std::printf("window %d %d %d %d\n", r.x(), r.y(), r.width(), r.height());
    const INVBitmapRef own = CaptureDesktop(true, rects);
    const INVBitmapRef desktop = CaptureDesktop(false, {});
    if (!own || !desktop)
        return 3;
    return own->SaveBmp(argv[1]) && desktop->SaveBmp(argv[2]) ? 0 : 4;
}

/*
 * Takes screenshots in the crash-UI process and converts pictures between QImage and the report's
 * bitmap type. CaptureDesktop first checks HasDisplay, then grabs either the primary screen's
 * whole virtual desktop or the bounding box of the given window rectangles. KeepOnly whitens
 * everything outside those rectangles, and BitmapFromImage turns the shot into a bitmap.
 * FitForFrame later shrinks a bitmap whose pixels would not fit one crash-UI frame. Bitmaps are
 * packed 32-bit rows, which BitmapFromImage and ImageFromBitmap copy in and out of.
 */
#include "crashreport/qt/vyxNVCapture.h"

#include "crashreport/ui/vyxCrashUiFrames.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPixmap>
#include <QRegion>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vyx {

namespace {

bool HasDisplay()
{
    // Without a QGuiApplication there are no screens to ask, and the offscreen and minimal
    // platforms have no real display to grab.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return false;
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal")
           && QGuiApplication::primaryScreen() != nullptr;
}

// Keeps the shot inside region (in the shot's own coordinates before any device scaling);
// the rest becomes white.
QImage KeepOnly(const QImage &shot, const QRegion &region, const QSize &logicalSize)
{
    QImage kept(shot.size(), QImage::Format_RGB32);
    kept.fill(Qt::white);
    QPainter painter(&kept);
    // On a scaled screen the grab can have more pixels than its logical size. A logical 800x600
    // grabbed as 1600x1200 gives a factor of 2, so a window rectangle at (10,10) of 100x50 clips
    // (20,20) of 200x100.
    const QTransform toDevice = QTransform::fromScale(double(shot.width()) / logicalSize.width(),
                                                      double(shot.height()) / logicalSize.height());
    painter.setClipRegion(toDevice.map(region));
    painter.drawImage(0, 0, shot);
    return kept;
}

} // namespace

std::vector<QRect> VisibleTopLevelRects()
{
    std::vector<QRect> rects;
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return rects;
    // The stored rectangle is frameGeometry, so the window's frame is kept; the emptiness test
    // uses the client geometry instead.
    for (QWindow *window : QGuiApplication::topLevelWindows())
        if (window->isVisible() && window->visibility() != QWindow::Minimized && !window->geometry().isEmpty())
            rects.push_back(window->frameGeometry());
    return rects;
}

INVBitmapRef CaptureDesktop(bool appOnly, const std::vector<QRect> &rects)
{
    if (!HasDisplay())
        return nullptr;
    QScreen *screen = QGuiApplication::primaryScreen();
    const QRect desktop = screen->virtualGeometry();
    QRect area = desktop;
    QRegion windows;
    if (appOnly) {
        // Each rectangle is clipped to the desktop first, so one lying wholly off screen adds
        // nothing, and a list of only such rectangles returns null.
        for (const QRect &r : rects)
            windows += r.intersected(desktop);
        if (windows.isEmpty())
            return nullptr;
        area = windows.boundingRect();
    }
    // Window 0 is the whole desktop; the offsets are desktop coordinates.
    const QPixmap grabbed = screen->grabWindow(0, area.x(), area.y(), area.width(), area.height());
    if (grabbed.isNull())
        return nullptr;
    QImage shot = grabbed.toImage().convertToFormat(QImage::Format_RGB32);
    // windows is in desktop coordinates; shifting it by the area's top left puts it into the
    // shot's own coordinates, as KeepOnly expects.
    if (appOnly)
        shot = KeepOnly(shot, windows.translated(-area.topLeft()), area.size());
    return BitmapFromImage(shot);
}

INVBitmapRef FitForFrame(const INVBitmapRef &Bitmap)
{
    // The frame's other items (names, values, the folder) take far less than this margin.
    constexpr std::size_t kMargin = 256 * 1024;
    // The bytes a frame can hold, less the margin and 54, divided by 4 bytes a pixel.
    constexpr double kMaxPixels = double((kMaxUiFramePayload - kMargin - 54) / 4);
    if (!Bitmap)
        return Bitmap;
    const double pixels = double(Bitmap->Width()) * Bitmap->Height();
    if (pixels <= kMaxPixels)
        return Bitmap;
    // The square root scales both sides by the same factor, so the pixel count drops to the limit
    // and the aspect ratio is kept. If the limit were 3,000,000 pixels, a 4000x3000 bitmap would
    // get factor 0.5 and become 2000x1500. max(1, …) keeps a very thin picture at least one pixel
    // wide and high.
    const double factor = std::sqrt(kMaxPixels / pixels);
    return Bitmap->ScaledCopy(std::max(1, int(Bitmap->Width() * factor)), std::max(1, int(Bitmap->Height() * factor)));
}

INVBitmapRef LoadBitmapFile(const QString &fileName)
{
    QImage image;
    if (!image.load(fileName))
        return nullptr;
    return BitmapFromImage(image);
}

INVBitmapRef BitmapFromImage(const QImage &image)
{
    if (image.isNull())
        return nullptr;
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    INVBitmapRef bitmap = NewINVBitmap(rgb.width(), rgb.height());
    if (!bitmap)
        return nullptr;
    // Rows are written back to back into Bits(), Width*4 bytes each, so the bitmap is taken as
    // packed top-down 32-bit pixels.
    const std::size_t rowBytes = std::size_t(rgb.width()) * 4;
    for (int y = 0; y < rgb.height(); ++y)
        std::memcpy(bitmap->Bits() + std::size_t(y) * rowBytes, rgb.constScanLine(y), rowBytes);
    return bitmap;
}

QImage ImageFromBitmap(const INVBitmap &bitmap)
{
    // The QImage only wraps the bitmap's buffer; copy() gives it pixels of its own, so the result
    // stays valid after the bitmap is gone.
    return QImage(bitmap.Bits(), bitmap.Width(), bitmap.Height(), bitmap.Width() * 4, QImage::Format_RGB32).copy();
}

} // namespace vyx

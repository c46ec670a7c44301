// Screen captures and picture files in the crash UI's process.
#include "crashreport/qt/vyxNVCapture.h"
#include "crashreport/qt/vyxX11Windows.h"
#include "PrivateXServer.h"
#include "crashreport/ui/vyxCrashUiFrames.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

using namespace vyx;

namespace {

// Pixels are 4 bytes each, in rows of Width() pixels with no padding, blue first; in a 3-wide
// bitmap, (2, 1) starts at byte (1 * 3 + 2) * 4 = 20.
QRgb PixelOf(const INVBitmap &bitmap, int x, int y)
{
    const std::uint8_t *p = bitmap.Bits() + (std::size_t(y) * bitmap.Width() + x) * 4;
    return qRgb(p[2], p[1], p[0]);
}

} // namespace

// A separate probe program runs on a private Xvfb display and writes an app-only capture and the
// whole desktop to the two files. For each window it finds, it prints a line starting with found.
TEST(CaptureTest, AppOnlyCaptureOnARealDisplay)
{
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty())
        GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps.sh installs it)";
    TPrivateXServer server;
    ASSERT_TRUE(server.Start(xvfb)) << "Xvfb gave no display";
    QTemporaryDir dir;
    const QString own = dir.filePath(QStringLiteral("own.bmp"));
    const QString desktop = dir.filePath(QStringLiteral("desktop.bmp"));
    QProcess probe;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), server.Display());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // Forcing xcb and dropping WAYLAND_DISPLAY keep the probe on the X server this test started.
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));  // X and font libraries keep caches
    probe.setProcessEnvironment(env);
    probe.start(QStringLiteral(CAPTURE_PROBE), {own, desktop});
    ASSERT_TRUE(probe.waitForFinished(120000));
    const QString output = QString::fromUtf8(probe.readAllStandardOutput() + probe.readAllStandardError());
    ASSERT_EQ(probe.exitStatus(), QProcess::NormalExit) << output.toStdString();
    ASSERT_EQ(probe.exitCode(), 0) << output.toStdString();

    // Only the bounding box of the two windows, (40, 30) to (360, 250); between them white.
    const INVBitmapRef shot = LoadBitmapFile(own);
    ASSERT_TRUE(shot) << output.toStdString();
    // The windows at (40, 30) sized 120 by 80 and at (300, 200) sized 60 by 50 span (40, 30) to
    // (360, 250), giving 320 by 220.
    ASSERT_EQ(shot->Width(), 320) << output.toStdString();
    ASSERT_EQ(shot->Height(), 220);
    EXPECT_EQ(PixelOf(*shot, 0, 0), qRgb(200, 30, 30));
    EXPECT_EQ(PixelOf(*shot, 119, 79), qRgb(200, 30, 30));
    EXPECT_EQ(PixelOf(*shot, 260, 170), qRgb(20, 160, 40));
    EXPECT_EQ(PixelOf(*shot, 319, 219), qRgb(20, 160, 40));
    // In shot coordinates the red window covers 0 to 119 by 0 to 79, so (120, 80) falls just
    // outside it and is white.
    EXPECT_EQ(PixelOf(*shot, 120, 80), qRgb(255, 255, 255));
    EXPECT_EQ(PixelOf(*shot, 200, 20), qRgb(255, 255, 255));
    EXPECT_EQ(PixelOf(*shot, 10, 200), qRgb(255, 255, 255));

    // The display lists the same two windows for the probe's process id.
    QStringList found;
    for (const QString &line : output.split(u'\n'))
        if (line.startsWith(QStringLiteral("found ")))
            found << line;
    // Sorting makes the check independent of the order in which the display lists windows.
    found.sort();
    EXPECT_EQ(found, (QStringList{QStringLiteral("found 300 200 60 50"), QStringLiteral("found 40 30 120 80")}))
        << output.toStdString();

    const INVBitmapRef whole = LoadBitmapFile(desktop);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->Width(), 640);
    EXPECT_EQ(whole->Height(), 480);
    EXPECT_EQ(PixelOf(*whole, 100, 70), qRgb(200, 30, 30));
    EXPECT_EQ(PixelOf(*whole, 330, 220), qRgb(20, 160, 40));
}

TEST(CaptureTest, NoDisplayGivesNoBitmap)
{
    // The test programs run on Qt's offscreen platform: there is no screen to grab.
    QWidget window;
    window.setGeometry(10, 10, 50, 40);
    window.show();
    // With no screen, both a whole-desktop capture and a capture limited to given rects return no
    // bitmap.
    EXPECT_FALSE(CaptureDesktop(false, {}));
    EXPECT_FALSE(CaptureDesktop(true, {QRect(10, 10, 50, 40)}));
    EXPECT_TRUE(WindowRectsOfProcess(pid_t(QCoreApplication::applicationPid())).empty());
}

TEST(CaptureTest, VisibleTopLevelRectsFollowTheWindows)
{
    QWidget window;
    window.setGeometry(20, 30, 70, 60);
    // True when any listed rect contains the window's geometry; the checks then follow show,
    // minimise and hide in turn.
    const auto listed = [&] {
        for (const QRect &r : VisibleTopLevelRects())
            if (r.contains(QRect(20, 30, 70, 60)))
                return true;
        return false;
    };
    EXPECT_FALSE(listed());
    window.show();
    EXPECT_TRUE(listed());
    window.showMinimized();
    EXPECT_FALSE(listed());
    window.hide();
    EXPECT_FALSE(listed());
}

TEST(CaptureTest, PictureFilesLoadAsBitmaps)
{
    QTemporaryDir dir;
    QImage image(3, 2, QImage::Format_RGB32);
    image.fill(qRgb(1, 2, 3));
    // One distinct pixel at the far corner checks both the channel order and the row offset in
    // PixelOf.
    image.setPixel(2, 1, qRgb(250, 128, 7));
    const QString png = dir.filePath(QStringLiteral("edited.png"));
    ASSERT_TRUE(image.save(png));
    const INVBitmapRef loaded = LoadBitmapFile(png);
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->Width(), 3);
    ASSERT_EQ(loaded->Height(), 2);
    EXPECT_EQ(PixelOf(*loaded, 0, 0), qRgb(1, 2, 3));
    EXPECT_EQ(PixelOf(*loaded, 2, 1), qRgb(250, 128, 7));

    // Our own BMP reads back as it was written (the user edits the screenshot as a BMP file).
    const QString bmp = dir.filePath(QStringLiteral("shot.bmp"));
    ASSERT_TRUE(loaded->SaveBmp(bmp.toStdString()));
    const INVBitmapRef again = LoadBitmapFile(bmp);
    ASSERT_TRUE(again);
    // Comparing the converted images checks every pixel, not only the size.
    EXPECT_EQ(ImageFromBitmap(*again), ImageFromBitmap(*loaded));

    EXPECT_FALSE(LoadBitmapFile(dir.filePath(QStringLiteral("missing.bmp"))));
    QFile junk(dir.filePath(QStringLiteral("junk.bmp")));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("BM not a picture");
    junk.close();
    // A file that begins with the BMP signature but holds no picture still loads as nothing.
    EXPECT_FALSE(LoadBitmapFile(junk.fileName()));
}

// A picture whose BMP would not fit into one frame of the crash-UI protocol is scaled down
// (keeping its shape) so it can be sent; a smaller one goes as it is.
TEST(CaptureTest, PicturesFitIntoOneFrame)
{
    const INVBitmapRef small = NewINVBitmap(1280, 1024);
    // A 1280 by 1024 bitmap already fits, so FitForFrame returns the same object.
    EXPECT_EQ(FitForFrame(small), small);
    const INVBitmapRef large = NewINVBitmap(3000, 2000);
    ASSERT_TRUE(large);
    EXPECT_GT(large->BmpData().size(), std::size_t(kMaxUiFramePayload));
    const INVBitmapRef fitted = FitForFrame(large);
    ASSERT_TRUE(fitted);
    // The fitted data must leave more than 200 KiB of the frame payload free.
    EXPECT_LT(fitted->BmpData().size() + 200 * 1024, std::size_t(kMaxUiFramePayload));
    // The scaling is only as much as needed: more than 2000 of the 3000 pixel width remains, and
    // the 3:2 shape is kept.
    EXPECT_GT(fitted->Width(), 2000);
    EXPECT_NEAR(double(fitted->Width()) / fitted->Height(), 1.5, 0.01);
    EXPECT_FALSE(EncodeUiFrame(TUiFrameKind::ScreenshotData, EncodeText(fitted->BmpData())).empty());
    EXPECT_FALSE(FitForFrame(nullptr));
}

#pragma once
// Screenshots for the crash report, taken by the crash-UI process (it runs Qt; the crashed
// process does not), and picture files read back after the user edited a screenshot.
#include "crashreport/support/vyxNVBitmap.h"

#include <QImage>
#include <QRect>
#include <QString>

#include <vector>

namespace vyx {

// This process's visible, not minimised top-level windows, in desktop coordinates: what the
// crashed program hands to the crash UI for a capture of its own windows only.
std::vector<QRect> VisibleTopLevelRects();

// Captures the whole desktop; with appOnly only the bounding box of rects (clipped to the
// desktop), every pixel outside the rectangles themselves white. Null when there is no display
// (no GUI application, or an offscreen platform), when the grab fails (as on Wayland), or when
// appOnly and no rectangle lies on the desktop. The mouse pointer is not drawn in.
INVBitmapRef CaptureDesktop(bool appOnly, const std::vector<QRect> &rects);

// Bitmap itself when its BMP fits into one frame of the crash-UI protocol with room to spare for
// the rest of the frame; else a copy scaled down to fit, keeping the aspect ratio (a picture
// too large for a frame could not be sent at all).
INVBitmapRef FitForFrame(const INVBitmapRef &Bitmap);

// A picture file (any format Qt reads) as a bitmap; null when it cannot be read.
INVBitmapRef LoadBitmapFile(const QString &fileName);

// Conversions between a bitmap and a QImage (Format_RGB32); both copy the pixels.
INVBitmapRef BitmapFromImage(const QImage &image);
QImage ImageFromBitmap(const INVBitmap &bitmap);

} // namespace vyx

#include "vyxNVPrgrAlertView.h"

#include "crashreport/support/vyxTools.h"

#include <QAccessible>
#include <QApplication>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QStyle>

#include <algorithm>

namespace {

// Texts are measured in this width; the text is never narrower than the minimum.
constexpr int kMeasureWidth = 420;
constexpr int kMinTextWidth = 220;
constexpr int kPictureSide = 32;

QImage AlertPicture(const std::string &BitmapName, const QColor &Background)
{
    if (BitmapName.empty())
        return {};
    const std::string resource = LoadResourceData(MainModule(), RT_BITMAP_NAME, BitmapName);
    const std::vector<uint8_t> pixels = BlendAlertPicture(resource, uint32_t(Background.rgb() & 0xFFFFFF));
    if (pixels.empty())
        return {};
    QImage image(kPictureSide, kPictureSide, QImage::Format_RGB32);
    for (int y = 0; y < kPictureSide; ++y)
        std::copy_n(pixels.data() + y * kPictureSide * 4, kPictureSide * 4, image.scanLine(y));
    return image;
}

} // namespace

TProgressAlertDialog::TProgressAlertDialog(QWidget *Parent)
    : QDialog(Parent, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      FPicture(new QLabel(this)), FText(new QLabel(this)), FBar(new QProgressBar(this))
{
    FPicture->setFixedSize(kPictureSide, kPictureSide);
    FPicture->hide();
    FText->setWordWrap(true);
    FBar->setRange(0, 1000);
    FBar->setTextVisible(false);
    // The bar is the one control: focused, a screen reader reads its name, the step's text.
    FBar->setFocusPolicy(Qt::StrongFocus);
    auto *grid = new QGridLayout(this);
    grid->setSizeConstraint(QLayout::SetFixedSize);
    grid->addWidget(FPicture, 0, 0, Qt::AlignTop);
    grid->addWidget(FText, 0, 1);
    grid->addWidget(FBar, 1, 0, 1, 2);
}

void TProgressAlertDialog::SetPicture(const QImage &Picture)
{
    FPicture->setPixmap(QPixmap::fromImage(Picture));
    FPicture->setVisible(!Picture.isNull());
}

void TProgressAlertDialog::SizeText(const TIProgressAlert &Alert)
{
    const QFontMetrics metrics(FText->font());
    int width = kMinTextWidth, height = 0;
    for (const std::string &text : Alert.TextsFromCurrent()) {
        const QRect r = metrics.boundingRect(QRect(0, 0, kMeasureWidth, 100000), Qt::TextWordWrap,
                                             QString::fromStdString(text));
        width = std::max(width, r.width());
        height = std::max(height, r.height());
    }
    FText->setFixedSize(width, std::max(height, metrics.height()));
}

void TProgressAlertDialog::ShowState(const TIProgressAlert &Alert)
{
    setWindowTitle(QString::fromStdString(Alert.GetTitle()));
    const QString text = QString::fromStdString(Alert.CurrentText());
    const bool textChanged = FText->text() != text;
    FText->setText(text);
    SizeText(Alert);
    FBar->setValue(Alert.BarValue());
    if (textChanged) {
        FBar->setAccessibleName(text);
        QAccessibleEvent event(FBar, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&event);
    }
}

void TProgressAlertDialog::CloseAlert()
{
    hide();
    deleteLater();
}

void TProgressAlertDialog::closeEvent(QCloseEvent *Event)
{
    // The user's close box does nothing: the work still runs.
    Event->ignore();
}

TQtProgressAlertView::~TQtProgressAlertView()
{
    CloseAlert();
}

void TQtProgressAlertView::OpenAlert(const TIProgressAlert &Alert, bool Centered)
{
    if (FDialog)
        return;
    if (FParent && FParent->isEnabled()) {
        FParent->setEnabled(false);
        FDisabledParent = true;
    }
    FDialog = new TProgressAlertDialog(FParent);
    FDialog->SetPicture(AlertPicture(Alert.BitmapName(), FDialog->palette().color(QPalette::Button)));
    FDialog->ShowState(Alert);
    FDialog->setAttribute(Qt::WA_ShowWithoutActivating, !Centered);
    FDialog->adjustSize();
    Place(Centered);
    FDialog->show();
    if (Centered) {
        FDialog->raise();
        FDialog->activateWindow();
    }
    FDialog->Bar()->setFocus();
}

void TQtProgressAlertView::Place(bool Centered)
{
    QScreen *screen = FDialog->screen() ? FDialog->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = Centered ? screen->geometry() : screen->availableGeometry();
    const QSize size = FDialog->frameSize();
    if (Centered)
        FDialog->move(area.center() - QPoint(size.width() / 2, size.height() / 2));
    else
        FDialog->move(area.right() - 2 - size.width(), area.bottom() - 2 - size.height());
}

void TQtProgressAlertView::RefreshAlert(const TIProgressAlert &Alert)
{
    if (FDialog)
        FDialog->ShowState(Alert);
}

void TQtProgressAlertView::CloseAlert()
{
    if (FDialog)
        FDialog->CloseAlert();
    if (FDisabledParent && FParent) {
        FParent->setEnabled(true);
        FParent->activateWindow();
    }
    FDisabledParent = false;
}

IProgressAlertRef NewQtProgressAlert(const std::string &Caption, const std::string &BitmapName, QWidget *Parent)
{
    return NewProgressAlert(Caption, BitmapName, std::make_shared<TQtProgressAlertView>(Parent));
}

/*
 * Shows a progress alert's state in a Qt dialog, always on the GUI thread. TProgressAlertDialog
 * puts an optional picture, a word-wrapped text label and a 0 to 1000 bar in a grid, and ShowState
 * fills them and fixes the text size. TQtProgressAlertView turns each open, refresh and close into
 * a lambda holding the shared TWindow and a copy of the alert's state. RunOnGuiThread runs that
 * lambda at once on the GUI thread; from any other thread it queues it in GPending and wakes the
 * GUI thread through a queued Qt call. Queued work runs in the order it was handed over, so an
 * open sent before a close is shown and then closed.
 */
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
#include <QThread>

#include <algorithm>
#include <deque>
#include <mutex>

namespace vyx {

namespace {

// Texts are measured in this width; the text is never narrower than the minimum.
constexpr int kMeasureWidth = 420;
constexpr int kMinTextWidth = 220;
constexpr int kPictureSide = 32;

// Loads the named bitmap resource and blends it onto the dialog's button colour. The result is
// kPictureSide by kPictureSide pixels of 4 bytes each. An empty name or an empty blend result
// gives a null image, which SetPicture turns into a hidden picture label.
QImage AlertPicture(const std::string &BitmapName, const QColor &Background)
{
    if (BitmapName.empty())
        return {};
    const std::string resource = LoadResourceData(MainModule(), RT_BITMAP_NAME, BitmapName);
    const std::vector<uint8_t> pixels = BlendAlertPicture(resource, uint32_t(Background.rgb() & 0xFFFFFF));
    if (pixels.empty())
        return {};
    QImage image(kPictureSide, kPictureSide, QImage::Format_RGB32);
    // Row y starts at byte y * 32 * 4 of the blended pixels, so row 2 starts at byte 256, and each
    // row fills 128 bytes, one RGB32 scan line of 32 pixels.
    for (int y = 0; y < kPictureSide; ++y)
        std::copy_n(pixels.data() + y * kPictureSide * 4, kPictureSide * 4, image.scanLine(y));
    return image;
}

} // namespace

// CustomizeWindowHint with WindowTitleHint as the only title hint asks for a title bar without the
// usual window buttons. Qt::Tool keeps the dialog off the task bar as a tool window of its parent.
TProgressAlertDialog::TProgressAlertDialog(QWidget *Parent)
    : QDialog(Parent, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      FPicture(new QLabel(this)), FText(new QLabel(this)), FBar(new QProgressBar(this))
{
    FPicture->setFixedSize(kPictureSide, kPictureSide);
    FPicture->hide();
    FText->setWordWrap(true);
    // The bar's range is 0 to 1000, so State.Bar is taken in thousandths of the work done.
    FBar->setRange(0, 1000);
    FBar->setTextVisible(false);
    // The bar is the one control: focused, a screen reader reads its name, the step's text.
    FBar->setFocusPolicy(Qt::StrongFocus);
    auto *grid = new QGridLayout(this);
    // SetFixedSize makes the dialog take its layout's size hint, so it follows the fixed size that
    // SizeText gives the text label.
    grid->setSizeConstraint(QLayout::SetFixedSize);
    grid->addWidget(FPicture, 0, 0, Qt::AlignTop);
    grid->addWidget(FText, 0, 1);
    grid->addWidget(FBar, 1, 0, 1, 2);
}

void TProgressAlertDialog::SetPicture(const QImage &Picture)
{
    FPicture->setPixmap(QPixmap::fromImage(Picture));
    // A null picture hides the label, and a hidden widget takes no room in the grid.
    FPicture->setVisible(!Picture.isNull());
}

// Measures every text of the state, not only the current one, wrapped at kMeasureWidth. The label
// is fixed at the widest and the tallest of them, at least kMinTextWidth wide and one line high,
// so the window keeps one size from step to step. For example, texts 180 and 300 pixels wide give
// 300, and texts all under 220 give 220.
void TProgressAlertDialog::SizeText(const TProgressAlertState &State)
{
    const QFontMetrics metrics(FText->font());
    int width = kMinTextWidth, height = 0;
    for (const std::string &text : State.Texts) {
        // The height of 100000 only leaves room, so the full wrapped height is measured.
        const QRect r = metrics.boundingRect(QRect(0, 0, kMeasureWidth, 100000), Qt::TextWordWrap,
                                             QString::fromStdString(text));
        width = std::max(width, r.width());
        height = std::max(height, r.height());
    }
    FText->setFixedSize(width, std::max(height, metrics.height()));
}

void TProgressAlertDialog::ShowState(const TProgressAlertState &State)
{
    setWindowTitle(QString::fromStdString(State.Title));
    const QString text = QString::fromStdString(State.Text);
    // Compared before setText, so only a real change of text is announced to a screen reader.
    const bool textChanged = FText->text() != text;
    FText->setText(text);
    SizeText(State);
    FBar->setValue(State.Bar);
    if (textChanged) {
        // The bar carries the step's text as its accessible name. The NameChanged event makes a
        // screen reader read the new step while the bar keeps the focus.
        FBar->setAccessibleName(text);
        QAccessibleEvent event(FBar, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&event);
    }
}

void TProgressAlertDialog::CloseAlert()
{
    hide();
    // deleteLater frees the dialog once control is back in the event loop. TWindow's QPointer then
    // reads null.
    deleteLater();
}

void TProgressAlertDialog::closeEvent(QCloseEvent *Event)
{
    // The user's close box does nothing: the work still runs.
    Event->ignore();
}

// ----- TQtProgressAlertView

struct TQtProgressAlertView::TWindow
{
    // Both are QPointers, so each reads null once its widget is destroyed, and Open, Refresh and
    // Close check them before use.
    QPointer<QWidget> Parent;
    QPointer<TProgressAlertDialog> Dialog;
    // True only when Open itself disabled the parent. A parent that was already disabled stays
    // disabled after Close.
    bool DisabledParent = false;

    // Does nothing while a dialog exists. The picture needs the new dialog's palette, so it is set
    // after construction. ShowState runs before adjustSize so the size includes the text, and
    // Place runs after adjustSize because it reads frameSize.
    void Open(const TProgressAlertState &State, bool Centered)
    {
        if (Dialog)
            return;
        if (Parent && Parent->isEnabled()) {
            Parent->setEnabled(false);
            DisabledParent = true;
        }
        Dialog = new TProgressAlertDialog(Parent);
        Dialog->SetPicture(AlertPicture(State.BitmapName, Dialog->palette().color(QPalette::Button)));
        Dialog->ShowState(State);
        // When not centred the dialog is shown without taking activation, so the user's window
        // keeps the keyboard; a centred one is raised and activated below.
        Dialog->setAttribute(Qt::WA_ShowWithoutActivating, !Centered);
        Dialog->adjustSize();
        Place(Centered);
        Dialog->show();
        if (Centered) {
            Dialog->raise();
            Dialog->activateWindow();
        }
        // Focus goes to the bar so a screen reader reads its name, which is the step's text.
        Dialog->Bar()->setFocus();
    }

    void Place(bool Centered)
    {
        // Uses the dialog's screen, else the primary screen; with no screen at all the position is
        // left as it is.
        QScreen *screen = Dialog->screen() ? Dialog->screen() : QGuiApplication::primaryScreen();
        if (!screen)
            return;
        // Centred placement uses the whole screen. The corner placement uses the available area
        // without panels and keeps 2 pixels from the edges. For example, an area with right 1919
        // and bottom 1049 and a 300 by 100 frame puts the dialog at (1617, 947).
        const QRect area = Centered ? screen->geometry() : screen->availableGeometry();
        const QSize size = Dialog->frameSize();
        if (Centered)
            Dialog->move(area.center() - QPoint(size.width() / 2, size.height() / 2));
        else
            Dialog->move(area.right() - 2 - size.width(), area.bottom() - 2 - size.height());
    }

    void Refresh(const TProgressAlertState &State)
    {
        if (Dialog)
            Dialog->ShowState(State);
    }

    void Close()
    {
        // Safe to run with no dialog, for example before Open ran or after an earlier Close.
        if (Dialog)
            Dialog->CloseAlert();
        // Puts the parent back only when Open disabled it. Clearing the flag keeps a second Close
        // from enabling it again.
        if (DisabledParent && Parent) {
            Parent->setEnabled(true);
            Parent->activateWindow();
        }
        DisabledParent = false;
    }
};

namespace {

// Work handed over by other threads, under our own lock; the GUI thread is only woken through
// Qt's queue (a call without data), as the thread sanitizer cannot see that queue's lock.
std::mutex GPendingLock;
// One queue in first-in, first-out order for the work of every view; guarded by GPendingLock.
std::deque<std::function<void()>> GPending;

// Takes one item at a time under the lock and runs it with the lock released. Work may therefore
// hand over more work without blocking on the lock. It loops until the queue is empty, so one
// wake-up runs all that is queued, and later wake-ups find nothing and return.
void RunPendingAlertWork()
{
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(GPendingLock);
            if (GPending.empty())
                return;
            work = std::move(GPending.front());
            GPending.pop_front();
        }
        work();
    }
}

[[gnu::noinline]] void PostAlertToGuiThread(QCoreApplication *App, void (*Call)())
{
    // With a function pointer and QueuedConnection, the call is posted to the event loop of App's
    // thread, which is the GUI thread.
    QMetaObject::invokeMethod(App, Call, Qt::QueuedConnection);
}

// Runs Work on the GUI thread: at once when called there, else after what was handed over before.
void RunOnGuiThread(std::function<void()> Work)
{
    QCoreApplication *app = QCoreApplication::instance();
    // Without an application object there is no GUI thread, and Work is dropped.
    if (!app)
        return;
    // Work already queued by other threads runs first, so the calls keep the order in which they
    // were made.
    if (QThread::currentThread() == app->thread()) {
        RunPendingAlertWork();  // keep the order of what came before
        Work();
        return;
    }
    {
        std::lock_guard lock(GPendingLock);
        GPending.push_back(std::move(Work));
    }
    // Each item handed over posts one wake-up. Extra wake-ups do no harm, because the drain
    // returns when the queue is empty.
    PostAlertToGuiThread(app, &RunPendingAlertWork);
}

} // namespace

// Every lambda copies this shared_ptr, so the TWindow lives as long as the view or any work still
// queued for it.
TQtProgressAlertView::TQtProgressAlertView(QWidget *Parent) : FWindow(std::make_shared<TWindow>())
{
    FWindow->Parent = Parent;
}

TQtProgressAlertView::~TQtProgressAlertView()
{
    // The window's data goes with the last work handed over, so on the GUI thread.
    RunOnGuiThread([window = std::move(FWindow)] { window->Close(); });
}

TProgressAlertDialog *TQtProgressAlertView::Dialog() const
{
    // Converts the QPointer; null before Open has run on the GUI thread and after the dialog is
    // deleted.
    return FWindow->Dialog;
}

void TQtProgressAlertView::OpenAlert(const TIProgressAlert &Alert, bool Centered)
{
    // Alert.State() is copied into the lambda at the time of the call, so the GUI thread shows
    // that state even while the alert's own thread goes on changing it.
    RunOnGuiThread([window = FWindow, state = Alert.State(), Centered] { window->Open(state, Centered); });
}

void TQtProgressAlertView::RefreshAlert(const TIProgressAlert &Alert)
{
    // Same hand-over as OpenAlert; before Open or after Close, Refresh finds no dialog and does
    // nothing.
    RunOnGuiThread([window = FWindow, state = Alert.State()] { window->Refresh(state); });
}

void TQtProgressAlertView::CloseAlert()
{
    RunOnGuiThread([window = FWindow] { window->Close(); });
}

IProgressAlertRef NewQtProgressAlert(const std::string &Caption, const std::string &BitmapName, QWidget *Parent)
{
    return NewProgressAlert(Caption, BitmapName, std::make_shared<TQtProgressAlertView>(Parent));
}

} // namespace vyx

#include "crashreport/qt/vyxExceptBox.h"

#include "crashreport/qt/vyxExceptDetails.h"
#include "crashreport/support/vyxTools.h"
#include "crashreport/ui/vyxExceptBoxLogic.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QStyle>
#include <QTabBar>
#include <QVBoxLayout>
#include <QWindow>

#include <chrono>

namespace vyx {

namespace {

constexpr int kCountdownPeriodMs = 10;
constexpr int kFullMinimumWidth = 664;
constexpr int kExpandedHeight = 474;
// The countdown's notice says what happens and when (the reporter keeps its texts in its own
// code: it has no language file). A screen reader announces it when the box shows and once more
// this many seconds before the end (half the delay for short ones), never every second.
const char kCountdownText[] = "%1 in %2 seconds";
constexpr int kNearEndSeconds = 5;

int NearEndSeconds(int Delay)
{
    return Delay > 2 * kNearEndSeconds ? kNearEndSeconds : Delay / 2;
}

const char *const kIconNames[] = {"send", "save", "print", "show", "continue", "restart", "close",
                                  "cantContinue", "big"};
const QStyle::StandardPixmap kStandIns[] = {
    QStyle::SP_ArrowRight,         QStyle::SP_DialogSaveButton, QStyle::SP_FileIcon,
    QStyle::SP_FileDialogDetailedView, QStyle::SP_DialogOkButton,  QStyle::SP_BrowserReload,
    QStyle::SP_DialogCloseButton,  QStyle::SP_DialogCancelButton, QStyle::SP_MessageBoxCritical,
};

TBoxBeep &BeepSlot()
{
    static TBoxBeep beep;
    return beep;
}

// A 40-byte bitmap header and Side x Side bottom-up B, G, R, A pixels; anything else is no
// picture.
QImage MeiImage(const std::string &Data, int Side)
{
    const size_t header = 40;
    if (Data.size() != header + size_t(Side) * Side * 4)
        return {};
    QImage image(Side, Side, QImage::Format_ARGB32);
    for (int y = 0; y < Side; ++y) {
        const auto *row = reinterpret_cast<const uchar *>(Data.data() + header + size_t(Side - 1 - y) * Side * 4);
        for (int x = 0; x < Side; ++x)
            image.setPixel(x, y, qRgba(row[x * 4 + 2], row[x * 4 + 1], row[x * 4], row[x * 4 + 3]));
    }
    return image;
}

QString PlainCaption(const QString &Caption)
{
    QString plain = Caption;
    plain.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
    plain.remove(u'&');
    plain.replace(u'\x01', u'&');
    return plain;
}

} // namespace

int64_t SteadyClockMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

TBoxBeep SetBoxBeep(TBoxBeep Beep)
{
    TBoxBeep previous = BeepSlot();
    BeepSlot() = std::move(Beep);
    return previous;
}

void BoxBeep()
{
    if (BeepSlot())
        BeepSlot()();
    else
        QApplication::beep();
}

QIcon BoxIcon(int Index, int Side)
{
    const std::string name = std::string("mei") + kIconNames[Index];
    const QImage image = MeiImage(LoadResourceData(MainModule(), RT_BITMAP_NAME, name), Side);
    if (!image.isNull())
        return QIcon(QPixmap::fromImage(image));
    return QApplication::style()->standardIcon(kStandIns[Index]);
}

// ----- accessibility: the box is an alert (as a message box is), so screen readers read it
// out when it opens.

static QAccessibleInterface *BoxAccessible(const QString &ClassName, QObject *Object)
{
    const bool isBox = ClassName == QLatin1String(TExceptionBox::staticMetaObject.className());
    if (isBox && Object && Object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget *>(Object), QAccessible::AlertMessage);
    // The countdown's notice is announced when it shows, as a desktop notification is.
    if (ClassName == QLatin1String("QLabel") && Object && Object->objectName() == QLatin1String("CountdownNotice"))
        return new QAccessibleWidget(static_cast<QWidget *>(Object), QAccessible::Notification);
    return nullptr;
}

// ----- TBoxButton

TBoxButton::TBoxButton(int Action, const QString &Caption, QWidget *Parent)
    : QPushButton(Caption, Parent), FAction(Action)
{
    setAccessibleName(PlainCaption(Caption));
    setFocusPolicy(Qt::StrongFocus);
    setAutoDefault(true);
}

void TBoxButton::SetMark(int Position)
{
    if (Position == FMark)
        return;
    FMark = Position;
    update();
}

void TBoxButton::paintEvent(QPaintEvent *Event)
{
    QPushButton::paintEvent(Event);
    if (FMark < 0)
        return;
    // The countdown fills the face from the left; the mark is its front.
    QPainter painter(this);
    QColor fill = palette().color(QPalette::Highlight);
    fill.setAlpha(60);
    painter.fillRect(QRect(0, 0, qMin(FMark, width()), height()), fill);
    painter.setPen(palette().color(QPalette::Highlight));
    painter.drawLine(FMark, 1, FMark, height() - 2);
}

// ----- TExceptionBox

TExceptionBox::TExceptionBox(const TUiInit &Init, TBoxClock Clock, QWidget *Parent)
    : QDialog(Parent), FInit(Init), FClock(Clock ? std::move(Clock) : TBoxClock(SteadyClockMs))
{
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(BoxAccessible);
        return true;
    }();
    (void)factoryInstalled;
    setObjectName(QStringLiteral("ExceptionBox"));
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setWindowTitle(QString::fromStdString(FInit.Title));
    const QString text = QString::fromStdString(FInit.Text).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    // A screen reader reads the box's text with its title when the box opens.
    setAccessibleName(windowTitle());
    setAccessibleDescription(text);

    FIcon = new QLabel(this);
    FIcon->setPixmap(BoxIcon(8, 32).pixmap(32, 32));
    FIcon->setAccessibleName(QStringLiteral("error"));
    FText = new QLabel(text, this);
    FText->setObjectName(QStringLiteral("BoxText"));
    FText->setWordWrap(true);
    FText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    FText->setAccessibleName(text);
    if (FInit.Expanded) {
        FDetails = new TDetailsView(this);
        FDetails->setObjectName(QStringLiteral("Details"));
    }
    BuildButtons();
    if (Button(FInit.CountdownBtn) && FInit.AutoDelay > 0) {
        FNotice = new QLabel(this);
        FNotice->setObjectName(QStringLiteral("CountdownNotice"));
        // Shown anew for each announcement: the box keeps its size meanwhile.
        QSizePolicy policy = FNotice->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        FNotice->setSizePolicy(policy);
        FNotice->hide();
    }
    LayOut();
    FTimer.setInterval(kCountdownPeriodMs);
    connect(&FTimer, &QTimer::timeout, this, &TExceptionBox::CountdownTick);
    StartCountdown();
}

TExceptionBox::~TExceptionBox() = default;

TBoxButton *TExceptionBox::Button(int Action) const
{
    return Action >= 0 && Action < kBoxButtonCount ? FButtons[Action] : nullptr;
}

void TExceptionBox::BuildButtons()
{
    const bool isShort = FInit.Mode != bmFull;
    TBoxButton *defaultButton = nullptr;
    int widest = 0;
    for (int i = 0; i < kBoxButtonCount; ++i) {
        const TUiButtonState &state = FInit.Buttons[i];
        if (!state.Visible)
            continue;
        auto *button = new TBoxButton(i, QString::fromStdString(state.Caption), this);
        button->setObjectName(QStringLiteral("BoxButton%1").arg(i));
        const bool cantContinue = i == actContinue && !state.Enabled;
        button->setIcon(BoxIcon(cantContinue ? 7 : i, 16));
        button->setEnabled(state.Enabled);
        connect(button, &QPushButton::clicked, this, [this, i] { Pressed(i); });
        FButtons[i] = button;
        int width = button->sizeHint().width();
        if (isShort)
            width = ShortBoxButtonWidth(width);
        widest = qMax(widest, width);
        if (!defaultButton && (i == FInit.FocusedBtn || (isShort && i == actContinue)))
            defaultButton = button;
    }
    for (TBoxButton *button : FButtons)
        if (button)
            button->setMinimumWidth(widest);
    if (defaultButton && defaultButton->isEnabled()) {
        defaultButton->setDefault(true);
        defaultButton->setFocus(Qt::OtherFocusReason);
    }
}

void TExceptionBox::LayOut()
{
    auto *grid = new QGridLayout(this);
    grid->setColumnStretch(1, 1);
    grid->addWidget(FIcon, 0, 0, Qt::AlignTop);
    grid->addWidget(FText, 0, 1);
    int row = 1;
    if (FDetails) {
        grid->addWidget(FDetails, row++, 0, 1, 3);
        grid->setRowStretch(1, 1);
    }
    std::vector<TBoxButton *> left, right;
    for (int i = 0; i < kBoxButtonCount; ++i)
        if (FButtons[i])
            (i <= actShowDetails ? left : right).push_back(FButtons[i]);

    auto *rowLayout = new QHBoxLayout;
    if (FInit.Mode != bmFull) {
        // The short box centres its buttons under the text.
        rowLayout->addStretch();
        for (TBoxButton *b : left)
            rowLayout->addWidget(b);
        for (TBoxButton *b : right)
            rowLayout->addWidget(b);
        rowLayout->addStretch();
    } else if (!left.empty() && (right.size() == 2 || right.size() == 3)) {
        // Continue, restart and close stand in a column at the right, the others in the last
        // row; three of them begin beside the text.
        size_t r = 0;
        if (right.size() == 3 && !FDetails)
            grid->addWidget(right[r++], 0, 2, Qt::AlignTop);
        for (; r < right.size(); ++r)
            grid->addWidget(right[r], row + int(r) - (right.size() == 3 && !FDetails ? 1 : 0), 2);
        for (TBoxButton *b : left)
            rowLayout->addWidget(b);
        rowLayout->addStretch();
        const int last = row + int(right.size()) - 1 - (right.size() == 3 && !FDetails ? 1 : 0);
        grid->addLayout(rowLayout, last, 0, 1, 2);
        rowLayout = nullptr;
    } else {
        for (TBoxButton *b : left)
            rowLayout->addWidget(b);
        rowLayout->addStretch();
        for (TBoxButton *b : right)
            rowLayout->addWidget(b);
    }
    if (rowLayout)
        grid->addLayout(rowLayout, row, 0, 1, 3);
    if (FNotice)
        grid->addWidget(FNotice, grid->rowCount(), 0, 1, 3);

    if (FInit.Mode == bmFull)
        setMinimumWidth(kFullMinimumWidth);
    if (FDetails) {
        // The expanded box may be resized; its initial size is its least.
        resize(qMax(kFullMinimumWidth, sizeHint().width()), sizeHint().height() + kExpandedHeight);
        setMinimumSize(size());
        setSizeGripEnabled(true);
    } else {
        grid->setSizeConstraint(QLayout::SetFixedSize);
    }
    // Tab goes through the buttons in their order.
    QWidget *previous = FDetails ? static_cast<QWidget *>(FDetails->tabBar()) : nullptr;
    for (TBoxButton *b : FButtons) {
        if (!b)
            continue;
        if (previous)
            setTabOrder(previous, b);
        previous = b;
    }
}

void TExceptionBox::SetReport(const TUiReport &Report)
{
    if (FDetails)
        FDetails->SetReport(Report);
}

void TExceptionBox::StartCountdown()
{
    TBoxButton *button = Button(FInit.CountdownBtn);
    if (!button || FInit.AutoDelay <= 0)
        return;
    FCountdownStart = FClock();
    ShowSecondsLeft(FInit.AutoDelay);
    FTimer.start();
}

void TExceptionBox::ShowSecondsLeft(int Seconds)
{
    if (Seconds == FSecondsLeft)
        return;
    FSecondsLeft = Seconds;
    TBoxButton *button = Button(FInit.CountdownBtn);
    if (!button || !FNotice)
        return;
    // The notice keeps the time left for whoever looks; only its showing is announced.
    const QString text = QString::fromLatin1(kCountdownText).arg(button->accessibleName()).arg(Seconds);
    FNotice->setText(text);
    FNotice->setAccessibleName(text);
    if (Seconds > 0 && Seconds == NearEndSeconds(FInit.AutoDelay) && isVisible())
        AnnounceCountdown();
}

void TExceptionBox::AnnounceCountdown()
{
    if (!FNotice || !FTimer.isActive())
        return;
    FNotice->hide();
    FNotice->show();
}

void TExceptionBox::StopCountdown()
{
    if (!FTimer.isActive())
        return;
    FTimer.stop();
    if (TBoxButton *button = Button(FInit.CountdownBtn))
        button->SetMark(-1);
    if (FNotice)
        FNotice->hide();
    FSecondsLeft = -1;
}

void TExceptionBox::CountdownTick()
{
    TBoxButton *button = Button(FInit.CountdownBtn);
    if (!FTimer.isActive() || !button)
        return;
    const int64_t elapsed = FClock() - FCountdownStart;
    const int width = button->width();
    const int position = CountdownPosition(elapsed, FInit.AutoDelay, width, FInit.UglyBtns);
    button->SetMark(position);
    const int64_t leftMs = int64_t(FInit.AutoDelay) * 1000 - elapsed;
    ShowSecondsLeft(int(qMax<int64_t>(0, (leftMs + 999) / 1000)));
    if (position > CountdownEnd(width, FInit.UglyBtns) || leftMs <= 0) {
        StopCountdown();
        button->click();
    }
}

void TExceptionBox::Pressed(int Button)
{
    StopCountdown();
    emit ActionChosen(BoxButtonAction(FInit, Button));
}

void TExceptionBox::reject()
{
    if (FClosing) {
        QDialog::reject();
        return;
    }
    const int action = BoxCloseAction(FInit);
    if (action != actNone) {
        StopCountdown();
        emit ActionChosen(action);
    }
}

void TExceptionBox::closeEvent(QCloseEvent *Event)
{
    if (FClosing) {
        QDialog::closeEvent(Event);
        return;
    }
    Event->ignore();
    reject();
}

void TExceptionBox::CloseForGood()
{
    FClosing = true;
    StopCountdown();
    close();
}

void TExceptionBox::showEvent(QShowEvent *Event)
{
    QDialog::showEvent(Event);
    if (!FBeeped && FInit.Beep) {
        FBeeped = true;
        BoxBeep();
    }
    raise();
    activateWindow();
    // The platform's own activation request (a window manager hands the keyboard over only on
    // it), and the box is told to screen readers as an alert with its text.
    if (QWindow *window = windowHandle())
        window->requestActivate();
    QAccessibleEvent alert(this, QAccessible::Alert);
    QAccessible::updateAccessibility(&alert);
}

void TExceptionBox::changeEvent(QEvent *Event)
{
    QDialog::changeEvent(Event);
    // The countdown is announced once the box has the keyboard: a screen reader has read the
    // box and its focused button by then, and the countdown follows them.
    if (Event->type() == QEvent::ActivationChange && isActiveWindow() && !FCountdownAnnounced) {
        FCountdownAnnounced = true;
        AnnounceCountdown();
    }
}

} // namespace vyx

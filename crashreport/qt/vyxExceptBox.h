#pragma once
// The exception box, in the crash-UI helper: the message, one button per action the crashed
// process offers, a countdown on one of them, and, when expanded, the report's details. The box
// decides nothing itself: it shows what the init frame says and reports the pressed action;
// the crashed process acts and tells it when to close.

#include "crashreport/ui/vyxCrashUiFrames.h"

#include <QDialog>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <array>
#include <cstdint>
#include <functional>

class QLabel;

namespace vyx {

class TDetailsView;

// Milliseconds of a steady clock (tests put a fake clock in).
using TBoxClock = std::function<int64_t()>;
int64_t SteadyClockMs();

// The audible beep of a box that opens. The default is Qt's; the program puts in its own (the
// desktop event sound) when it runs the helper.
using TBoxBeep = std::function<void()>;
TBoxBeep SetBoxBeep(TBoxBeep Beep);
void BoxBeep();

// A box button: an icon, a caption, and the countdown mark.
class TBoxButton : public QPushButton
{
    Q_OBJECT
public:
    TBoxButton(int Action, const QString &Caption, QWidget *Parent);
    int Action() const { return FAction; }
    // The countdown's position in pixels; negative hides the mark.
    void SetMark(int Position);
    int Mark() const { return FMark; }

protected:
    void paintEvent(QPaintEvent *Event) override;

private:
    int FAction;
    int FMark = -1;
};

class TExceptionBox : public QDialog
{
    Q_OBJECT
public:
    explicit TExceptionBox(const TUiInit &Init, TBoxClock Clock = {}, QWidget *Parent = nullptr);
    ~TExceptionBox() override;

    const TUiInit &Init() const { return FInit; }
    // The button of an action, null when the box has none.
    TBoxButton *Button(int Action) const;
    QLabel *TextLabel() const { return FText; }
    TDetailsView *Details() const { return FDetails; }
    void SetReport(const TUiReport &Report);

    bool CountdownRunning() const { return FTimer.isActive(); }
    int SecondsLeft() const { return FSecondsLeft; }
    // The line under the buttons that says what the countdown will do and when ("close
    // application in 5 seconds"); null without a countdown. A screen reader hears it as a
    // notification twice: when the box shows, and once more near the end.
    QLabel *CountdownNotice() const { return FNotice; }
    void StopCountdown();
    // One step of the countdown (the timer's; a test with a fake clock calls it too).
    void CountdownTick();

    // The crashed process asked the box to go: the next close really closes.
    void CloseForGood();

signals:
    // A button was pressed (Esc and the close box press the one the box stands for).
    void ActionChosen(int Action);

protected:
    void reject() override;
    void closeEvent(QCloseEvent *Event) override;
    void showEvent(QShowEvent *Event) override;
    void changeEvent(QEvent *Event) override;

private:
    void BuildButtons();
    void LayOut();
    void Pressed(int Button);
    void StartCountdown();
    void ShowSecondsLeft(int Seconds);
    // Shows the notice anew, which a screen reader announces.
    void AnnounceCountdown();

    TUiInit FInit;
    TBoxClock FClock;
    std::array<TBoxButton *, kBoxButtonCount> FButtons{};
    QLabel *FIcon = nullptr;
    QLabel *FText = nullptr;
    TDetailsView *FDetails = nullptr;
    QTimer FTimer;
    int64_t FCountdownStart = 0;
    int FSecondsLeft = -1;
    QLabel *FNotice = nullptr;
    bool FCountdownAnnounced = false;
    bool FClosing = false;
    bool FBeeped = false;
};

// The icon "mei<name>" of the reporter's resources, or a stand-in from the style.
QIcon BoxIcon(int Index, int Side);

} // namespace vyx

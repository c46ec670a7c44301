#pragma once
// The modal progress dialog of pastes, drops, imports and folder copies: a named progress bar,
// a percent label and a Cancel button that stops the work after the item it is on.
#include "applib/OverClasses.h"

#include <QElapsedTimer>

#include <cstdint>
#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;

// Position as a percentage of Maximum, in 64-bit arithmetic: 0 for no maximum, at most 100.
int PastePercent(std::int64_t Position, std::int64_t Maximum);

// Set by the Cancel button of the dialog showing, cleared when a dialog is made.
bool PasteCancelled();

class TPasteDialog : public TVistaForm
{
    Q_OBJECT
public:
    explicit TPasteDialog(QWidget *Parent = nullptr);
    ~TPasteDialog() override;

    // Shows the dialog modally and runs Action inside it; the dialog closes when Action returns.
    // Action reports its progress with SetPasteProgress and asks PasteCancelled() between items.
    static void Run(QWidget *Parent, int Maximum, const std::function<void(TPasteDialog &)> &Action);
    // The dialog showing now, or null.
    static TPasteDialog *Current();
    // Closes the dialog showing (cancel); nothing when none shows.
    static void ClosePasteDialog();

    // Any thread: off the GUI thread the values are posted to the dialog.
    void SetPasteProgress(std::int64_t Position, std::int64_t Maximum);
    void SetMaximum(std::int64_t Maximum) { SetPasteProgress(FPosition, Maximum); }
    void SetPosition(std::int64_t Position) { SetPasteProgress(Position, FMaximum); }
    std::int64_t Position() const { return FPosition; }
    std::int64_t Maximum() const { return FMaximum; }

    QProgressBar *ProgressBar() const { return FBar; }
    QLabel *PercentLabel() const { return FPercent; }
    QPushButton *CancelButton() const { return FCancel; }

    // Called on the GUI thread after every change of the progress (tests answer the dialog
    // through it).
    static std::function<void(TPasteDialog &)> OnProgress;

protected:
    bool event(QEvent *Event) override;
    void reject() override;

private:
    void Redraw(bool Force);
    void CancelClicked();

    QProgressBar *FBar;
    QLabel *FPercent;
    QPushButton *FCancel;
    std::int64_t FPosition = 0;
    std::int64_t FMaximum = 0;
    QElapsedTimer FLastRedraw;
    bool FRunning = false;
};

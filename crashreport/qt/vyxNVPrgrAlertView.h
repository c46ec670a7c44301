#pragma once
// The window of the crash reporter's "please wait" alert: a small stay-on-top tool dialog with
// an optional 32 x 32 picture, the step's text and a bar. The user cannot close it (the close
// box and Escape do nothing); the work that opened it closes it. Its bar is named by the step's
// text and takes the focus, so a screen reader reads what is going on.
#include "crashreport/support/vyxNVPrgrAlert.h"

#include <QDialog>
#include <QPointer>

#include <functional>
#include <memory>

class QLabel;
class QProgressBar;

namespace vyx {

class TProgressAlertDialog : public QDialog
{
    Q_OBJECT
public:
    explicit TProgressAlertDialog(QWidget *Parent = nullptr);
    // Title, text, bar and size.
    void ShowState(const TProgressAlertState &State);
    void SetPicture(const QImage &Picture);
    // Hides and deletes the window (the only way it closes).
    void CloseAlert();

    QProgressBar *Bar() const { return FBar; }
    QLabel *TextLabel() const { return FText; }
    QLabel *PictureLabel() const { return FPicture; }

protected:
    void closeEvent(QCloseEvent *Event) override;
    void reject() override {}

private:
    void SizeText(const TProgressAlertState &State);
    QLabel *FPicture;
    QLabel *FText;
    QProgressBar *FBar;
};

// Shows a TIProgressAlert in a TProgressAlertDialog on the GUI thread. The alert may be driven
// from another thread: the view then hands each state over to the GUI thread as a copy. A
// parent window, when given, is disabled while the alert is shown.
class TQtProgressAlertView final : public IProgressAlertView
{
public:
    explicit TQtProgressAlertView(QWidget *Parent = nullptr);
    ~TQtProgressAlertView() override;
    void OpenAlert(const TIProgressAlert &Alert, bool Centered) override;
    void RefreshAlert(const TIProgressAlert &Alert) override;
    void CloseAlert() override;
    // The window; read it on the GUI thread only.
    TProgressAlertDialog *Dialog() const;

    // What the GUI thread keeps; work handed over holds it, so it outlives the view.
    struct TWindow;

private:
    std::shared_ptr<TWindow> FWindow;
};

// An alert shown in this process's window; nothing shows before Show.
IProgressAlertRef NewQtProgressAlert(const std::string &Caption, const std::string &BitmapName,
                                     QWidget *Parent = nullptr);

} // namespace vyx

#pragma once
// The window of the crash reporter's "please wait" alert: a small stay-on-top tool dialog with
// an optional 32 x 32 picture, the step's text and a bar. The user cannot close it (the close
// box and Escape do nothing); the work that opened it closes it. Its bar is named by the step's
// text and takes the focus, so a screen reader reads what is going on.
#include "crashreport/support/vyxNVPrgrAlert.h"

#include <QDialog>
#include <QPointer>

class QLabel;
class QProgressBar;

class TProgressAlertDialog : public QDialog
{
    Q_OBJECT
public:
    explicit TProgressAlertDialog(QWidget *Parent = nullptr);
    // Title, text, bar and size from the alert.
    void ShowState(const TIProgressAlert &Alert);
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
    void SizeText(const TIProgressAlert &Alert);
    QLabel *FPicture;
    QLabel *FText;
    QProgressBar *FBar;
};

// Shows a TIProgressAlert in a TProgressAlertDialog, on the thread that owns the widgets.
// A parent window, when given, is disabled while the alert is shown.
class TQtProgressAlertView final : public IProgressAlertView
{
public:
    explicit TQtProgressAlertView(QWidget *Parent = nullptr) : FParent(Parent) {}
    ~TQtProgressAlertView() override;
    void OpenAlert(const TIProgressAlert &Alert, bool Centered) override;
    void RefreshAlert(const TIProgressAlert &Alert) override;
    void CloseAlert() override;
    TProgressAlertDialog *Dialog() const { return FDialog; }

private:
    void Place(bool Centered);
    QPointer<QWidget> FParent;
    QPointer<TProgressAlertDialog> FDialog;
    bool FDisabledParent = false;
};

// An alert shown in this process's window; nothing shows before Show.
IProgressAlertRef NewQtProgressAlert(const std::string &Caption, const std::string &BitmapName,
                                     QWidget *Parent = nullptr);

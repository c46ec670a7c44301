#include "mailviews/PasteDialogs.h"

#include "applib/GlobStrings.h"
#include "store/FolderNodes.h"

#include <QApplication>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>
#include <exception>

namespace {

const QString kSection = QStringLiteral("PasteDialog");
std::atomic<bool> GCancelled{false};
QPointer<TPasteDialog> GShowing;
// Redraws closer together than this would slow the paste down for nothing.
constexpr qint64 kRedrawMs = 60;

class TProgressEvent : public QEvent
{
public:
    TProgressEvent(std::int64_t Position, std::int64_t Maximum)
        : QEvent(WM_PASTE_PROGRESS), Position(Position), Maximum(Maximum)
    {
    }
    std::int64_t Position, Maximum;
};

} // namespace

std::function<void(TPasteDialog &)> TPasteDialog::OnProgress;

int PastePercent(std::int64_t Position, std::int64_t Maximum)
{
    if (Maximum <= 0 || Position <= 0)
        return 0;
    // Wide enough that Position * 100 never overflows.
    const __int128 Capped = std::min(Position, Maximum);
    return static_cast<int>(Capped * 100 / Maximum);
}

bool PasteCancelled()
{
    return GCancelled.load();
}

TPasteDialog::TPasteDialog(QWidget *Parent) : TVistaForm(Parent)
{
    GCancelled = false;
    setObjectName(QStringLiteral("PasteDialog"));
    setWindowTitle(LangText(kSection, QStringLiteral("Caption")));
    setModal(true);
    FBar = new QProgressBar(this);
    FBar->setObjectName(QStringLiteral("ProgressBar"));
    FBar->setAccessibleName(LangText(kSection, QStringLiteral("Progress")));
    FBar->setTextVisible(false);
    FPercent = new QLabel(this);
    FPercent->setObjectName(QStringLiteral("PercentLabel"));
    FCancel = new QPushButton(LangText(QStringLiteral("Common"), QStringLiteral("Cancel")), this);
    FCancel->setObjectName(QStringLiteral("CancelButton"));
    FCancel->setAccessibleName(FCancel->text());
    connect(FCancel, &QPushButton::clicked, this, [this] { CancelClicked(); });

    auto *Layout = new QVBoxLayout(this);
    Layout->addWidget(FBar);
    Layout->addWidget(FPercent);
    auto *Buttons = new QHBoxLayout();
    Buttons->addStretch();
    Buttons->addWidget(FCancel);
    Layout->addLayout(Buttons);
    Redraw(true);
}

TPasteDialog::~TPasteDialog() = default;

TPasteDialog *TPasteDialog::Current()
{
    return GShowing.data();
}

void TPasteDialog::ClosePasteDialog()
{
    if (TPasteDialog *D = GShowing.data()) {
        D->setResult(QDialog::Rejected);
        QCoreApplication::postEvent(D, new QEvent(QEvent::Close));
    }
}

void TPasteDialog::Run(QWidget *Parent, int Maximum, const std::function<void(TPasteDialog &)> &Action)
{
    TPasteDialog Dialog(Parent);
    Dialog.FMaximum = Maximum;
    Dialog.Redraw(true);
    QPointer<TPasteDialog> Previous = GShowing;
    GShowing = &Dialog;
    // The action starts from the dialog's own loop, so the dialog shows (and Cancel can be
    // pressed) while it works; the dialog ends when the action does, never in the middle of it.
    // What the action throws must not cross the event loop: it is raised again after it.
    std::exception_ptr Failure;
    QTimer::singleShot(0, &Dialog, [&Dialog, &Action, &Failure] {
        Dialog.FRunning = true;
        try {
            Action(Dialog);
        } catch (...) {
            Failure = std::current_exception();
        }
        Dialog.FRunning = false;
        Dialog.done(Failure || PasteCancelled() ? QDialog::Rejected : QDialog::Accepted);
    });
    Dialog.exec();
    GShowing = Previous;
    if (Failure)
        std::rethrow_exception(Failure);
}

void TPasteDialog::SetPasteProgress(std::int64_t Position, std::int64_t Maximum)
{
    if (QThread::currentThread() != thread()) {
        QCoreApplication::postEvent(this, new TProgressEvent(Position, Maximum));
        return;
    }
    if (Position == FPosition && Maximum == FMaximum)
        return;
    FPosition = Position;
    FMaximum = Maximum;
    Redraw(false);
    if (OnProgress)
        OnProgress(*this);
}

void TPasteDialog::Redraw(bool Force)
{
    const int Percent = PastePercent(FPosition, FMaximum);
    // The bar counts in percent, so that counts beyond an int fit too; it and the label change
    // only with the percentage, so a screen reader is not flooded.
    FBar->setRange(0, 100);
    FBar->setValue(Percent);
    const QString Text = LangFormat(kSection, QStringLiteral("Percent"), {Percent});
    if (FPercent->text() != Text)
        FPercent->setText(Text);
    // Letting the dialog paint (and Cancel be pressed) is what costs: at most every 60 ms.
    if (Force || (FLastRedraw.isValid() && FLastRedraw.elapsed() <= kRedrawMs))
        return;
    FLastRedraw.start();
    QCoreApplication::processEvents();
}

void TPasteDialog::CancelClicked()
{
    GCancelled = true;
    FCancel->setEnabled(false);
    if (!FRunning)
        done(QDialog::Rejected);
}

void TPasteDialog::reject()
{
    // Escape and closing the window ask the same as Cancel: the work stops after its item.
    if (FRunning) {
        GCancelled = true;
        FCancel->setEnabled(false);
        return;
    }
    TVistaForm::reject();
}

bool TPasteDialog::event(QEvent *Event)
{
    if (Event->type() == WM_PASTE_PROGRESS) {
        const auto *P = static_cast<TProgressEvent *>(Event);
        SetPasteProgress(P->Position, P->Maximum);
        return true;
    }
    return TVistaForm::event(Event);
}

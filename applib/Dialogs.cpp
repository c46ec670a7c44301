/*
 * Builds modal dialogs row by row from font-based metrics. Free layout functions turn a
 * TDialogMetrics into button widths, label rows, client heights and button rectangles, and TDialog
 * applies them while moving FRowTop down the current container, which is the dialog itself or an
 * open tab sheet. Bound controls write back to their properties or variables only from OkClick,
 * after Validate passes, and a TValueKeeper snapshot undoes earlier stores if one throws. Anchors
 * record each control's right margin, so resizing the dialog or a watched sheet stretches or moves
 * it. The file and folder choosers and the modal runner are process-wide hooks that callers can
 * swap, and TFindRichEdit assembles its find dialog from these same pieces.
 */
#include "applib/Dialogs.h"

#include "applib/GFileUtils.h"
#include "applib/GlobStringsWidgets.h"
#include "applib/History.h"
#include "applib/IniProps.h"
#include "applib/MyBoxes.h"

#include <QApplication>
#include <QEvent>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMetaProperty>
#include <QResizeEvent>
#include <QScreen>
#include <QTabBar>
#include <QTabWidget>

#include <algorithm>

// ----- layout arithmetic

int TDialogMetrics::ButtonHeight() const
{
    // 14/8 of the character height, scaled through MulDiv; for example, CharHeight 16 gives 28.
    return MulDiv(14, CharHeight, 8);
}

TDialogMetrics TDialogMetrics::Of(const QFontMetrics &Metrics)
{
    return {Metrics.averageCharWidth(), Metrics.height()};
}

int CaptionWidth(const QFontMetrics &Metrics, const QString &Caption)
{
    // Drops mnemonic ampersands before measuring: an '&' with a character after it is skipped and
    // that character kept, so "&Open" measures as "Open" and "&&" as one '&'; a trailing '&'
    // stays.
    QString shown;
    for (qsizetype i = 0; i < Caption.size(); ++i) {
        if (Caption[i] == u'&' && i + 1 < Caption.size())
            ++i;
        shown += Caption[i];
    }
    return Metrics.horizontalAdvance(shown);
}

int CalcButtonWidth(const TDialogMetrics &M, int CaptionWidth)
{
    // Rounds the width up to the next whole multiple of unit, always above w. Example:
    // AvgCharWidth 7, ButtonHeight 28 gives unit 45; a caption of 40 gives w 68 and a width of
    // (68/45 + 1) * 45 = 90. std::max keeps unit at least 1, so the division never divides by
    // zero.
    const int w = CaptionWidth + 4 * M.AvgCharWidth;
    const int unit = std::max(1, MulDiv(162, M.ButtonHeight(), 100));
    return (w / unit + 1) * unit;
}

QSize FitClientHeight(const TDialogMetrics &M, int RowTop, QSize Client)
{
    // The height is the next row top, plus one button, plus 9/13 of a line. For example, RowTop
    // 100 with CharHeight 16 gives 100 + 28 + 11 = 139. A dialog wider than it is tall is then
    // widened to at least 1.62 times that height: a width of 200 becomes 225. A dialog that is not
    // wider than it is tall keeps its width.
    const int height = RowTop + M.ButtonHeight() + MulDiv(9, M.CharHeight, 13);
    int width = Client.width();
    if (width > height)
        width = std::max(width, MulDiv(162, height, 100));
    return {width, height};
}

int GrowClientWidth(int ClientWidth, int Wanted, int ScreenWidth)
{
    // Never shrinks the client.
    if (Wanted <= ClientWidth)
        return ClientWidth;
    // Caps at the screen width but never below the current width: client 300, wanted 2000, screen
    // 1600 gives 1600. A screen width of 0 means no screen is known, and the wanted width is used
    // unclamped.
    return ScreenWidth > 0 ? std::max(ClientWidth, std::min(Wanted, ScreenWidth)) : Wanted;
}

int CaptionClientWidth(const TDialogMetrics &M, int CaptionWidth, int ClientWidth)
{
    // Twice the larger of the current width and the caption plus three characters: caption 100,
    // AvgCharWidth 7, client 80 gives 2 * 121 = 242.
    return 2 * std::max(ClientWidth, CaptionWidth + 3 * M.AvgCharWidth);
}

int RowWidth(const TDialogMetrics &M, int ClientWidth)
{
    // A row leaves one average character of margin on each side of the container.
    return ClientWidth - 2 * M.AvgCharWidth;
}

int RowLeft(const TDialogMetrics &M)
{
    return M.AvgCharWidth;
}

TLabelledRow PlaceLabelFor(const TDialogMetrics &M, const QRect &Control, int LabelWidth, int CaptionWidth,
                           int ParentWidth)
{
    // A negative LabelWidth means the label is as wide as its own caption.
    if (LabelWidth < 0)
        LabelWidth = CaptionWidth;
    TLabelledRow row;
    // The label takes the control's old left and top edges; the control moves right past the label
    // plus a three-character gap.
    row.Label = QRect(Control.left(), Control.top(), LabelWidth, M.CharHeight);
    const int left = Control.left() + LabelWidth + 3 * M.AvgCharWidth;
    // The control runs to one character short of the parent's right edge, and is at least one
    // character wide. Example: control left 7, label 50, AvgCharWidth 7, parent 300 gives left 78
    // and width 215.
    const int width = std::max(M.AvgCharWidth, ParentWidth - M.AvgCharWidth - left);
    row.Control = QRect(left, Control.top(), width, Control.height());
    return row;
}

int CommonLabelWidth(const QList<int> &CaptionWidths)
{
    // Returns 0 for an empty list.
    int widest = 0;
    for (int w : CaptionWidths)
        widest = std::max(widest, w);
    return widest;
}

TOkCancelRects PlaceOkCancel(const TDialogMetrics &M, QSize Client, int OkCaptionWidth, int CancelCaptionWidth)
{
    const int h = M.ButtonHeight();
    // Both buttons sit one character above the bottom edge.
    const int top = Client.height() - M.AvgCharWidth - h;
    const int cancelWidth = CalcButtonWidth(M, CancelCaptionWidth);
    const int okWidth = CalcButtonWidth(M, OkCaptionWidth);
    TOkCancelRects r;
    // Cancel is rightmost, with one character of margin; OK sits to its left, one character apart.
    // Each is rounded by CalcButtonWidth.
    r.Cancel = QRect(Client.width() - M.AvgCharWidth - cancelWidth, top, cancelWidth, h);
    r.Ok = QRect(r.Cancel.left() - M.AvgCharWidth - okWidth, top, okWidth, h);
    return r;
}

QRect PlaceCloseButton(const TDialogMetrics &M, QSize Client, int RowTop, int CaptionWidth, int Left, int Top)
{
    const int w = CalcButtonWidth(M, CaptionWidth);
    // A negative Left centres the button horizontally; a negative Top puts it at the current row
    // top.
    return QRect(Left < 0 ? (Client.width() - w) / 2 : Left, Top < 0 ? RowTop : Top, w, M.ButtonHeight());
}

// ----- choosers and runner

namespace {

QString DefaultFileChooser(QWidget *Parent, const QString &Title, const QString &Start, const QString &Filter)
{
    return QFileDialog::getOpenFileName(Parent, Title, Start, Filter);
}

QString DefaultFolderChooser(QWidget *Parent, const QString &Start)
{
    return QFileDialog::getExistingDirectory(Parent, QString(), Start);
}

TBrowseChoosers &Choosers()
{
    // Function-local statics are built on first use, so the defaults exist before any caller swaps
    // them.
    static TBrowseChoosers choosers{DefaultFileChooser, DefaultFolderChooser};
    return choosers;
}

TDialogRunner &Runner()
{
    static TDialogRunner runner;
    return runner;
}

// The live dialogs, oldest first.
std::vector<QPointer<TDialog>> &LiveDialogs()
{
    // QPointer entries become null when their dialog is destroyed; Init and the destructor purge
    // those null entries.
    static std::vector<QPointer<TDialog>> dialogs;
    return dialogs;
}

int ScreenWidth()
{
    QScreen *screen = QGuiApplication::primaryScreen();
    // Returns 0 without a primary screen, which GrowClientWidth treats as no limit.
    return screen ? screen->availableGeometry().width() : 0;
}

QString CommonText(const char *Key)
{
    return GlobStrings().GetCommonString(QString::fromLatin1(Key));
}

} // namespace

TBrowseChoosers SetBrowseChoosers(TBrowseChoosers NewChoosers)
{
    // A null entry puts the default back, so neither chooser is ever empty. The previous pair is
    // returned so a caller can restore it.
    TBrowseChoosers previous = Choosers();
    Choosers().File = NewChoosers.File ? NewChoosers.File : DefaultFileChooser;
    Choosers().Folder = NewChoosers.Folder ? NewChoosers.Folder : DefaultFolderChooser;
    return previous;
}

TDialogRunner SetDialogRunner(TDialogRunner NewRunner)
{
    TDialogRunner previous = Runner();
    // An empty runner makes ShowModal fall back to exec().
    Runner() = std::move(NewRunner);
    return previous;
}

TDialog *CurrentDialog()
{
    auto &dialogs = LiveDialogs();
    // Walks from newest to oldest and skips entries whose dialog is gone.
    for (auto it = dialogs.rbegin(); it != dialogs.rend(); ++it)
        if (*it)
            return *it;
    return nullptr;
}

// ----- buttons

TBrowseButton::TBrowseButton(QLineEdit *Edit, QWidget *Parent) : QPushButton(Parent), FEdit(Edit)
{
}

TShellButton::TShellButton(const QString &Caption, const QString &ShellStr, QWidget *Parent)
    : QPushButton(Caption, Parent), FShellStr(ShellStr)
{
    // The connection's context is this, so the lambda's capture does not outlive the button.
    connect(this, &QPushButton::clicked, this, [this] { ShellOpenFile(FShellStr); });
}

// ----- TDialog

TDialog::TDialog(QWidget *Parent) : TVistaForm(Parent)
{
    Init();
}

TDialog::TDialog(const QString &Caption, QWidget *Parent) : TVistaForm(Parent)
{
    Init();
    if (!Caption.isEmpty()) {
        setWindowTitle(Caption);
        // Widens the dialog so the title fits, within the screen width. This happens after Init,
        // so FMetrics already reflects the main form's font.
        const int wanted = CaptionClientWidth(FMetrics, CaptionWidth(fontMetrics(), Caption), width());
        SetClientSize({::GrowClientWidth(width(), wanted, ScreenWidth()), height()});
    }
}

void TDialog::Init()
{
    auto &dialogs = LiveDialogs();
    // Dead entries are purged before this dialog is registered, so the list does not keep growing.
    dialogs.erase(std::remove(dialogs.begin(), dialogs.end(), nullptr), dialogs.end());
    dialogs.emplace_back(this);
    // The font is taken before the metrics, so every later measurement matches what the controls
    // draw with.
    if (QWidget *main = TGlobMenus::MainForm())
        setFont(main->font());
    FMetrics = TDialogMetrics::Of(fontMetrics());
    // The first row starts one character below the top.
    FRowTop = FMetrics.AvgCharWidth;
    setSizeGripEnabled(false);
    // The starting size is 10 characters by two button heights; FitControlWidth and
    // FitClientHeight grow it as rows are added.
    SetClientSize({10 * FMetrics.AvgCharWidth, 2 * FMetrics.ButtonHeight()});
}

TDialog::~TDialog()
{
    auto &dialogs = LiveDialogs();
    // Removes this dialog together with any dead entries.
    dialogs.erase(std::remove_if(dialogs.begin(), dialogs.end(),
                                 [this](const QPointer<TDialog> &d) { return !d || d == this; }),
                  dialogs.end());
}

std::unique_ptr<TDialog> TDialog::CreateByName(const QString &Key)
{
    // The caption is looked up by key, and the key doubles as the object name.
    auto dialog = std::make_unique<TDialog>(GlobStrings().ValueOf(Key));
    dialog->setObjectName(Key);
    return dialog;
}

std::unique_ptr<TDialog> TDialog::CreateByNumber(int Number, int Section)
{
    TGlobStrings &table = GlobStrings();
    // A negative Section means the table's current section. A missing snapshot or id leaves the
    // caption empty, and the constructor then skips the title widening.
    const int section = Section < 0 ? table.CurrentSection() : Section;
    QString caption;
    if (const TIniSnapshot data = table.Snapshot())
        if (const TIniEntry *e = data->FindId(section, Number))
            caption = e->Value;
    return std::make_unique<TDialog>(caption);
}

bool TDialog::ShowModal()
{
    // The runner hook can replace exec(); only QDialog::Accepted counts as true.
    const int result = Runner() ? Runner()(*this) : exec();
    return result == QDialog::Accepted;
}

bool TDialog::Execute()
{
    // OK and Cancel are added only when no OK button exists. AddCloseButton also sets FOkButton,
    // so a dialog with a close button gets neither.
    if (!FOkButton)
        AddOkCancelButtons();
    return ShowModal();
}

QString TDialog::NumberText(int Number) const
{
    // Unknown ids give an empty string rather than a lookup result.
    return GlobStrings().IndexOfId(Number) >= 0 ? GlobStrings().Get(Number) : QString();
}

QString TDialog::KeyText(const QString &Key) const
{
    return GlobStrings().ValueOf(Key);
}

QWidget *TDialog::Container() const
{
    // While a tab sheet is open, new rows go onto it; otherwise they go onto the dialog.
    return FSheet ? FSheet.data() : const_cast<TDialog *>(this);
}

int TDialog::ContainerWidth() const
{
    if (!FSheet)
        return width();
    // A sheet not laid out yet is as wide as the page control's inside; the anchors keep the
    // rows right once the page control has placed it.
    return FSheet->width() > 100 ? FSheet->width() : FPageControl->width() - 4;
}

void TDialog::SetClientSize(QSize Size)
{
    // setFixedSize both sizes the dialog and stops the user from resizing it. The dialog's own
    // children are re-anchored afterwards.
    setFixedSize(Size);
    ApplyAnchors(this);
}

void TDialog::WatchContainer(QWidget *W)
{
    // Resize events on W then reach eventFilter, which re-anchors W's children.
    W->installEventFilter(this);
}

void TDialog::Anchor(QWidget *Control, TAnchor Kind)
{
    QWidget *parent = Control->parentWidget();
    // The margin is the gap from the control's right edge to its parent's right edge: parent 300
    // with a control whose right edge is 292 gives 7.
    const int margin = parent->width() - Control->geometry().right() - 1;
    for (TAnchored &a : FAnchors)
        if (a.Control == Control) {
            // Anchoring the same control again updates its entry rather than adding a second one.
            a.Kind = Kind;
            a.Margin = margin;
            return;
        }
    FAnchors.push_back({Control, Kind, margin});
}

void TDialog::ApplyAnchors(QWidget *Parent)
{
    for (const TAnchored &a : FAnchors) {
        // Skips controls that were destroyed and those that live on another container.
        if (!a.Control || a.Control->parentWidget() != Parent)
            continue;
        QRect g = a.Control->geometry();
        const int right = Parent->width() - a.Margin;  // one past the right edge
        // A stretched control keeps its left edge and stays at least one character wide; any other
        // kind keeps its width and moves. Example: the parent grows from 300 to 400 with margin 7
        // and left 78, and the stretched width becomes 315.
        if (a.Kind == anStretch)
            g.setWidth(std::max(FMetrics.AvgCharWidth, right - g.left()));
        else
            g.moveLeft(right - g.width());
        a.Control->setGeometry(g);
    }
}

bool TDialog::eventFilter(QObject *Watched, QEvent *Event)
{
    // Only widget resizes re-anchor, and the event always passes on to the base class.
    if (Event->type() == QEvent::Resize && Watched->isWidgetType())
        ApplyAnchors(static_cast<QWidget *>(Watched));
    return TVistaForm::eventFilter(Watched, Event);
}

void TDialog::resizeEvent(QResizeEvent *Event)
{
    TVistaForm::resizeEvent(Event);
    // Anchors run after the base handler, so they work from the new width.
    ApplyAnchors(this);
}

int TDialog::MaxTextWidth(const QStringList &Texts) const
{
    int widest = 0;
    for (const QString &t : Texts)
        widest = std::max(widest, CaptionWidth(fontMetrics(), t));
    return widest;
}

void TDialog::GrowClientWidth(int Width)
{
    SetClientSize({::GrowClientWidth(width(), Width, ScreenWidth()), height()});
}

void TDialog::FitControlWidth(QWidget *Control)
{
    // Right is one past the control's right edge plus one character of margin: a right edge at 299
    // with AvgCharWidth 7 gives 307.
    int right = Control->geometry().right() + 1 + FMetrics.AvgCharWidth;
    // On a tab sheet the dialog must hold the sheet's margins too.
    if (FSheet && Control->parentWidget() == FSheet)
        right += width() - ContainerWidth();
    GrowClientWidth(right);
}

int TDialog::RowWidth() const
{
    return ::RowWidth(FMetrics, ContainerWidth());
}

int TDialog::RowLeft() const
{
    return ::RowLeft(FMetrics);
}

void TDialog::PlaceRow(QWidget *Control, const QString &Caption)
{
    // Reparents the control to the current container when needed.
    if (Control->parentWidget() != Container())
        Control->setParent(Container());
    const QSize hint = Control->sizeHint();
    // Line edits, combo boxes, item views, sliders and tab widgets take the full row width and are
    // anchored to stretch; other controls keep their size hint's width.
    const bool stretches = qobject_cast<QLineEdit *>(Control) || qobject_cast<QComboBox *>(Control) ||
                           qobject_cast<QAbstractItemView *>(Control) || qobject_cast<QSlider *>(Control) ||
                           qobject_cast<QTabWidget *>(Control);
    int height = hint.height();
    if (qobject_cast<QAbstractItemView *>(Control))
        height = 6 * FMetrics.CharHeight;
    const int width = stretches ? RowWidth() : hint.width();
    Control->setGeometry(RowLeft(), FRowTop, std::max(width, FMetrics.AvgCharWidth), height);
    if (stretches)
        Anchor(Control, anStretch);
    // The width is fitted before the label is added. PlaceLabelFor then shrinks the control to fit
    // inside the parent's width, so the label does not widen the dialog.
    FitControlWidth(Control);
    if (!Caption.isEmpty())
        AddLabelFor(Control, Caption);
    Control->show();
    // The next row starts half a line below this one.
    FRowTop += height + FMetrics.CharHeight / 2;
}

QLabel *TDialog::AddLabelFor(QWidget *Control, const QString &Caption, int LabelWidth)
{
    QLabel *label = LabelFor(Control, Caption);
    // Uses the control's current rectangle, so the label takes the control's left edge.
    const TLabelledRow row = PlaceLabelFor(FMetrics, Control->geometry(), LabelWidth,
                                           CaptionWidth(fontMetrics(), Caption), Control->parentWidget()->width());
    label->setGeometry(row.Label);
    Control->setGeometry(row.Control);
    // Every labelled control is anchored to stretch, whatever its kind.
    Anchor(Control, anStretch);
    label->show();
    // An editable combo box is entered in its line edit, which the screen reader names too.
    if (auto *combo = qobject_cast<QComboBox *>(Control))
        if (QLineEdit *edit = combo->lineEdit())
            edit->setAccessibleName(Control->accessibleName());
    return label;
}

QList<QLabel *> TDialog::AddLabelsFor(const QList<QWidget *> &Controls, const QStringList &Captions)
{
    // Every label gets the widest caption's width, so the controls line up in one column. Pairs
    // beyond the shorter of the two lists are ignored.
    QList<int> widths;
    for (const QString &c : Captions)
        widths << CaptionWidth(fontMetrics(), c);
    const int common = CommonLabelWidth(widths);
    QList<QLabel *> labels;
    for (qsizetype i = 0; i < Controls.size() && i < Captions.size(); ++i)
        labels << AddLabelFor(Controls[i], Captions[i], common);
    return labels;
}

void TDialog::AlignBrowseButton(QPushButton *Button, QWidget *Edit)
{
    QWidget *parent = Edit->parentWidget();
    if (Button->parentWidget() != parent)
        Button->setParent(parent);
    const int w = CalcButtonWidth(FMetrics, CaptionWidth(fontMetrics(), Button->text()));
    // The button sits one character from the parent's right edge, on the edit's top. The edit's
    // right edge is then pulled in to leave a four-character gap. Example: parent 300, button 90,
    // AvgCharWidth 7 gives a left of 203 and an edit right edge of 174.
    const int left = parent->width() - FMetrics.AvgCharWidth - w;
    Button->setGeometry(left, Edit->y(), w, FMetrics.ButtonHeight());
    Anchor(Button, anRight);
    QRect g = Edit->geometry();
    g.setRight(left - 4 * FMetrics.AvgCharWidth - 1);
    Edit->setGeometry(g);
    Anchor(Edit, anStretch);
    Button->show();
}

void TDialog::ArrangeColumns(const QList<QList<QWidget *>> &Groups)
{
    // The labels of the grouped controls move with them.
    auto membersOf = [](const QList<QWidget *> &Group) {
        // Null entries are skipped. A label counts as a member when it is a direct child of the
        // control's parent and its buddy is that control.
        QList<QWidget *> members;
        for (QWidget *w : Group) {
            if (!w)
                continue;
            members << w;
            for (QLabel *l : w->parentWidget()->findChildren<QLabel *>(QString(), Qt::FindDirectChildrenOnly))
                if (l->buddy() == w)
                    members << l;
        }
        return members;
    };
    // Top becomes the smallest y over all members; if it stays -1, no group had a member and
    // nothing moves.
    int top = -1;
    for (const QList<QWidget *> &g : Groups)
        for (QWidget *w : membersOf(g))
            top = top < 0 ? w->y() : std::min(top, w->y());
    if (top < 0)
        return;
    int left = RowLeft();
    int tallest = 0;
    for (const QList<QWidget *> &g : Groups) {
        const QList<QWidget *> members = membersOf(g);
        if (members.isEmpty())
            continue;
        QRect bounds;
        for (QWidget *w : members)
            bounds |= w->geometry();
        // Each group's bounding rectangle is shifted so its top-left corner lands at (left, top).
        // The next column starts two characters past its width.
        const QPoint shift(left - bounds.left(), top - bounds.top());
        for (QWidget *w : members) {
            // Dropping the anchors matters because margins recorded before the move would drag the
            // control back to the right edge on the next resize.
            FAnchors.erase(std::remove_if(FAnchors.begin(), FAnchors.end(),
                                          [w](const TAnchored &a) { return a.Control == w; }),
                           FAnchors.end());
            w->move(w->pos() + shift);
            FitControlWidth(w);
        }
        left += bounds.width() + 2 * FMetrics.AvgCharWidth;
        tallest = std::max(tallest, bounds.height());
    }
    // The next row starts half a line below the tallest column.
    FRowTop = top + tallest + FMetrics.CharHeight / 2;
}

void TDialog::SetTrackBarRange(TVarTrackBar *TrackBar, int Position, int Min, int Max)
{
    TrackBar->setRange(Min, Max);
    // The page step is a tenth of the range, at least 1: 0..100 gives 10, and 0..5 gives 1.
    TrackBar->setPageStep(std::max(1, (Max - Min) / 10));
    TrackBar->setValue(Position);
}

void TDialog::EndPages()
{
    // Does nothing unless a sheet is open.
    if (!FPageControl || !FSheet)
        return;
    // The page control holds the tallest sheet; rows after it go onto the dialog again.
    int tallest = 0;
    // Each page counts as tall as its lowest direct child plus one character; the tallest page
    // sets the height.
    for (int i = 0; i < FPageControl->count(); ++i) {
        int bottom = 0;
        for (QWidget *w : FPageControl->widget(i)->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
            bottom = std::max(bottom, w->geometry().bottom() + 1);
        tallest = std::max(tallest, bottom + FMetrics.AvgCharWidth);
    }
    // The frame adds the tab bar's height and two characters.
    const int frame = FPageControl->tabBar()->sizeHint().height() + 2 * FMetrics.AvgCharWidth;
    QRect g = FPageControl->geometry();
    g.setHeight(tallest + frame);
    FPageControl->setGeometry(g);
    // Closing the sheet sends later rows back to the dialog, one character below the page control.
    FSheet = nullptr;
    FRowTop = g.bottom() + 1 + FMetrics.AvgCharWidth;
}

void TDialog::FitClientHeight()
{
    // Pages are closed first, so FRowTop already lies below the page control.
    EndPages();
    SetClientSize(::FitClientHeight(FMetrics, FRowTop, size()));
}

QPushButton *TDialog::MakeButton(const QString &Caption, const QString &Name)
{
    auto *button = new QPushButton(Caption, this);
    button->setObjectName(Name);
    return button;
}

void TDialog::AddOkCancelButtons()
{
    // The height is fitted first, so it reserves a bottom band for the buttons that PlaceOkCancel
    // places within size().
    FitClientHeight();
    FOkButton = MakeButton(CommonText("Ok"), QStringLiteral("OkButton"));
    FCancelButton = MakeButton(CommonText("Cancel"), QStringLiteral("CancelButton"));
    const TOkCancelRects r = PlaceOkCancel(FMetrics, size(), CaptionWidth(fontMetrics(), FOkButton->text()),
                                           CaptionWidth(fontMetrics(), FCancelButton->text()));
    FOkButton->setGeometry(r.Ok);
    FCancelButton->setGeometry(r.Cancel);
    // Enter triggers OK, which goes through OkClick's validation and storing rather than straight
    // to accept().
    FOkButton->setDefault(true);
    connect(FOkButton, &QPushButton::clicked, this, [this] { OkClick(); });
    // Cancel rejects without storing any value.
    connect(FCancelButton, &QPushButton::clicked, this, &QDialog::reject);
}

QPushButton *TDialog::AddCloseButton(int Left, int Top)
{
    // Only a fully automatic placement fits the height; an explicit position leaves the size
    // alone.
    if (Left < 0 && Top < 0)
        FitClientHeight();
    QPushButton *button = MakeButton(CommonText("Close"), QStringLiteral("CloseButton"));
    button->setGeometry(PlaceCloseButton(FMetrics, size(), FRowTop, CaptionWidth(fontMetrics(), button->text()),
                                         Left, Top));
    button->setDefault(true);
    // Escape closes too, with the same result.
    connect(button, &QPushButton::clicked, this, &QDialog::accept);
    // Recorded as FOkButton, so Execute adds no OK and Cancel pair.
    FOkButton = button;
    return button;
}

// ----- rows

QLabel *TDialog::AddLabel(int Number)
{
    // A number below 1 gives an empty label set to the full row width.
    QLabel *label = AddTextLabel(Number < 1 ? QString() : NumberText(Number));
    if (Number < 1)
        label->setFixedWidth(RowWidth());
    return label;
}

QLabel *TDialog::AddTextLabel(const QString &Text)
{
    auto *label = new QLabel(Text, Container());
    // The label is at least one character wide, so an empty text still takes space.
    const int w = std::max(FMetrics.AvgCharWidth, CaptionWidth(fontMetrics(), Text));
    label->setGeometry(RowLeft(), FRowTop, w, FMetrics.CharHeight);
    FitControlWidth(label);
    label->show();
    // Label rows advance by a line plus 5 pixels, less than PlaceRow's half-line gap for larger
    // rows.
    FRowTop += FMetrics.CharHeight + 5;
    return label;
}

QLabel *TDialog::AddKeyLabel(const QString &Key)
{
    QLabel *label = AddTextLabel(KeyText(Key));
    label->setObjectName(Key);
    return label;
}

TVarCheck *TDialog::AddPropCheck(QObject *Obj, const char *PropName)
{
    // The property name is both the key for the caption and the object name.
    auto *check = new TVarCheck(KeyText(QString::fromLatin1(PropName)), Container());
    check->setObjectName(QString::fromLatin1(PropName));
    check->BindProperty(Obj, PropName);
    PlaceRow(check, QString());
    return check;
}

TVarCheck *TDialog::AddVarCheck(bool *Var, const QString &Key)
{
    auto *check = new TVarCheck(KeyText(Key), Container());
    check->setObjectName(Key);
    check->BindVar(Var);
    PlaceRow(check, QString());
    return check;
}

TVarEdit *TDialog::AddPropEdit(QObject *Obj, const char *PropName)
{
    // A throwaway binding only reads the property's type. Non-enum int, long long and short
    // properties get a TIntEdit.
    TPropBinding probe;
    probe.Bind(Obj, PropName);
    const int type = probe.Property().metaType().id();
    const bool whole = !probe.Property().isEnumType() &&
                       (type == QMetaType::Int || type == QMetaType::LongLong || type == QMetaType::Short);
    TVarEdit *edit = whole ? new TIntEdit(Container()) : new TVarEdit(Container());
    edit->setObjectName(QString::fromLatin1(PropName));
    edit->BindProperty(Obj, PropName);
    // The label caption is looked up with the property name as the key.
    PlaceRow(edit, KeyText(QString::fromLatin1(PropName)));
    return edit;
}

TVarEdit *TDialog::AddVarEditById(QString *Text, int Number)
{
    auto *edit = new TVarEdit(Container());
    edit->BindVar(Text);
    PlaceRow(edit, NumberText(Number));
    return edit;
}

TVarEdit *TDialog::AddEdit()
{
    auto *edit = new TVarEdit(Container());
    PlaceRow(edit, QString());
    return edit;
}

TVarCombo *TDialog::AddCombo()
{
    auto *combo = new TVarCombo(Container());
    PlaceRow(combo, QString());
    return combo;
}

TVarCombo *TDialog::AddComboById(int Number)
{
    auto *combo = new TVarCombo(Container());
    PlaceRow(combo, NumberText(Number));
    return combo;
}

TVarCombo *TDialog::AddPropCombo(QObject *Obj, const char *PropName, int Offset)
{
    auto *combo = new TVarCombo(Container());
    combo->setObjectName(QString::fromLatin1(PropName));
    combo->BindProperty(Obj, PropName, Offset);
    PlaceRow(combo, KeyText(QString::fromLatin1(PropName)));
    return combo;
}

TVarCombo *TDialog::AddPropHistoryCombo(QObject *Obj, const char *PropName)
{
    auto *combo = new TVarCombo(Container());
    combo->setObjectName(QString::fromLatin1(PropName));
    combo->BindProperty(Obj, PropName);
    // The bound value is read before the history replaces the items, since clear() drops it from
    // the list.
    const QString value = combo->currentText();
    // The history list is named after the property.
    const QString history = QString::fromLatin1(PropName);
    combo->SetHistoryName(history);
    if (THistory *h = GlobalHistory()) {
        combo->clear();
        combo->addItems(h->Items(history));
    }
    // The property's own value is shown; without one, the most recent entry.
    if (!value.isEmpty())
        combo->setEditText(value);
    else if (combo->count() > 0)
        combo->setCurrentIndex(0);
    PlaceRow(combo, KeyText(history));
    return combo;
}

TVarCombo *TDialog::AddHistoryCombo(QString *Text, const QString &HistoryName, int Number)
{
    auto *combo = new TVarCombo(Container());
    combo->BindVar(Text, HistoryName);
    PlaceRow(combo, NumberText(Number));
    return combo;
}

TVarListBox *TDialog::AddListBoxById(int Number)
{
    auto *list = new TVarListBox(Container());
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setUniformItemSizes(true);
    PlaceRow(list, NumberText(Number));
    return list;
}

TVarRadio *TDialog::AddPropRadioGroup(QObject *Obj, const char *PropName, int FirstNumber)
{
    auto *radio = new TVarRadio(KeyText(QString::fromLatin1(PropName)), Container());
    radio->setObjectName(QString::fromLatin1(PropName));
    radio->BindProperty(Obj, PropName, FirstNumber);
    // As wide as its widest item or its caption, and one button height per item.
    int widest = CaptionWidth(fontMetrics(), radio->title());
    for (const QString &item : radio->Items())
        widest = std::max(widest, CaptionWidth(fontMetrics(), item));
    const int w = widest + 20 + FMetrics.AvgCharWidth;
    // Each item takes one button height, plus one line for the title: two items with ButtonHeight
    // 28 and CharHeight 16 give 72.
    const int h = int(radio->Items().size()) * FMetrics.ButtonHeight() + FMetrics.CharHeight;
    radio->setGeometry(RowLeft(), FRowTop, std::max(w, radio->sizeHint().width()),
                       std::max(h, radio->sizeHint().height()));
    FitControlWidth(radio);
    radio->show();
    // Advances by the final height, which may come from the size hint.
    FRowTop += radio->height() + FMetrics.CharHeight / 2;
    return radio;
}

TVarTrackBar *TDialog::AddTrackBar()
{
    auto *bar = new TVarTrackBar(Container());
    bar->setTickInterval(1);
    bar->setTickPosition(QSlider::TicksBelow);
    bar->setValue(0);
    PlaceRow(bar, QString());
    return bar;
}

TVarTrackBar *TDialog::AddPropTrackBar(QObject *Obj, const char *PropName)
{
    TVarTrackBar *bar = AddTrackBar();
    bar->setObjectName(QString::fromLatin1(PropName));
    bar->BindProperty(Obj, PropName);
    // The label is added after placement, because AddTrackBar places the bar without a caption.
    AddLabelFor(bar, KeyText(QString::fromLatin1(PropName)));
    return bar;
}

QPushButton *TDialog::AddButton(const QString &Caption)
{
    auto *button = new QPushButton(Caption, Container());
    const int w = CalcButtonWidth(FMetrics, CaptionWidth(fontMetrics(), Caption));
    button->setGeometry(RowLeft(), FRowTop, w, FMetrics.ButtonHeight());
    FitControlWidth(button);
    button->show();
    // Buttons leave a full line of gap below them.
    FRowTop += FMetrics.ButtonHeight() + FMetrics.CharHeight;
    return button;
}

QPushButton *TDialog::AddNamedButton(const QString &Key)
{
    QPushButton *button = AddButton(KeyText(Key));
    button->setObjectName(Key);
    return button;
}

TShellButton *TDialog::AddShellButton(const QString &Caption, const QString &ShellStr)
{
    auto *button = new TShellButton(Caption, ShellStr, Container());
    // Two characters of padding, without CalcButtonWidth's rounding. FRowTop is left unchanged, so
    // the next row starts at the same top.
    const int w = CaptionWidth(fontMetrics(), Caption) + 2 * FMetrics.AvgCharWidth;
    button->setGeometry(RowLeft(), FRowTop, w, FMetrics.ButtonHeight());
    FitControlWidth(button);
    button->show();
    return button;
}

TBrowseButton *TDialog::AddBrowseButton(QLineEdit *Edit)
{
    // The line edit of an editable combo box: the button goes beside the combo box.
    QWidget *field = Edit;
    // For the line edit inside a combo box, the combo box is aligned and ordered instead, while
    // Edit stays the target of the chosen path.
    if (qobject_cast<QComboBox *>(Edit->parentWidget()))
        field = Edit->parentWidget();
    auto *button = new TBrowseButton(Edit, field->parentWidget());
    button->setObjectName(QStringLiteral("BrowseButton"));
    button->setText(CommonText("Browse") + QStringLiteral("..."));
    // The kind is checked at click time, so it can be set after the button is made.
    connect(button, &QPushButton::clicked, this, [this, button] {
        if (button->Kind() == TBrowseButton::bkFile)
            BrowseFileClick(button);
        else
            BrowseFolderClick(button);
    });
    AlignBrowseButton(button, field);
    // The button follows its edit in the tab order.
    QWidget::setTabOrder(field, button);
    return button;
}

QTabWidget *TDialog::AddPageControl()
{
    // Any open sheet is ended first. The page control spans the dialog's row width and starts four
    // lines tall, until EndPages sizes it.
    EndPages();
    FPageControl = new QTabWidget(this);
    FPageControl->setObjectName(QStringLiteral("Tabs"));
    FPageControl->setGeometry(RowLeft(), FRowTop, ::RowWidth(FMetrics, width()), 4 * FMetrics.CharHeight);
    Anchor(FPageControl, anStretch);
    FPageControl->show();
    return FPageControl;
}

QWidget *TDialog::AddTabSheet(const QString &Key)
{
    if (!FPageControl)
        AddPageControl();
    // addTab reparents the sheet into the page control.
    auto *sheet = new QWidget();
    sheet->setObjectName(Key);
    FPageControl->addTab(sheet, KeyText(Key));
    // The sheet starts as wide as the page control minus 4, the same width ContainerWidth falls
    // back to.
    sheet->resize(FPageControl->width() - 4, sheet->height());
    WatchContainer(sheet);
    FSheet = sheet;
    // Rows on a new sheet restart one character from its top.
    FRowTop = FMetrics.AvgCharWidth;
    return sheet;
}

// ----- closing

namespace {

// The dialog's descendants in the order they were made, row by row.
QList<QWidget *> ControlsInOrder(QWidget *Dialog)
{
    // findChildren searches recursively, so controls on tab sheets are included.
    return Dialog->findChildren<QWidget *>();
}

void ShowControl(QWidget *Control)
{
    // Walks up the parents and selects every tab that contains the control, so it is visible
    // before it takes focus.
    for (QWidget *w = Control->parentWidget(); w; w = w->parentWidget())
        if (auto *tabs = qobject_cast<QTabWidget *>(w))
            for (int i = 0; i < tabs->count(); ++i)
                if (tabs->widget(i)->isAncestorOf(Control))
                    tabs->setCurrentIndex(i);
    Control->setFocus(Qt::OtherFocusReason);
}

} // namespace

bool TDialog::Validate()
{
    // Stops at the first invalid control, shows it and focuses it.
    for (QWidget *w : ControlsInOrder(this)) {
        bool valid = true;
        if (auto *edit = qobject_cast<TVarEdit *>(w))
            valid = edit->Validate();
        else if (auto *combo = qobject_cast<TVarCombo *>(w))
            valid = combo->Validate();
        else if (auto *list = qobject_cast<TVarListBox *>(w))
            valid = list->Validate();
        if (!valid) {
            ShowControl(w);
            return false;
        }
    }
    return true;
}

void TDialog::StoreValues()
{
    for (QWidget *w : ControlsInOrder(this)) {
        // The else-if chain handles each widget through its first matching type. IStoreValue is
        // used only for widgets that match none of the bound types.
        if (auto *check = qobject_cast<TVarCheck *>(w))
            check->ApplyValue();
        else if (auto *edit = qobject_cast<TVarEdit *>(w))
            edit->ApplyValue();
        else if (auto *radio = qobject_cast<TVarRadio *>(w))
            radio->ApplyValue();
        else if (auto *combo = qobject_cast<TVarCombo *>(w))
            combo->ApplyValue();
        else if (auto *list = qobject_cast<TVarListBox *>(w))
            list->ApplyValue();
        else if (auto *bar = qobject_cast<TVarTrackBar *>(w))
            bar->ApplyValue();
        else if (auto *custom = dynamic_cast<IStoreValue *>(w))
            custom->StoreValue();
    }
}

void TDialog::KeepStoredValues(TValueKeeper &Keeper) const
{
    // The const_cast only lets findChildren run on this; the loop just reads from each control.
    for (QWidget *w : ControlsInOrder(const_cast<TDialog *>(this))) {
        if (auto *check = qobject_cast<TVarCheck *>(w))
            check->KeepStored(Keeper);
        else if (auto *edit = qobject_cast<TVarEdit *>(w))
            edit->KeepStored(Keeper);
        else if (auto *radio = qobject_cast<TVarRadio *>(w))
            radio->KeepStored(Keeper);
        else if (auto *combo = qobject_cast<TVarCombo *>(w))
            combo->KeepStored(Keeper);
        else if (auto *list = qobject_cast<TVarListBox *>(w))
            list->KeepStored(Keeper);
        else if (auto *bar = qobject_cast<TVarTrackBar *>(w))
            bar->KeepStored(Keeper);
    }
}

void TDialog::OkClick()
{
    if (!Validate())
        return;
    // The values go first: a setter that refuses its value keeps the dialog open, so the user
    // sees why and can mend the value or cancel. The values stored before it are put back, so
    // that Cancel then leaves every bound value as it was.
    TValueKeeper kept;
    // The snapshot is taken before any store, so Restore can undo every value written before the
    // failing one.
    KeepStoredValues(kept);
    try {
        StoreValues();
    } catch (...) {
        kept.Restore();
        // The dialog stays open after the error box is shown.
        ShowErrorBox(ExceptionText(std::current_exception()));
        return;
    }
    accept();
}

void TDialog::BrowseFileClick(TBrowseButton *Button)
{
    if (!Button || !Button->Edit())
        return;
    QStringList keys = Button->FilterKeys;
    // Without filter keys, every non-empty entry name in the string table's FileExt section
    // becomes a key.
    if (keys.isEmpty())
        if (const TIniSnapshot data = GlobStrings().Snapshot()) {
            const int section = data->Sections.IndexOf(QStringLiteral("FileExt"));
            if (section >= 0) {
                const TIniSection &s = data->Sections.Get(section);
                for (int i = s.First; i < s.First + s.Count; ++i)
                    if (!data->Entries[size_t(i)].Name.isEmpty())
                        keys << data->Entries[size_t(i)].Name;
            }
        }
    const QString chosen =
        Choosers().File(this, CommonText("OpenFile"), Button->Edit()->text(), BuildFileExtFilter(keys));
    if (!chosen.isEmpty())
        Button->Edit()->setText(chosen);
}

void TDialog::BrowseFolderClick(TBrowseButton *Button)
{
    if (!Button || !Button->Edit())
        return;
    const QString chosen = Choosers().Folder(this, Button->Edit()->text());
    if (!chosen.isEmpty())
        Button->Edit()->setText(chosen);
}

// ----- find options

namespace {

QPointer<QObject> &FindOptionsOverride()
{
    // A QPointer, so a destroyed override falls back to the built-in object.
    static QPointer<QObject> options;
    return options;
}

bool BoolProperty(const QObject *Obj, const char *Name)
{
    // The name is matched regardless of case. A null object or a missing property reads as false.
    const int index = Obj ? IndexOfPropertyNoCase(Obj->metaObject(), Name) : -1;
    return index >= 0 && Obj->metaObject()->property(index).read(Obj).toBool();
}

} // namespace

QObject *FindOptionsObject()
{
    if (FindOptionsOverride())
        return FindOptionsOverride();
    static QPointer<TFindOptions> builtIn;
    // The built-in object is parented to the application and is made again if it has been
    // destroyed.
    if (!builtIn)
        builtIn = new TFindOptions(QCoreApplication::instance());
    return builtIn;
}

void SetFindOptionsObject(QObject *Options)
{
    // Passing null goes back to the built-in object.
    FindOptionsOverride() = Options;
}

int FindOptionFlags(const QObject *Options)
{
    int flags = 0;
    // Each true boolean property sets its bit; anything else leaves the bit clear.
    if (BoolProperty(Options, "FindDown"))
        flags |= foFindDown;
    if (BoolProperty(Options, "WholeWord"))
        flags |= foWholeWord;
    if (BoolProperty(Options, "MatchCase"))
        flags |= foMatchCase;
    return flags;
}

// ----- TFindRichEdit

namespace {

const QString kEditDlg = QStringLiteral("EditDlg");

} // namespace

TFindRichEdit::TFindRichEdit(QWidget *Parent) : TWideRichEdit(Parent)
{
}

bool TFindRichEdit::CanFind() const
{
    // Finding needs a visible, enabled, focusable editor with some text.
    return isVisible() && isEnabled() && focusPolicy() != Qt::NoFocus && !document()->isEmpty();
}

void TFindRichEdit::Find()
{
    const QString selected = textCursor().selectedText();
    // The current selection takes priority over the last search text.
    ShowFindDialog(selected.isEmpty() ? FFindText : selected);
}

void TFindRichEdit::SearchAgain()
{
    if (FFindText.isEmpty())
        Find();
    else
        Search(FFindText);
}

bool TFindRichEdit::ShowFindDialog(const QString &Initial)
{
    QString text = Initial;
    QObject *options = FindOptionsObject();
    // The scope object lives until the function returns, so every numbered lookup below happens
    // while it is held.
    TLangSectionScope section(kEditDlg);
    // The title is string id 0, or empty when that id is missing.
    TDialog dialog(GlobStrings().IndexOfId(0) >= 0 ? GlobStrings().Get(0) : QString(), this);
    dialog.setObjectName(QStringLiteral("FindDialog"));
    // On OK, StoreValues writes the entry into text; the radio group's items start at id 3.
    dialog.AddHistoryCombo(&text, QStringLiteral("FindText"), 1);
    TVarRadio *direction = dialog.AddPropRadioGroup(options, "FindDown", 3);
    QLabel *label = dialog.AddTextLabel(GlobStrings().GetCommonString(QStringLiteral("Options")));
    TVarCheck *whole = dialog.AddPropCheck(options, "WholeWord");
    TVarCheck *matchCase = dialog.AddPropCheck(options, "MatchCase");
    // The direction group forms one column; the options label and both checks form a second.
    dialog.ArrangeColumns({{direction}, {label, whole, matchCase}});
    // A cancelled dialog or an empty text returns false without searching.
    if (!dialog.Execute() || text.isEmpty())
        return false;
    Search(text);
    return true;
}

bool TFindRichEdit::Search(const QString &Text)
{
    FFindText = Text;
    const int flags = FindOptionFlags(FindOptionsObject());
    const QTextCursor cursor = textCursor();
    // Searching down starts after the selection and searching up starts at its start, so a
    // repeated search moves past the current match.
    const int start = (flags & foFindDown) ? cursor.selectionEnd() : cursor.selectionStart();
    const int found = FindTextFrom(Text, start, flags, -1);
    if (found < 0) {
        // Message 9 of the EditDlg section is formatted with the text that was not found.
        ShowInfoBox(LangFormat(kEditDlg, 9, {Text}));
        return false;
    }
    // The found offset is the match's start, and the selection covers the text's length.
    SetSelection(found, found + int(Text.size()), true);
    return true;
}

/*
 * Builds the assistant's pages as Qt dialogs from form resources and keeps the process-wide
 * callbacks, error sink and creation hook under one mutex. NewAssistant loads one resource per
 * form name, and AddPage creates a TNVForm that reads it into items. The first three items are
 * always the Continue, Skip and Cancel buttons. A page lays itself out with LayoutPage and
 * TQtFormMetrics, then fires nvaShow in Prepare, nvaItem on item events and timer ticks, and
 * nvaClose in Finish, first to its own OnAction callback and then to the owner's.
 * TNVAssistant::ShowModal runs the pages in order until one returns Cancel.
 */
#include "vyxNVAssistant.h"

#include "crashreport/support/vyxNVFormStream.h"
#include "crashreport/support/vyxStrings.h"
#include "crashreport/support/vyxTools.h"

#include <QAccessible>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QStyle>

#include <mutex>

namespace vyx {

namespace {

QString Q(const std::string &Text)
{
    return QString::fromStdString(Text);
}

constexpr const char *kErrorCaption = "vyxExcept";

// GLock guards the two page actions, the creation hook and the error sink. Readers copy a value
// under the lock and call it outside, so a callback may register or swap without deadlocking.
std::mutex GLock;
TNVAction GContactAction, GScreenshotAction;
TNVAssistantCreated GAssistantCreated;

void ShowErrorBox(const std::string &Text, const std::string &Caption)
{
    QMessageBox::critical(nullptr, Q(Caption), Q(Text));
}
TNVErrorSink GErrorSink = ShowErrorBox;

void ReportError(const std::string &Text)
{
    TNVErrorSink sink;
    {
        std::lock_guard lock(GLock);
        sink = GErrorSink;
    }
    if (sink)
        sink(Text, kErrorCaption);
}

QFont PixelFont(const char *Family, int Pixels, const QFont &Base)
{
    QFont font(Base);
    font.setFamily(QString::fromLatin1(Family));
    font.setPixelSize(Pixels);
    return font;
}

// The page's text sizes, from its fonts.
class TQtFormMetrics final : public INVFormMetrics
{
public:
    // The navigation and header fonts keep the page font's other attributes and only change family
    // and pixel size; FMark is the style's check indicator size.
    explicit TQtFormMetrics(const QWidget *Page)
        : FPage(Page->font()), FNav(PixelFont("Arial", 15, Page->font())),
          FNavPlain(PixelFont("Tahoma", 11, Page->font())), FHeader(PixelFont("Arial", 21, Page->font())),
          FMark(Page->style()->pixelMetric(QStyle::PM_IndicatorWidth),
                Page->style()->pixelMetric(QStyle::PM_IndicatorHeight))
    {
    }
    TNVSize TextExtent(std::string_view Text, TNVFont Font) const override
    {
        const QFontMetrics m(FontOf(Font));
        const QString text = QString::fromUtf8(Text.data(), qsizetype(Text.size()));
        return {m.horizontalAdvance(text), m.height()};
    }
    TNVSize WrappedExtent(std::string_view Text, int Width, TNVFont Font) const override
    {
        const QFontMetrics m(FontOf(Font));
        // The width is clamped to at least 1 and the height bound is very large, so wrapping
        // depends only on the width. The result is never wider than Width and always at least one
        // line high, so empty text still takes a line.
        const QRect r = m.boundingRect(QRect(0, 0, std::max(Width, 1), 100000), Qt::TextWordWrap,
                                       QString::fromUtf8(Text.data(), qsizetype(Text.size())));
        return {std::min(r.width(), Width), std::max(r.height(), m.height())};
    }
    TNVSize CheckMark() const override { return {FMark.width(), FMark.height()}; }

private:
    const QFont &FontOf(TNVFont Font) const
    {
        switch (Font) {
        case TNVFont::NavButton:
            return FNav;
        case TNVFont::NavPlainButton:
            return FNavPlain;
        case TNVFont::Header:
            return FHeader;
        default:
            return FPage;
        }
    }
    QFont FPage, FNav, FNavPlain, FHeader;
    QSize FMark;
};

} // namespace

void RegisterFormActions(TNVAction ContactForm, TNVAction ScreenshotForm)
{
    std::lock_guard lock(GLock);
    GContactAction = std::move(ContactForm);
    GScreenshotAction = std::move(ScreenshotForm);
}

TNVAction BoundFormAction(std::string_view Name)
{
    std::lock_guard lock(GLock);
    // Names are compared case-folded; an unknown name yields an empty action, so the page then
    // fires only its owner's callback.
    if (SameTextFold(Name, kContactFormAction))
        return GContactAction;
    if (SameTextFold(Name, kScreenshotFormAction))
        return GScreenshotAction;
    return {};
}

TNVErrorSink SetNVErrorSink(TNVErrorSink Sink)
{
    std::lock_guard lock(GLock);
    // The swap returns the previous sink, so a caller can put it back later.
    std::swap(GErrorSink, Sink);
    return Sink;
}

void SetAssistantCreatedHook(TNVAssistantCreated Hook)
{
    std::lock_guard lock(GLock);
    GAssistantCreated = std::move(Hook);
}

// ----- TNVForm

TNVForm::TNVForm(const std::string &Name, const std::string &Resource, TNVAssistant *Owner)
    : QDialog(nullptr, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      FOwner(Owner), FName(Name)
{
    setObjectName(Q(Name));
    FButtons[0] = new TNVButton(this, "ContinueBtn", "Next >");
    FButtons[1] = new TNVButton(this, "SkipBtn", "Skip");
    FButtons[2] = new TNVButton(this, "CancelBtn", "Cancel");
    // The three buttons take indices 0 to 2 of FItems, which is why later loops start at 3.
    for (int i = 0; i < 3; ++i) {
        FButtons[i]->SetIndex(i);
        FItems.push_back(FButtons[i]);
    }
    connect(FButtons[0], &QPushButton::clicked, this, [this] { ButtonClicked(nvrContinue); });
    connect(FButtons[1], &QPushButton::clicked, this, [this] { ButtonClicked(nvrSkip); });
    connect(FButtons[2], &QPushButton::clicked, this, [this] { ButtonClicked(nvrCancel); });
    // Each timer tick fires nvaItem with a null item, which the screenshot page uses to poll its
    // file.
    connect(&FTimer, &QTimer::timeout, this, [this] { Fire(nvaItem, nullptr); });
    // The resource must be read before BindLabels, which pairs the items it created.
    ReadResource(Resource);
    BindLabels();
    UpdateTitle();
}

TNVForm::~TNVForm()
{
    FTimer.stop();
}

void TNVForm::ReadResource(const std::string &Resource)
{
    const TFormStream form = ReadFormStream(Resource);
    for (const TFormProperty &property : form.Properties)
        ReadPageProperty(property.Name, property.Text);
    // A child of an unknown class makes no item, and its properties are dropped.
    for (const TFormChild &child : form.Children) {
        TNVItem *item = MakeItem(child.Class, child.Name);
        if (!item)
            continue;
        for (const TFormProperty &property : child.Properties)
            item->ReadProperty(property.Name, property.Text);
    }
    // The error is reported after all children are read, so a partly broken resource still builds
    // what it could.
    if (form.Failed())
        ReportError(form.ErrorText());
}

void TNVForm::ReadPageProperty(const std::string &Name, const std::string &Text)
{
    if (Name == "MinWidth")
        FMinWidth = NVIntText(Text);
    else if (Name == "Message")
        SetMessage(Text);
    else if (Name == "ActiveControl")
        FActiveControl = Text;
    else if (Name == "Timer")
        FTimerInterval = std::max(NVIntText(Text), 0);
    else if (Name == "OnAction")
        FOnAction = BoundFormAction(Text);
}

TNVItem *TNVForm::MakeItem(const std::string &Class, const std::string &Name)
{
    // "AbortBtn" is the older name of the Cancel button.
    const std::string name = SameTextFold(Name, "AbortBtn") ? std::string("CancelBtn") : Name;
    // A child naming one of the three fixed buttons configures that button instead of adding an
    // item; with any class but INVButton it yields nullptr, so its properties are dropped.
    for (TNVButton *button : FButtons)
        if (SameTextFold(button->Name(), name))
            return SameTextFold(Class, "INVButton") ? button : nullptr;
    TNVItem *item = nullptr;
    if (SameTextFold(Class, "INVButton"))
        item = new TNVButton(this, name);
    else if (SameTextFold(Class, "INVLabel"))
        item = new TNVLabel(this, name);
    else if (SameTextFold(Class, "INVEdit"))
        item = new TNVEdit(this, name);
    else if (SameTextFold(Class, "INVCheckBox"))
        item = new TNVCheckBox(this, name);
    else if (SameTextFold(Class, "INVImage"))
        item = new TNVImage(this, name);
    if (!item)
        return nullptr;
    // The index equals the position in FItems, and Relayout relies on FItems[i] matching
    // FLayout.Items[i].
    item->SetIndex(int(FItems.size()));
    FItems.push_back(item);
    return item;
}

void TNVForm::BindLabels()
{
    // A label names the edit that follows it; a control no label names is called by its name.
    for (std::size_t i = 3; i < FItems.size(); ++i) {
        auto *label = dynamic_cast<TNVLabel *>(FItems[i]);
        if (label && i + 1 < FItems.size() && FItems[i + 1]->Kind() == TNVKind::Edit)
            label->setBuddy(FItems[i + 1]->Widget());
    }
    for (std::size_t i = 3; i < FItems.size(); ++i) {
        TNVItem *item = FItems[i];
        if (item->Kind() == TNVKind::Edit) {
            // i > 3 keeps the Cancel button from counting as the label before the first item.
            const bool labelled = i > 3 && FItems[i - 1]->Kind() == TNVKind::Label;
            if (!labelled)
                item->Widget()->setAccessibleName(Q(item->OutputName().empty() ? item->Name() : item->OutputName()));
        } else if (item->Kind() == TNVKind::Image) {
            // A picture is named by the label beside it ("(click to edit image)").
            auto *after = i + 1 < FItems.size() ? dynamic_cast<TNVLabel *>(FItems[i + 1]) : nullptr;
            // For an image at index 3 the item before is the Cancel button, so the cast gives null
            // and only a label after it can name it.
            auto *before = dynamic_cast<TNVLabel *>(FItems[i - 1]);
            const TNVLabel *label = after ? after : before;
            item->Widget()->setAccessibleName(label ? label->text() : Q(item->Name()));
        }
    }
}

TNVItem *TNVForm::Item(int Index) const
{
    return Index >= 0 && Index < ItemCount() ? FItems[std::size_t(Index)] : nullptr;
}

void TNVForm::SetCaption(const std::string &Value)
{
    FCaption = Value;
    UpdateTitle();
}

void TNVForm::SetMessage(const std::string &Value)
{
    FMessage = Value;
    setAccessibleDescription(Q(Value));
    update();
}

void TNVForm::SetPageNumber(int Number, int Count)
{
    // For example, SetPageNumber(0, 0) gives "page 1 of 1", and SetPageNumber(3, 2) gives "page 3
    // of 3".
    FPageNumber = std::max(Number, 1);
    FPageCount = std::max(Count, FPageNumber);
    UpdateTitle();
}

void TNVForm::UpdateTitle()
{
    const QString page = QStringLiteral("page %1 of %2").arg(FPageNumber).arg(FPageCount);
    setWindowTitle(FCaption.empty() ? page : Q(FCaption) + QStringLiteral(" - ") + page);
}

template <typename T> T *TNVForm::FindKind(std::string_view Name) const
{
    // The first item matching both the name and the type wins; a same-named item of another type
    // is passed over.
    for (TNVItem *item : FItems)
        if (SameTextFold(item->Name(), Name))
            if (auto *found = dynamic_cast<T *>(item))
                return found;
    return nullptr;
}

TNVEdit *TNVForm::FindEdit(std::string_view Name) const { return FindKind<TNVEdit>(Name); }
TNVLabel *TNVForm::FindLabel(std::string_view Name) const { return FindKind<TNVLabel>(Name); }
TNVButton *TNVForm::FindButton(std::string_view Name) const { return FindKind<TNVButton>(Name); }
TNVCheckBox *TNVForm::FindCheckBox(std::string_view Name) const { return FindKind<TNVCheckBox>(Name); }
TNVImage *TNVForm::FindImage(std::string_view Name) const { return FindKind<TNVImage>(Name); }

void TNVForm::CheckValid()
{
    bool valid = true;
    // The buttons are excluded, and the loop stops at the first invalid item.
    for (std::size_t i = 3; i < FItems.size() && valid; ++i)
        valid = FItems[i]->IsValid();
    ContinueBtn()->SetLocked(!valid);
}

void TNVForm::Relayout()
{
    const TQtFormMetrics metrics(this);
    std::vector<TNVLayoutItem> items;
    for (TNVItem *item : FItems)
        items.push_back(item->LayoutItem());
    const std::vector<bool> hidden = {FButtons[0]->Hidden(), FButtons[1]->Hidden(), FButtons[2]->Hidden()};
    FLayout = LayoutPage(items, hidden, FMinWidth, FMessage, FPageCount, metrics);
    for (std::size_t i = 0; i < FItems.size(); ++i)
        FItems[i]->Place(FLayout.Items[i]);
    // The page takes exactly the computed size and cannot be resized.
    setFixedSize(FLayout.Width, FLayout.Height);
    update();
}

void TNVForm::FocusFirst()
{
    // The named ActiveControl needs only to be enabled. Otherwise the first enabled, visible and
    // focusable item gets the focus, which is Continue when it qualifies, since the buttons come
    // first.
    if (!FActiveControl.empty())
        for (TNVItem *item : FItems)
            if (SameTextFold(item->Name(), FActiveControl) && item->Widget()->isEnabled()) {
                item->SetFocus();
                return;
            }
    for (TNVItem *item : FItems) {
        QWidget *w = item->Widget();
        if (w->isEnabled() && !w->isHidden() && w->focusPolicy() != Qt::NoFocus) {
            item->SetFocus();
            return;
        }
    }
}

bool TNVForm::Prepare(QWidget *Parent, bool Modal)
{
    // A page marked not to show, or one already running, is not shown, and the call reports false.
    if (FDoNotShow || FRunning)
        return false;
    FModalResult = nvrNone;
    // The parent is disabled only when it was enabled, and remembered so it can be enabled again.
    if (Parent && Parent->isEnabled()) {
        Parent->setEnabled(false);
        FDisabledParent = Parent;
    }
    // Layout and validity come before nvaShow so the callback sees placed controls.
    Relayout();
    CheckValid();
    if (QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->geometry().center() - QPoint(width() / 2, height() / 2));
    // FRunning is already true while nvaShow fires, so item events raised by the callback reach
    // nvaItem.
    FRunning = true;
    Fire(nvaShow, nullptr);
    // The show callback may set FDoNotShow; the page then enables the parent again and reports
    // that it was not shown.
    if (FDoNotShow) {
        FRunning = false;
        if (FDisabledParent)
            FDisabledParent->setEnabled(true);
        FDisabledParent = nullptr;
        return false;
    }
    // The show callback may have filled controls (a picture with its own size).
    Relayout();
    CheckValid();
    setWindowModality(Modal ? Qt::ApplicationModal : Qt::NonModal);
    show();
    raise();
    activateWindow();
    FocusFirst();
    // The timer starts only once the page is visible, with an interval in milliseconds.
    if (FTimerInterval > 0)
        FTimer.start(FTimerInterval);
    return true;
}

bool TNVForm::Open(QWidget *Parent)
{
    return Prepare(Parent, false);
}

int TNVForm::ShowModal(QWidget *Parent)
{
    // On a refusal the stored result comes back: nvrNone when the show callback skipped the page,
    // otherwise whatever an earlier run left.
    if (!Prepare(Parent, true))
        return FModalResult;
    QEventLoop loop;
    // The QPointer notices a page deleted during the loop, and the result is then Cancel.
    QPointer<TNVForm> self(this);
    // Finish calls done(), which emits finished and ends this local loop.
    connect(this, &QDialog::finished, &loop, &QEventLoop::quit);
    if (FRunning)
        loop.exec(QEventLoop::DialogExec);
    return self ? FModalResult : nvrCancel;
}

void TNVForm::ButtonClicked(int Result)
{
    Finish(Result);
}

void TNVForm::Finish(int Result)
{
    if (!FRunning)
        return;
    // The timer stops first, so no nvaItem tick follows nvaClose.
    FTimer.stop();
    FModalResult = Result;
    // FModalResult is set before nvaClose fires, so close callbacks can read ModalResult() to tell
    // Continue from Skip or Cancel.
    Fire(nvaClose, nullptr);
    FRunning = false;
    if (FDisabledParent) {
        FDisabledParent->setEnabled(true);
        FDisabledParent->activateWindow();
        FDisabledParent = nullptr;
    }
    done(Result);
}

void TNVForm::Fire(int Action, TNVItem *Item)
{
    // The page's own action gets the page's context, then the owner's action gets the owner's;
    // AddPage gives both the same context.
    if (FOnAction)
        FOnAction(*this, Action, Item, FContext.get());
    if (FOwner && FOwner->OnAction())
        FOwner->OnAction()(*this, Action, Item, FOwner->Context().get());
}

void TNVForm::ItemEvent(TNVItem *Item)
{
    // An edit changes validity, so Continue is locked or unlocked before the callbacks run.
    if (Item && Item->Kind() == TNVKind::Edit)
        CheckValid();
    if (FRunning)
        Fire(nvaItem, Item);
}

void TNVForm::keyPressEvent(QKeyEvent *Event)
{
    // Enter on a control that is no button moves on, as Tab does (a button takes it itself).
    if ((Event->key() == Qt::Key_Return || Event->key() == Qt::Key_Enter) && Event->modifiers() == Qt::NoModifier) {
        focusNextChild();
        return;
    }
    QDialog::keyPressEvent(Event);
}

void TNVForm::reject()
{
    // Escape: the Cancel button's click, when it may be clicked.
    if (CancelBtn()->isEnabled() && CancelBtn()->isVisible())
        CancelBtn()->click();
}

void TNVForm::closeEvent(QCloseEvent *Event)
{
    // The close box cancels the page.
    if (FRunning)
        Finish(nvrCancel);
    Event->accept();
}

void TNVForm::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    PaintHeader(painter);
    PaintEditFrames(painter);
}

void TNVForm::PaintHeader(QPainter &Painter)
{
    // A layout without a header height falls back to kNVHeaderHeight.
    const int band = FLayout.HeaderHeight > 0 ? FLayout.HeaderHeight : kNVHeaderHeight;
    // 13 steps, each 2 darker in every channel.
    TColorRef colour = ColorRefOfQColor(palette().color(QPalette::Button));
    colour = LighterColorRef(colour, 0x181818);
    for (int step = 0; step < 13; ++step) {
        // Integer division makes each band's bottom the next band's top, so the bands fill the
        // header with no gaps. For example, with a height of 52 step 0 covers 0 to 4 and step 12
        // covers 48 to 52.
        const int top = band * step / 13, bottom = band * (step + 1) / 13;
        Painter.fillRect(QRect(0, top, width(), bottom - top), QColorOfRef(colour));
        colour = DarkerColorRef(colour, 0x020202);
    }
    QFont font = PixelFont("Arial", 21, this->font());
    Painter.setFont(font);
    // The message keeps 12 px on the left and 12 px plus 19 px per page number on the right.
    const QRect text(12, 0, width() - 24 - 19 * FPageCount, band);
    Painter.setPen(QColor(Qt::white));
    // A white copy one pixel down and to the right acts as a shadow under the text.
    Painter.drawText(text.translated(1, 1), Qt::AlignVCenter | Qt::AlignLeft, Q(FMessage));
    Painter.setPen(palette().color(QPalette::WindowText));
    Painter.drawText(text, Qt::AlignVCenter | Qt::AlignLeft, Q(FMessage));
    for (int n = 1; n <= FPageCount; ++n) {
        QFont numberFont = this->font();
        numberFont.setPixelSize(n == FPageNumber ? 15 : 11);
        numberFont.setBold(n == FPageNumber);
        Painter.setFont(numberFont);
        // The numbers are right-aligned. With a width of 400 and 3 pages, page 1 starts at x 331
        // and page 3 at x 369, each cell 19 wide.
        const QRect cell(width() - 12 - 19 * (FPageCount - n + 1), 0, 19, band);
        Painter.drawText(cell, Qt::AlignCenter, QString::number(n));
    }
}

void TNVForm::PaintEditFrames(QPainter &Painter)
{
    const TColorRef face = ColorRefOfQColor(palette().color(QPalette::Button));
    for (TNVItem *item : FItems) {
        if (item->Kind() != TNVKind::Edit)
            continue;
        const TNVRect &r = item->Rect();
        const QRect frame(r.Left, r.Top, r.Width(), r.Height());
        // An unfocused edit gets a flat fill halfway between the button face and white, with no
        // frame.
        if (!item->Widget()->hasFocus()) {
            Painter.fillRect(frame, QColorOfRef(HalfwayColorRef(face, ColorRefOf(255, 255, 255))));
            continue;
        }
        // Sunken: shadow outside, its right and bottom lines light, face, then the window colour.
        const QRect outer = frame.adjusted(-1, -1, 1, 1);
        Painter.fillRect(outer, palette().color(QPalette::Dark));
        Painter.fillRect(QRect(outer.right(), outer.top(), 1, outer.height()), palette().color(QPalette::Base));
        Painter.fillRect(QRect(outer.left(), outer.bottom(), outer.width(), 1), palette().color(QPalette::Base));
        Painter.fillRect(frame, QColorOfRef(face));
        Painter.fillRect(frame.adjusted(1, 1, -1, -1), palette().color(QPalette::Base));
    }
}

// ----- TNVAssistant

TNVAssistant::TNVAssistant(std::string Title, INVContextRef Context)
    : FTitle(std::move(Title)), FContext(std::move(Context))
{
}

TNVAssistant::~TNVAssistant() = default;

TNVForm *TNVAssistant::AddPage(const std::string &Name, const std::string &Resource)
{
    FPages.push_back(std::make_unique<TNVForm>(Name, Resource, this));
    TNVForm *page = FPages.back().get();
    page->SetCaption(FTitle);
    page->SetContext(FContext);
    // All pages are renumbered on each add, so every title shows the current page count.
    for (std::size_t i = 0; i < FPages.size(); ++i)
        FPages[i]->SetPageNumber(int(i) + 1, int(FPages.size()));
    return page;
}

TNVForm *TNVAssistant::Page(int Index) const
{
    return Index >= 0 && Index < PageCount() ? FPages[std::size_t(Index)].get() : nullptr;
}

TNVForm *TNVAssistant::PageByName(std::string_view Name) const
{
    TNVForm *found = nullptr;
    // With duplicate names the last matching page wins.
    for (const auto &page : FPages)
        if (SameTextFold(page->Name(), Name))
            found = page.get();
    return found;
}

int TNVAssistant::ShowModal(QWidget *Parent)
{
    const bool disable = Parent && Parent->isEnabled();
    if (disable)
        Parent->setEnabled(false);
    // The result stays Continue unless a page cancels; a skipped page counts as going on.
    FModalResult = nvrContinue;
    for (const auto &page : FPages) {
        // Pages are shown without a parent, because the assistant disables its parent once for the
        // whole run.
        if (page->ShowModal(nullptr) == nvrCancel) {
            FModalResult = nvrCancel;
            break;
        }
    }
    if (disable)
        Parent->setEnabled(true);
    return FModalResult;
}

std::unique_ptr<TNVAssistant> NewAssistant(uintptr_t Module, const std::string &Title,
                                           const std::vector<std::string> &FormNames, INVContextRef Context)
{
    auto assistant = std::make_unique<TNVAssistant>(Title, Context);
    for (const std::string &name : FormNames) {
        // For example, the form name "contact" loads the resource "TMECONTACT"; the cast to
        // unsigned char keeps toupper defined for bytes above 127.
        std::string resourceName = "TME" + name;
        for (char &c : resourceName)
            c = char(std::toupper(static_cast<unsigned char>(c)));
        assistant->AddPage(name, LoadResourceData(Module, RT_RCDATA_NAME, resourceName));
    }
    TNVAssistantCreated hook;
    {
        std::lock_guard lock(GLock);
        hook = GAssistantCreated;
    }
    // The hook runs outside the lock, after all pages have been added.
    if (hook)
        hook(*assistant, Context.get());
    return assistant;
}

} // namespace vyx

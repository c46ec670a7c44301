/*
 * Implements the page controls: buttons, labels, edits, check boxes and pictures, each a Qt widget
 * joined to the TNVItem base that ties it to its page. While a form resource is read, each
 * control's ReadProperty takes the properties it knows and passes every other name to
 * TNVItem::ReadProperty. LayoutItem describes the control to the page layout, and Place then sets
 * its geometry. User changes go through Changed to the page's ItemEvent. Buttons, check boxes and
 * pictures paint themselves, and an edit recolours itself by validity and asks the page to recheck
 * Continue.
 */
#include "vyxNVControls.h"

#include "crashreport/qt/vyxNVAssistant.h"
#include "crashreport/qt/vyxNVCapture.h"

#include <QAccessibleWidget>
#include <QApplication>
#include <QKeyEvent>
#include <QMimeData>
#include <QPainter>
#include <QStyleOptionFocusRect>
#include <QStylePainter>

namespace vyx {

namespace {

// Resource texts are std::string; this converts them to QString, reading them as UTF-8.
QString Q(const std::string &Text)
{
    return QString::fromStdString(Text);
}

TColorRef PaletteRef(const QWidget *W, QPalette::ColorRole Role)
{
    return ColorRefOfQColor(W->palette().color(Role));
}

// The colour between the button face and white: boxes and frames of the page's controls.
TColorRef LightFaceRef(const QWidget *W)
{
    // Used for the check box square and the frame of a clickable picture.
    return HalfwayColorRef(PaletteRef(W, QPalette::Button), ColorRefOf(255, 255, 255));
}

void DrawFocusFrame(QWidget *W, QPainter &Painter, const QRect &Rect)
{
    QStyleOptionFocusRect option;
    option.initFrom(W);
    option.rect = Rect;
    W->style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &Painter, W);
}

} // namespace

// ----- TNVItem

TNVItem::TNVItem(TNVForm *Page, QWidget *Self, const std::string &Name)
    : FPage(Page), FWidget(Self), FName(Name)
{
    // The object name lets Qt lookups and style sheets find the control by its resource name.
    Self->setObjectName(Q(Name));
}

void TNVItem::SetEnabled(bool Value)
{
    FEnabled = Value;
    ApplyEnabled();
}

void TNVItem::SetLocked(bool Value)
{
    FLocked = Value;
    ApplyEnabled();
}

void TNVItem::ApplyEnabled()
{
    // A control is enabled only while it is both enabled and not locked, so locking it and then
    // unlocking it brings back whatever Enabled state it had.
    FWidget->setEnabled(FEnabled && !FLocked);
}

void TNVItem::SetFocus()
{
    FWidget->setFocus(Qt::OtherFocusReason);
}

bool TNVItem::SetOutputType(bool Value)
{
    FOutputType = Value;
    // The base class always accepts the value; TNVEdit overrides this and can refuse.
    return true;
}

void TNVItem::ReadProperty(const std::string &Name, const std::string &Text)
{
    if (Name == "Spacing")
        FSpacing = NVIntText(Text);
    else if (Name == "Enabled")
        SetEnabled(NVBoolText(Text));
    else if (Name == "OutputType")
        SetOutputType(NVOutputTypeText(Text));
    else if (Name == "OutputName")
        FOutputName = Text;
}

TNVLayoutItem TNVItem::LayoutItem() const
{
    TNVLayoutItem item;
    item.Kind = Kind();
    item.Spacing = FSpacing;
    return item;
}

void TNVItem::Place(const TNVRect &Rect)
{
    FRect = Rect;
    FWidget->setGeometry(Rect.Left, Rect.Top, Rect.Width(), Rect.Height());
}

void TNVItem::Changed()
{
    // An item built without a page reports to no one.
    if (FPage)
        FPage->ItemEvent(this);
}

// ----- TNVButton

TNVButton::TNVButton(TNVForm *Page, const std::string &Name, const std::string &Caption)
    : QPushButton(Page), TNVItem(Page, this, Name)
{
    SetOwnerDrawn(true);
    SetCaption(Caption);
}

std::string TNVButton::Caption() const
{
    // With no caption set, the button shows its own name.
    return FCaption.empty() ? Name() : FCaption;
}

void TNVButton::SetCaption(const std::string &Value)
{
    FCaption = Value;
    setText(Q(Caption()));
}

void TNVButton::ReadProperty(const std::string &Name, const std::string &Text)
{
    if (Name == "MinWidth") {
        FMinWidth = NVIntText(Text);
    } else if (Name == "Caption") {
        SetCaption(Text);
    } else if (Name == "NoOwnerDraw") {
        FNoOwnerDraw = NVBoolText(Text);
        SetOwnerDrawn(!FNoOwnerDraw);
    } else if (Name == "Visible") {
        FHidden = !NVBoolText(Text);
        // FHidden remembers the resource value, and the button's visibility follows it at once.
        setVisible(!FHidden);
    } else {
        TNVItem::ReadProperty(Name, Text);
    }
}

TNVLayoutItem TNVButton::LayoutItem() const
{
    TNVLayoutItem item = TNVItem::LayoutItem();
    item.Caption = Caption();
    item.MinWidth = FMinWidth;
    item.NoOwnerDraw = FNoOwnerDraw;
    return item;
}

TColorRef TNVButton::Tint() const
{
    // Index() picks the tint: 0, 1, or any other value.
    switch (Index()) {
    case 0:
        return 0x80A080;
    case 1:
        return 0xA08080;
    default:
        return 0x8080A0;
    }
}

TColorRef TNVButton::GradientStep() const
{
    switch (Index()) {
    case 0:
        return 0x020102;
    case 1:
        return 0x010202;
    default:
        return 0x020201;
    }
}

void TNVButton::paintEvent(QPaintEvent *Event)
{
    // With NoOwnerDraw the style draws the button, and none of the painting below applies.
    if (FNoOwnerDraw) {
        QPushButton::paintEvent(Event);
        return;
    }
    QPainter painter(this);
    const QRect all = rect();
    const TColorRef face = PaletteRef(this, QPalette::Button);
    QColor caption;
    if (!isEnabled()) {
        painter.fillRect(all, QColorOfRef(face));
        painter.fillRect(all.adjusted(2, 2, -2, -2), QColorOfRef(LighterColorRef(face, 0x101010)));
        caption = QColorOfRef(DarkerColorRef(face, 0x141414));
    } else if (isDown()) {
        // The WindowText fill is painted over row by row by the gradient loop, which covers every
        // row from bottom to top.
        painter.fillRect(all, palette().color(QPalette::WindowText));
        // From the bottom row up, from black, growing by three times (0x020202 - step) a row.
        const TColorRef grow = ScaledColorRef(DarkerColorRef(0x020202, GradientStep()), 3);
        TColorRef row = 0;
        for (int y = all.bottom(); y >= all.top(); --y, row = LighterColorRef(row, grow))
            painter.fillRect(QRect(all.left(), y, all.width(), 1), QColorOfRef(row));
        painter.setPen(QPen(QColorOfRef(Tint()), 2));
        painter.drawRect(all.adjusted(4, 4, -4, -4));
        caption = palette().color(QPalette::Base);
    } else {
        painter.fillRect(all, palette().color(QPalette::Dark));
        painter.fillRect(all.adjusted(2, 2, -2, -2), QColorOfRef(face));
        TColorRef row = ColorRefOf(255, 255, 255);
        const QRect inner = all.adjusted(3, 3, -3, -3);
        // Rows pair up: offsets 0 and 1 stay white, 2 and 3 are darkened by one step, 4 and 5 by
        // two steps, and so on down to the bottom.
        for (int y = inner.top(); y <= inner.bottom(); ++y) {
            painter.fillRect(QRect(inner.left(), y, inner.width(), 1), QColorOfRef(row));
            if ((y - inner.top()) % 2 == 1)
                row = DarkerColorRef(row, GradientStep());
        }
        caption = palette().color(QPalette::WindowText);
        painter.setPen(QColor(Qt::white));
        // White text one pixel down and right, painted under the caption below, gives an embossed
        // look only in the normal state.
        painter.drawText(all.translated(1, 1), Qt::AlignCenter | Qt::TextShowMnemonic, text());
    }
    // The caption font is the same in every state: Arial at 15 pixels.
    QFont font(QStringLiteral("Arial"));
    font.setPixelSize(15);
    painter.setFont(font);
    painter.setPen(caption);
    painter.drawText(all, Qt::AlignCenter | Qt::TextShowMnemonic, text());
    if (hasFocus())
        DrawFocusFrame(this, painter, all.adjusted(6, 6, -6, -6));
}

// ----- TNVLabel

TNVLabel::TNVLabel(TNVForm *Page, const std::string &Name) : QLabel(Page), TNVItem(Page, this, Name)
{
    // Plain text means characters in captions are shown as written and never read as markup; long
    // captions wrap.
    setWordWrap(true);
    setTextFormat(Qt::PlainText);
    // An empty caption makes the label show its name.
    SetCaption({});
}

std::string TNVLabel::Caption() const
{
    return FCaption.empty() ? Name() : FCaption;
}

void TNVLabel::SetCaption(const std::string &Value)
{
    FCaption = Value;
    setText(Q(Caption()));
}

void TNVLabel::ReadProperty(const std::string &Name, const std::string &Text)
{
    if (Name == "Caption")
        SetCaption(Text);
    else
        TNVItem::ReadProperty(Name, Text);
}

TNVLayoutItem TNVLabel::LayoutItem() const
{
    TNVLayoutItem item = TNVItem::LayoutItem();
    item.Caption = Caption();
    return item;
}

// ----- TNVEdit

TNVEdit::TNVEdit(TNVForm *Page, const std::string &Name) : QPlainTextEdit(Page), TNVItem(Page, this, Name)
{
    setFrameShape(QFrame::NoFrame);  // the page paints the frame around it
    setTabChangesFocus(true);
    ApplyLines();
    // Recolouring comes before Changed, so the page's callback already sees the new colours.
    connect(this, &QPlainTextEdit::textChanged, this, [this] {
        if (FColored)
            ApplyColours();
        Changed();
    });
}

std::string TNVEdit::Text() const
{
    return toPlainText().toStdString();
}

void TNVEdit::SetText(const std::string &Value)
{
    const QString text = Q(Value);
    // Setting the same text again would fire textChanged and a spurious item event, so equal text
    // is skipped.
    if (toPlainText() != text)
        setPlainText(text);  // textChanged tells the page
}

void TNVEdit::SetColored(bool Value)
{
    FColored = Value;
    ApplyColours();
}

void TNVEdit::SetValid(bool Value)
{
    FValid = Value;
    ApplyColours();
    // The page re-evaluates Continue whenever validity is set through here.
    if (Page())
        Page()->CheckValid();
}

bool TNVEdit::SetOutputType(bool Value)
{
    // A section of its own is for texts of several lines.
    if (Value && FLines < 2)
        return false;
    return TNVItem::SetOutputType(Value);
}

void TNVEdit::SetFocus()
{
    TNVItem::SetFocus();
    selectAll();
}

void TNVEdit::ReadProperty(const std::string &Name, const std::string &Text)
{
    if (Name == "Text") {
        SetText(NVEditText(Text));
    } else if (Name == "Lines") {
        // Values below 1 are raised to 1, so a zero or negative Lines gives a one-line edit.
        FLines = std::max(NVIntText(Text), 1);
        ApplyLines();
    } else if (Name == "Optional") {
        FOptional = NVBoolText(Text);
    } else if (Name == "Colored") {
        SetColored(NVBoolText(Text));
    } else if (Name == "Valid") {
        // Unlike SetValid, this sets validity without asking the page to recheck Continue while
        // the resource is read.
        FValid = NVBoolText(Text);
        ApplyColours();
    } else {
        TNVItem::ReadProperty(Name, Text);
    }
}

bool TNVEdit::IsValid() const
{
    // An optional edit is always valid. Otherwise it needs both the valid flag and some text: a
    // valid but empty required edit fails.
    return FOptional || (FValid && !toPlainText().isEmpty());
}

TNVLayoutItem TNVEdit::LayoutItem() const
{
    TNVLayoutItem item = TNVItem::LayoutItem();
    item.Lines = FLines;
    return item;
}

void TNVEdit::Place(const TNVRect &Rect)
{
    // The window sits inside the frame the page paints.
    TNVItem::Place(Rect);
    // FRect keeps the full frame rectangle. For a rect at (10,20) of 200x40, the widget sits at
    // (12,22) with size 196x36.
    setGeometry(Rect.Left + 2, Rect.Top + 2, Rect.Width() - 4, Rect.Height() - 4);
}

void TNVEdit::ApplyLines()
{
    const bool single = FLines < 2;
    setLineWrapMode(single ? QPlainTextEdit::NoWrap : QPlainTextEdit::WidgetWidth);
    // A single line never wraps and shows no vertical scroll bar; no edit shows a horizontal one.
    setVerticalScrollBarPolicy(single ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

void TNVEdit::ApplyColours()
{
    QPalette p = palette();
    if (FColored)
        p.setColor(QPalette::Base, IsValid() ? QColor(0xE8, 0xF8, 0xE8) : QColor(0xFF, 0xE4, 0xE4));
    else
        p.setColor(QPalette::Base, QApplication::palette(this).color(QPalette::Base));
    setPalette(p);
    if (Page())
        Page()->update();
}

void TNVEdit::keyPressEvent(QKeyEvent *Event)
{
    // A one-line edit takes no line breaks: Enter goes to the page, which moves the focus on.
    if (FLines < 2 && (Event->key() == Qt::Key_Return || Event->key() == Qt::Key_Enter)) {
        Event->ignore();
        return;
    }
    QPlainTextEdit::keyPressEvent(Event);
}

void TNVEdit::insertFromMimeData(const QMimeData *Source)
{
    // Multi-line edits and non-text data take Qt's normal paste.
    if (FLines >= 2 || !Source->hasText()) {
        QPlainTextEdit::insertFromMimeData(Source);
        return;
    }
    QString text = Source->text();
    // Line breaks become spaces one for one, so pasting "a\r\nb" inserts "a  b", with two spaces.
    text.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    insertPlainText(text);
}

void TNVEdit::focusInEvent(QFocusEvent *Event)
{
    QPlainTextEdit::focusInEvent(Event);
    // The page paints this edit's frame, so it repaints on each focus change.
    if (Page())
        Page()->update();
}

void TNVEdit::focusOutEvent(QFocusEvent *Event)
{
    QPlainTextEdit::focusOutEvent(Event);
    if (Page())
        Page()->update();
}

// ----- TNVCheckBox

TNVCheckBox::TNVCheckBox(TNVForm *Page, const std::string &Name) : QCheckBox(Page), TNVItem(Page, this, Name)
{
    SetOwnerDrawn(true);
    SetCaption({});
    // A click by the user (mouse or Space) is the item event; a change by code is not.
    connect(this, &QAbstractButton::clicked, this, [this] { Changed(); });
}

std::string TNVCheckBox::Caption() const
{
    // text() already holds the name fallback, so the caption is never empty when the name is not.
    return text().toStdString();
}

void TNVCheckBox::SetCaption(const std::string &Value)
{
    setText(Q(Value.empty() ? Name() : Value));
}

void TNVCheckBox::SetChecked(bool Value)
{
    // setChecked does not emit clicked, so checking by code sends no item event.
    setChecked(Value);
    update();
}

void TNVCheckBox::ReadProperty(const std::string &Name, const std::string &Text)
{
    // Both property names set the caption.
    if (Name == "Caption" || Name == "Text")
        SetCaption(Text);
    else if (Name == "Checked")
        SetChecked(NVBoolText(Text));
    else
        TNVItem::ReadProperty(Name, Text);
}

TNVLayoutItem TNVCheckBox::LayoutItem() const
{
    TNVLayoutItem item = TNVItem::LayoutItem();
    item.Caption = Caption();
    return item;
}

void TNVCheckBox::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QRect all = rect();
    painter.fillRect(all, palette().color(QPalette::Button));
    // The box is a square as tall as the widget, at its left edge.
    const QRect box(0, 0, all.height(), all.height());
    painter.fillRect(box, QColorOfRef(LightFaceRef(this)));
    const bool dim = !isEnabled() || isDown();
    // The inside of the box is dimmed while the box is disabled or pressed.
    painter.fillRect(box.adjusted(2, 2, -2, -2), palette().color(dim ? QPalette::Button : QPalette::Base));
    if (isChecked()) {
        // The check mark, drawn as a tick.
        QPen pen(palette().color(isEnabled() ? QPalette::WindowText : QPalette::Dark), 2);
        painter.setPen(pen);
        painter.setRenderHint(QPainter::Antialiasing);
        // For a height of 16 the inner square runs from 4 to 12, so the tick goes (4,8) to
        // (7.2,12) to (12,4).
        const QRectF in = QRectF(box).adjusted(4, 4, -4, -4);
        const QPointF points[] = {{in.left(), in.center().y()},
                                  {in.left() + in.width() * 0.4, in.bottom()},
                                  {in.right(), in.top()}};
        painter.drawPolyline(points, 3);
        painter.setRenderHint(QPainter::Antialiasing, false);
    }
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(11);
    painter.setFont(font);
    const QRect textRect = all.adjusted(box.width() + 4, 0, 0, 0);
    // Disabled text is drawn engraved: a Base-coloured copy one pixel down and right, then the
    // text in Dark.
    if (!isEnabled()) {
        painter.setPen(palette().color(QPalette::Base));
        painter.drawText(textRect.translated(1, 1), Qt::AlignVCenter | Qt::AlignLeft, text());
        painter.setPen(palette().color(QPalette::Dark));
    } else {
        painter.setPen(palette().color(QPalette::WindowText));
    }
    painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft, text());
    if (hasFocus())
        DrawFocusFrame(this, painter, textRect.adjusted(-2, 0, 0, 0));
}

// ----- TNVImage

namespace {

// A picture that cannot be clicked is announced as a picture, not as a button.
QAccessibleInterface *ImageAccessible(const QString &Key, QObject *Object)
{
    // Qt asks the factory for every object; returning null leaves every object but a non-clickable
    // TNVImage to the default interfaces.
    const bool isImage = Key == QLatin1String(TNVImage::staticMetaObject.className());
    auto *image = isImage ? qobject_cast<TNVImage *>(Object) : nullptr;
    if (!image || image->Clickable())
        return nullptr;
    return new QAccessibleWidget(image, QAccessible::Graphic);
}

} // namespace

TNVImage::TNVImage(TNVForm *Page, const std::string &Name) : QAbstractButton(Page), TNVItem(Page, this, Name)
{
    // The static makes the factory install once per process, on the first picture built.
    static const bool installed = [] {
        QAccessible::installFactory(ImageAccessible);
        return true;
    }();
    (void)installed;
    ApplyClickable();
    connect(this, &QAbstractButton::clicked, this, [this] {
        // clicked is always connected, but only a clickable picture turns it into an item event.
        if (FClickable)
            Changed();
    });
}

void TNVImage::SetBitmap(INVBitmapRef Value)
{
    FBitmap = std::move(Value);
    // The pixmap is cached so painting does not convert the bitmap each time; a null bitmap clears
    // it.
    FPixmap = FBitmap ? QPixmap::fromImage(ImageFromBitmap(*FBitmap)) : QPixmap();
    update();
}

bool TNVImage::HitTest(const QPoint &Point) const
{
    // geometry() is in the page's coordinates, so Point must be too.
    return geometry().contains(Point);
}

void TNVImage::ReadProperty(const std::string &Name, const std::string &Text)
{
    if (Name == "Width") {
        FWidth = NVIntText(Text);
    } else if (Name == "Height") {
        FHeight = NVIntText(Text);
    } else if (Name == "File") {
        FFile = Text;
        // The file is loaded only while no bitmap is set. A file that cannot be read leaves the
        // picture empty, because LoadBitmapFile then returns null.
        if (!FBitmap && !FFile.empty())
            SetBitmap(LoadBitmapFile(Q(FFile)));
    } else if (Name == "Clickable") {
        FClickable = NVBoolText(Text);
        ApplyClickable();
    } else if (Name == "Border") {
        FBorder = NVBoolText(Text);
    } else {
        TNVItem::ReadProperty(Name, Text);
    }
}

void TNVImage::ApplyClickable()
{
    // Only a clickable picture takes the focus and shows a pointing cursor.
    setFocusPolicy(FClickable ? Qt::StrongFocus : Qt::NoFocus);
    setCursor(FClickable ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

TNVLayoutItem TNVImage::LayoutItem() const
{
    TNVLayoutItem item = TNVItem::LayoutItem();
    item.Clickable = FClickable;
    item.Border = FBorder;
    item.ImageSize = {FWidth, FHeight};
    // PictureSize is left unset without a bitmap; ImageSize holds the Width and Height properties
    // either way.
    if (FBitmap)
        item.PictureSize = {FBitmap->Width(), FBitmap->Height()};
    return item;
}

void TNVImage::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    QRect area = rect();
    if (FClickable) {
        painter.setPen(QPen(QColorOfRef(LightFaceRef(this)), 2));
        painter.drawRect(area.adjusted(1, 1, -1, -1));
        // The 2-pixel frame of a clickable picture takes 3 pixels on each side from the picture's
        // area.
        area = area.adjusted(3, 3, -3, -3);
    }
    if (FPixmap.isNull()) {
        painter.fillRect(area, palette().color(QPalette::Button));
    } else {
        if (FBorder) {
            painter.setPen(palette().color(QPalette::WindowText));
            painter.drawRect(area.adjusted(0, 0, -1, -1));
            area = area.adjusted(1, 1, -1, -1);
        }
        // drawPixmap into a rectangle scales the picture to fill the area, whatever its own size.
        painter.drawPixmap(area, FPixmap);
    }
    if (hasFocus())
        DrawFocusFrame(this, painter, rect());
}

} // namespace vyx

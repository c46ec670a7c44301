#pragma once
// The controls of an assistant page (TNVForm, vyxNVAssistant.h). Each is the matching Qt
// widget, so it keeps its role for a screen reader (a button is a button, an edit an editable
// text), and a TNVItem: the settings its form resource gives (read as name/text pairs), its
// place in the page's layout, and whether its content is valid. They paint themselves in
// paintEvent, in the reporter's own colours.
#include "crashreport/support/vyxNVBitmap.h"
#include "crashreport/support/vyxNVColors.h"
#include "crashreport/support/vyxNVLayout.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QColor>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include <string>

namespace vyx {

class TNVForm;

inline QColor QColorOfRef(TColorRef C)
{
    return QColor(QRgb(0xFF000000u | RgbOfColorRef(C)));
}
inline TColorRef ColorRefOfQColor(const QColor &C)
{
    return ColorRefOfRgb(C.rgb() & 0xFFFFFF);
}

class TNVItem
{
public:
    virtual ~TNVItem() = default;
    TNVItem(const TNVItem &) = delete;
    TNVItem &operator=(const TNVItem &) = delete;

    const std::string &Name() const { return FName; }
    QWidget *Widget() const { return FWidget; }
    TNVForm *Page() const { return FPage; }
    virtual TNVKind Kind() const = 0;
    bool OwnerDrawn() const { return FOwnerDrawn; }
    int Spacing() const { return FSpacing; }
    bool Enabled() const { return FEnabled; }
    void SetEnabled(bool Value);
    // Locked by the page (the Continue button while a control is not valid).
    bool Locked() const { return FLocked; }
    void SetLocked(bool Value);
    virtual void SetFocus();
    int Index() const { return FIndex; }
    void SetIndex(int Value) { FIndex = Value; }
    const TNVRect &Rect() const { return FRect; }
    void SetRect(const TNVRect &Value) { FRect = Value; }
    // True: the item's text goes into a section of its own in the report.
    bool OutputType() const { return FOutputType; }
    virtual bool SetOutputType(bool Value);
    const std::string &OutputName() const { return FOutputName; }
    void SetOutputName(const std::string &Value) { FOutputName = Value; }

    // One setting of the form resource; names this kind does not know are ignored.
    virtual void ReadProperty(const std::string &Name, const std::string &Text);
    virtual bool IsValid() const { return true; }
    // What the page's layout needs to know of it.
    virtual TNVLayoutItem LayoutItem() const;
    // Puts the window where the layout put the item.
    virtual void Place(const TNVRect &Rect);

protected:
    TNVItem(TNVForm *Page, QWidget *Self, const std::string &Name);
    void SetOwnerDrawn(bool Value) { FOwnerDrawn = Value; }
    // The page, told that this item changed or was clicked.
    void Changed();

private:
    void ApplyEnabled();
    TNVForm *FPage;
    QWidget *FWidget;
    std::string FName;
    bool FOwnerDrawn = false;
    int FSpacing = 0;
    bool FEnabled = true;
    bool FLocked = false;
    int FIndex = -1;
    TNVRect FRect;
    bool FOutputType = false;
    std::string FOutputName;
};

class TNVButton : public QPushButton, public TNVItem
{
    Q_OBJECT
public:
    TNVButton(TNVForm *Page, const std::string &Name, const std::string &Caption = {});
    TNVKind Kind() const override { return TNVKind::Button; }
    // The name shows when the caption is empty.
    std::string Caption() const;
    void SetCaption(const std::string &Value);
    int MinWidth() const { return FMinWidth; }
    bool NoOwnerDraw() const { return FNoOwnerDraw; }
    bool Hidden() const { return FHidden; }
    void ReadProperty(const std::string &Name, const std::string &Text) override;
    TNVLayoutItem LayoutItem() const override;
    // Continue, Skip and the others differ in tint and gradient step.
    TColorRef Tint() const;
    TColorRef GradientStep() const;

protected:
    void paintEvent(QPaintEvent *Event) override;

private:
    std::string FCaption;
    int FMinWidth = 0;
    bool FNoOwnerDraw = false;
    bool FHidden = false;
};

class TNVLabel : public QLabel, public TNVItem
{
    Q_OBJECT
public:
    TNVLabel(TNVForm *Page, const std::string &Name);
    TNVKind Kind() const override { return TNVKind::Label; }
    std::string Caption() const;
    void SetCaption(const std::string &Value);
    void ReadProperty(const std::string &Name, const std::string &Text) override;
    TNVLayoutItem LayoutItem() const override;

private:
    std::string FCaption;
};

// One line (Lines 1: Enter and Tab move on, no line breaks) or several.
class TNVEdit : public QPlainTextEdit, public TNVItem
{
    Q_OBJECT
public:
    TNVEdit(TNVForm *Page, const std::string &Name);
    TNVKind Kind() const override { return TNVKind::Edit; }
    int Lines() const { return FLines; }
    bool Optional() const { return FOptional; }
    std::string Text() const;
    // Changing the text tells the page (an item event) as typing does.
    void SetText(const std::string &Value);
    bool Colored() const { return FColored; }
    void SetColored(bool Value);
    bool Valid() const { return FValid; }
    // Re-checks the page's Continue button.
    void SetValid(bool Value);
    bool SetOutputType(bool Value) override;
    void SetFocus() override;
    void ReadProperty(const std::string &Name, const std::string &Text) override;
    // Optional, or Valid and not empty.
    bool IsValid() const override;
    TNVLayoutItem LayoutItem() const override;
    void Place(const TNVRect &Rect) override;

protected:
    void keyPressEvent(QKeyEvent *Event) override;
    void insertFromMimeData(const QMimeData *Source) override;
    void focusInEvent(QFocusEvent *Event) override;
    void focusOutEvent(QFocusEvent *Event) override;

private:
    void ApplyLines();
    void ApplyColours();
    int FLines = 1;
    bool FOptional = false;
    bool FColored = false;
    bool FValid = true;
};

class TNVCheckBox : public QCheckBox, public TNVItem
{
    Q_OBJECT
public:
    TNVCheckBox(TNVForm *Page, const std::string &Name);
    TNVKind Kind() const override { return TNVKind::CheckBox; }
    std::string Caption() const;
    void SetCaption(const std::string &Value);
    bool Checked() const { return isChecked(); }
    void SetChecked(bool Value);
    void ReadProperty(const std::string &Name, const std::string &Text) override;
    TNVLayoutItem LayoutItem() const override;

protected:
    void paintEvent(QPaintEvent *Event) override;
};

// A picture; a clickable one takes the focus and is pressed like a button (Space, a click).
class TNVImage : public QAbstractButton, public TNVItem
{
    Q_OBJECT
public:
    TNVImage(TNVForm *Page, const std::string &Name);
    TNVKind Kind() const override { return TNVKind::Image; }
    const std::string &File() const { return FFile; }
    INVBitmapRef Bitmap() const { return FBitmap; }
    // Shows the picture (the page lays itself out again when it is shown).
    void SetBitmap(INVBitmapRef Value);
    bool Clickable() const { return FClickable; }
    bool Border() const { return FBorder; }
    int ImageWidth() const { return FWidth; }
    int ImageHeight() const { return FHeight; }
    bool HitTest(const QPoint &Point) const;
    void ReadProperty(const std::string &Name, const std::string &Text) override;
    TNVLayoutItem LayoutItem() const override;

protected:
    void paintEvent(QPaintEvent *Event) override;

private:
    void ApplyClickable();
    std::string FFile;
    INVBitmapRef FBitmap;
    QPixmap FPixmap;
    bool FClickable = false;
    bool FBorder = false;
    int FWidth = 0;
    int FHeight = 0;
};

} // namespace vyx

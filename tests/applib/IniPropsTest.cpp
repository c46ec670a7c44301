/*
 * Checks that TIniFiler writes a QObject's Qt properties into a registry-format file and reads
 * them back intact, and inspects the stored texts directly in that file. Each test gets a fresh
 * TRegistryFile inside a temporary directory. The fixture's save and load each build a new filer
 * over the same root key and walk one object. Sections are named from the class, or from a
 * GetSectionName override or invokable. The sample classes cover scalars, enums, flags, string
 * lists, nested objects, collections, widgets and hooks. The tests feed in bad, empty, missing,
 * differently cased and oversized texts and check whether reading falls back to defaults or keeps
 * the current values.
 */
#include "applib/IniProps.h"
#include "platform/Registry.h"

#include <QFile>
#include <QLocale>
#include <QMetaProperty>
#include <QStringList>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

// Reached only through TSample's pointer property; the round trip expects its Title in a separate
// "Nested" section rather than among Sample's values.
class TNested : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString Title MEMBER Title)
public:
    QString Title = QStringLiteral("nested default");
};

// Stored in section "Sample", the class name without its leading T. It carries one property of
// each kind the filer handles, plus NotStored (STORED false), ReadOnly (no setter) and the
// inherited objectName, none of which may be written.
class TSample : public TIniPersistent {
    Q_OBJECT
public:
    // Registering with Q_ENUM lets Color be written by key name, e.g. "clBlue", and read back by
    // name regardless of case.
    enum TColor { clRed, clGreen, clBlue };
    Q_ENUM(TColor)
    enum TOption { opBold = 1, opItalic = 2, opUnder = 4 };
    // Options is stored as comma-joined key names: opBold|opUnder, value 1|4 = 5, is written as
    // "opBold,opUnder".
    Q_DECLARE_FLAGS(TOptions, TOption)
    Q_FLAG(TOptions)

    Q_PROPERTY(int Count MEMBER Count)
    Q_PROPERTY(uint Unsigned MEMBER Unsigned)
    Q_PROPERTY(qlonglong Big MEMBER Big)
    Q_PROPERTY(qulonglong BigU MEMBER BigU)
    Q_PROPERTY(short Small MEMBER Small)
    Q_PROPERTY(bool Flag MEMBER Flag)
    Q_PROPERTY(TColor Color MEMBER Color)
    Q_PROPERTY(TOptions Options READ GetOptions WRITE SetOptions)
    Q_PROPERTY(double Ratio MEMBER Ratio)
    Q_PROPERTY(QString Name MEMBER Name)
    Q_PROPERTY(QByteArray Bytes MEMBER Bytes)
    Q_PROPERTY(QChar Letter MEMBER Letter)
    Q_PROPERTY(char Ansi MEMBER Ansi)
    Q_PROPERTY(QStringList Lines MEMBER Lines)
    Q_PROPERTY(int NotStored MEMBER NotStored STORED false)
    Q_PROPERTY(int Level READ GetLevel WRITE SetLevel RESET ResetLevel)
    Q_PROPERTY(int ReadOnly READ GetReadOnly)
    Q_PROPERTY(TNested *Nested READ GetNested)

public:
    // The corrupt-file test checks for 5 to show that defaults were applied.
    int Count = 5;
    uint Unsigned = 7;
    qlonglong Big = -1;
    qulonglong BigU = 1;
    short Small = 3;
    bool Flag = false;
    TColor Color = clRed;
    // The default set is not empty, so a stored empty set can be told apart from the default.
    TOptions Options = opItalic;
    TOptions GetOptions() const { return Options; }
    void SetOptions(TOptions o) { Options = o; }
    double Ratio = 0.25;
    QString Name = QStringLiteral("default");
    QByteArray Bytes = "bytes";
    QChar Letter = QLatin1Char('L');
    char Ansi = 'a';
    QStringList Lines = {QStringLiteral("one")};
    // Because the property is STORED false, a reader keeps 1 even though 99 was set before saving.
    int NotStored = 1;
    // The RESET function restores 10. Reading an unreadable text calls it rather than leaving the
    // old value, so 77 becomes 10.
    int Level = 10;
    TNested Nested;
    int GetLevel() const { return Level; }
    void SetLevel(int v) { Level = v; }
    void ResetLevel() { Level = 10; }
    int GetReadOnly() const { return 42; }
    // Returns the member itself, so reading fills the Nested object that TSample owns.
    TNested *GetNested() { return &Nested; }
    // Each hook call appends "read" or "write" by direction; the tests expect one entry per save
    // or load.
    QStringList defined;
    void DefineIniProperties(TIniFiler &Filer) override
    {
        defined << (Filer.Reading() ? QStringLiteral("read") : QStringLiteral("write"));
    }
};

// Item i of a collection is stored in its own subsection "Columns\i", holding Width and ItemName.
class TColumn : public TIniCollectionItem {
    Q_OBJECT
    Q_PROPERTY(int Width MEMBER Width)
public:
    int Width = 0;
};

// The collection test expects Tag and Hint to be left out of the section even when set, while Kept
// is written.
class THolder : public TIniComponent {
    Q_OBJECT
    Q_PROPERTY(TIniCollection *Columns READ GetColumns)
    Q_PROPERTY(int Tag MEMBER Tag)
    Q_PROPERTY(QString Hint MEMBER Hint)
    Q_PROPERTY(int Kept MEMBER Kept)
public:
    // The collection's object name becomes its section name, so counts are stored under "Columns".
    THolder() { Columns.setObjectName(QStringLiteral("Columns")); }
    TIniCollection *GetColumns() { return &Columns; }
    TIniCollectionOf<TColumn> Columns;
    int Tag = 0;
    QString Hint;
    int Kept = 0;
    // The backslash puts the section one key deeper, at the root key's Holder\Deep.
    QString GetSectionName() const override { return QStringLiteral("Holder\\Deep"); }
};

// Only Zoom should appear in its section; the inherited QWidget properties such as geometry and
// toolTip must not be written.
class TPlainWidget : public QWidget {
    Q_OBJECT
    Q_PROPERTY(int Zoom MEMBER Zoom)
public:
    int Zoom = 100;
};

// With no override, the section name comes from the class name: "Plain".
class TPlain : public QObject {
    Q_OBJECT
    Q_PROPERTY(int Value MEMBER Value)
public:
    int Value = 0;
};

// Its section name "Custom" comes from an invokable method rather than a virtual override, and the
// hook comes from the IDefineIniProperties interface.
class TNamedByMethod : public QObject, public IDefineIniProperties {
    Q_OBJECT
public:
    Q_INVOKABLE QString GetSectionName() const { return QStringLiteral("Custom"); }
    void DefineIniProperties(TIniFiler &Filer) override { calls << Filer.Reading(); }
    // Stores Filer.Reading() per call, so a save followed by a load gives {false, true}.
    QList<bool> calls;
};

// Implements no interface; the filer finds this invokable by its name and signature and passes the
// direction in Reading.
class TInvokableHook : public QObject {
    Q_OBJECT
public:
    Q_INVOKABLE void DefineIniProperties(TIniFiler *Filer, bool Reading)
    {
        if (Reading)
            read = Filer->ReadValue(QStringLiteral("Extra"));
        else
            Filer->WriteValue(QStringLiteral("Extra"), QStringLiteral("by hook"));
    }
    QString read;
};

namespace {

// Root key under which every test's sections are created.
const QString kKey = QStringLiteral("software\\QuenbySoft\\VoxtrailOE");

class IniPropsTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // Declared after dir because members initialise in declaration order, so the temporary path
    // exists when the file is opened.
    TRegistryFile reg{dir.path() + QStringLiteral("/registry.reg")};
    // A new filer on each call means nothing carries over between a save and a later load.
    void save(QObject *obj)
    {
        auto filer = TIniFiler::CreateReg(reg, kKey);
        filer->WriteObject(obj);
    }
    void load(QObject *obj)
    {
        auto filer = TIniFiler::CreateReg(reg, kKey);
        filer->ReadObject(obj);
    }
    // Returns "<absent>" for a missing value, so a missing value can be told apart from a stored
    // empty string.
    QString stored(const QString &section, const QString &name)
    {
        return reg.ReadString(kKey + QLatin1Char('\\') + section, name).value_or(QStringLiteral("<absent>"));
    }
};

} // namespace

TEST_F(IniPropsTest, EveryKindRoundTripsThroughTheRegistryFile)
{
    // German formats 0.1 as "0,1"; with it as the default locale, the stored "0.1" shows that
    // numbers are written in a fixed format.
    QLocale::setDefault(QLocale(QLocale::German));  // numbers must not follow the user's locale
    TSample out;
    out.Count = -123456;
    // 4000000000 exceeds the int maximum of 2147483647 and must survive without wrapping to a
    // negative number.
    out.Unsigned = 4000000000u;
    out.Big = -9000000000000LL;
    // 1.8e19 exceeds the qlonglong maximum of about 9.22e18, so only the unsigned 64-bit path can
    // hold it.
    out.BigU = 18000000000000000000ULL;
    out.Small = -300;
    out.Flag = true;
    out.Color = TSample::clBlue;
    out.Options = TSample::TOptions(TSample::opBold | TSample::opUnder);
    out.Ratio = 0.1;
    // Quotes, a backslash, a newline and non-Latin letters check that the registry file escapes
    // and decodes the text.
    out.Name = QStringLiteral("Ünïcödé \"текст\" \\ 名前\nsecond line");
    out.Bytes = "8-bit";
    // Code 0x416 is 1046 in decimal, the number stored for Letter below.
    out.Letter = QChar(0x416);
    out.Ansi = 'Z';
    // The empty middle entry must come back as an element. The list is stored as LinesCount plus
    // Lines0 to Lines2.
    out.Lines = {QStringLiteral("first"), QString(), QStringLiteral("третий")};
    out.NotStored = 99;
    out.Level = 3;
    out.Nested.Title = QStringLiteral("inner");
    save(&out);
    EXPECT_EQ(out.defined, QStringList{QStringLiteral("write")});

    // The stored texts.
    EXPECT_EQ(stored(QStringLiteral("Sample"), QStringLiteral("Flag")), QStringLiteral("True"));
    EXPECT_EQ(stored(QStringLiteral("Sample"), QStringLiteral("Color")), QStringLiteral("clBlue"));
    EXPECT_EQ(stored(QStringLiteral("Sample"), QStringLiteral("Options")), QStringLiteral("opBold,opUnder"));
    EXPECT_EQ(stored(QStringLiteral("Sample"), QStringLiteral("Ratio")), QStringLiteral("0.1"));
    EXPECT_EQ(stored(QStringLiteral("Sample"), QStringLiteral("Letter")), QStringLiteral("1046"));
    EXPECT_EQ(stored(QStringLiteral("Sample"), QStringLiteral("Ansi")), QStringLiteral("Z"));
    EXPECT_EQ(stored(QStringLiteral("Sample"), QStringLiteral("LinesCount")), QStringLiteral("3"));
    EXPECT_EQ(stored(QStringLiteral("Sample"), QStringLiteral("Lines2")), QStringLiteral("третий"));
    EXPECT_EQ(stored(QStringLiteral("Sample"), QStringLiteral("NotStored")), QStringLiteral("<absent>"));
    EXPECT_EQ(stored(QStringLiteral("Sample"), QStringLiteral("ReadOnly")), QStringLiteral("<absent>"));
    EXPECT_EQ(stored(QStringLiteral("Sample"), QStringLiteral("objectName")), QStringLiteral("<absent>"));
    EXPECT_EQ(stored(QStringLiteral("Nested"), QStringLiteral("Title")), QStringLiteral("inner"));

    TSample in;
    // A second TRegistryFile on the same path makes the read come from what reached the file, not
    // from reg's copy in memory.
    TRegistryFile fresh(reg.FileName());  // read back from the file itself
    TIniFiler::CreateReg(fresh, kKey)->ReadObject(&in);
    EXPECT_EQ(in.Count, out.Count);
    EXPECT_EQ(in.Unsigned, out.Unsigned);
    EXPECT_EQ(in.Big, out.Big);
    EXPECT_EQ(in.BigU, out.BigU);
    EXPECT_EQ(in.Small, out.Small);
    EXPECT_EQ(in.Flag, out.Flag);
    EXPECT_EQ(in.Color, out.Color);
    EXPECT_EQ(in.Options, out.Options);
    EXPECT_EQ(in.Ratio, out.Ratio);
    EXPECT_EQ(in.Name, out.Name);
    EXPECT_EQ(in.Bytes, out.Bytes);
    EXPECT_EQ(in.Letter, out.Letter);
    EXPECT_EQ(in.Ansi, out.Ansi);
    EXPECT_EQ(in.Lines, out.Lines);
    EXPECT_EQ(in.NotStored, 1);
    EXPECT_EQ(in.Level, 3);
    EXPECT_EQ(in.Nested.Title, QStringLiteral("inner"));
    EXPECT_EQ(in.defined, QStringList{QStringLiteral("read")});
    // Restores the C locale so later tests do not run under German number formats.
    QLocale::setDefault(QLocale::c());
}

TEST_F(IniPropsTest, AnEmptySetReadsBackEmpty)
{
    // The empty set is stored as an empty text; reading it must not bring the default back (the
    // user who cleared every member would find them all set again).
    TSample out;
    // Guards the test: with an empty default, the final check would pass whether or not the empty
    // set was read.
    ASSERT_NE(out.Options, TSample::TOptions());
    out.Options = TSample::TOptions();
    save(&out);
    EXPECT_EQ(stored(QStringLiteral("Sample"), QStringLiteral("Options")), QString());
    TSample in;
    load(&in);
    EXPECT_EQ(in.Options, TSample::TOptions());
    // Through the text rules that bound controls use as well.
    const QMetaProperty prop = in.metaObject()->property(in.metaObject()->indexOfProperty("Options"));
    in.Options = TSample::opBold;
    // An empty text clears the set here as well, following the same rule as reading from the file.
    SetPropText(&in, prop, QString());
    EXPECT_EQ(in.Options, TSample::TOptions());
}

TEST_F(IniPropsTest, ValuesThatCannotBeReadGiveTheDefault)
{
    const struct {
        const char *name;
        const char *text;
    } values[] = {
        {"Count", "12x"},        {"Unsigned", "-1"},     {"Big", "99999999999999999999"},
        {"Small", "40000"},      {"Flag", "Yes"},         {"Color", "clPurple"},
        {"Ratio", "1,5"},        {"Letter", "70000"},     {"Level", "abc"},
        {"Options", "opBold,opNope"},
    };
    for (const auto &v : values)
        reg.WriteString(kKey + QStringLiteral("\\Sample"), QLatin1String(v.name), QLatin1String(v.text));
    // A valid value in the same section shows that reading goes on after the bad ones.
    reg.WriteString(kKey + QStringLiteral("\\Sample"), QStringLiteral("Name"), QStringLiteral("read after the bad ones"));
    TSample in;
    in.Level = 77;  // a property with a RESET function goes back to its default
    load(&in);
    // A freshly constructed TSample supplies the expected defaults.
    const TSample defaults;
    EXPECT_EQ(in.Count, defaults.Count);
    EXPECT_EQ(in.Unsigned, defaults.Unsigned);
    EXPECT_EQ(in.Big, defaults.Big);
    EXPECT_EQ(in.Small, defaults.Small);
    EXPECT_EQ(in.Flag, defaults.Flag);
    EXPECT_EQ(in.Color, defaults.Color);
    EXPECT_EQ(in.Ratio, defaults.Ratio);
    EXPECT_EQ(in.Letter, defaults.Letter);
    EXPECT_EQ(in.Level, 10);
    EXPECT_EQ(in.Options, TSample::TOptions());  // one bad member empties the set
    EXPECT_EQ(in.Name, QStringLiteral("read after the bad ones"));
}

TEST_F(IniPropsTest, IdentifiersWithoutCaseAndMissingValues)
{
    const QString section = kKey + QStringLiteral("\\Sample");
    reg.WriteString(section, QStringLiteral("Flag"), QStringLiteral("true"));
    reg.WriteString(section, QStringLiteral("Color"), QStringLiteral("CLGREEN"));
    // The space after the comma is accepted between flag names.
    reg.WriteString(section, QStringLiteral("Options"), QStringLiteral("opBold, opItalic"));
    reg.WriteString(section, QStringLiteral("Count"), QString());
    reg.WriteString(section, QStringLiteral("Name"), QString());
    TSample in;
    in.Count = 8;
    load(&in);
    EXPECT_TRUE(in.Flag);
    EXPECT_EQ(in.Color, TSample::clGreen);
    EXPECT_EQ(in.Options, TSample::TOptions(TSample::opBold | TSample::opItalic));
    EXPECT_EQ(in.Count, 8);                      // empty text: the default, here the value it had
    EXPECT_EQ(in.Name, QString());               // an empty text is a real empty string
    EXPECT_EQ(in.Ratio, 0.25);                   // missing: unchanged
    // No Lines values were written, so the list keeps its default.
    EXPECT_EQ(in.Lines, QStringList{QStringLiteral("one")});
}

TEST_F(IniPropsTest, StringListCounts)
{
    const QString section = kKey + QStringLiteral("\\Sample");
    struct Case {
        QString count;
        QStringList present;  // "index=value"
        QStringList expected;
    } cases[] = {
        {QStringLiteral("3"), {QStringLiteral("0=a"), QStringLiteral("2=c")}, {QStringLiteral("a"), QString(), QStringLiteral("c")}},
        {QStringLiteral("0"), {QStringLiteral("0=a")}, {}},
        {QStringLiteral("-5"), {QStringLiteral("0=a")}, {}},
        {QStringLiteral("junk"), {QStringLiteral("0=a")}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.count.toStdString());
        // Removes the previous case's values so no stale Lines entries leak into this one.
        reg.DeleteKey(section);
        reg.WriteString(section, QStringLiteral("LinesCount"), c.count);
        for (const QString &p : c.present)
            reg.WriteString(section, QStringLiteral("Lines") + p.section(QLatin1Char('='), 0, 0), p.section(QLatin1Char('='), 1));
        TSample in;
        load(&in);
        EXPECT_EQ(in.Lines, c.expected);
    }
    // A count far beyond what the section holds cannot make millions of lines.
    reg.DeleteKey(section);
    // A count of about two billion with one stored line must give at most two entries.
    reg.WriteString(section, QStringLiteral("LinesCount"), QStringLiteral("2000000000"));
    reg.WriteString(section, QStringLiteral("Lines0"), QStringLiteral("a"));
    TSample in;
    load(&in);
    EXPECT_LE(in.Lines.size(), 2);
    // An empty list writes only its count.
    TSample empty;
    // Clears the default {"one"} so the saved list is empty.
    empty.Lines.clear();
    reg.DeleteKey(section);
    save(&empty);
    EXPECT_EQ(stored(QStringLiteral("Sample"), QStringLiteral("LinesCount")), QStringLiteral("0"));
    EXPECT_FALSE(reg.ValueExists(section, QStringLiteral("Lines0")));
}

TEST_F(IniPropsTest, CollectionsAreClearedBeforeReadingAndCountsBounded)
{
    THolder out;
    // Three columns with widths 10, 20 and 30, named "col 10" to "col 30". Column 1 is the one
    // checked below, in subsection Columns\1.
    for (int w : {10, 20, 30}) {
        TColumn *c = out.Columns.Add();
        c->Width = w;
        c->SetItemName(QStringLiteral("col %1").arg(w));
    }
    out.Columns.SetDefaultItemIndex(2);
    out.Tag = 5;
    out.Hint = QStringLiteral("hint");
    out.Kept = 6;
    save(&out);
    EXPECT_EQ(stored(QStringLiteral("Columns"), QStringLiteral("Count")), QStringLiteral("3"));
    EXPECT_EQ(stored(QStringLiteral("Columns"), QStringLiteral("DefaultItemIndex")), QStringLiteral("2"));
    EXPECT_EQ(stored(QStringLiteral("Columns\\1"), QStringLiteral("Width")), QStringLiteral("20"));
    EXPECT_EQ(stored(QStringLiteral("Columns\\1"), QStringLiteral("ItemName")), QStringLiteral("col 20"));
    EXPECT_EQ(stored(QStringLiteral("Holder\\Deep"), QStringLiteral("Kept")), QStringLiteral("6"));
    EXPECT_EQ(stored(QStringLiteral("Holder\\Deep"), QStringLiteral("Tag")), QStringLiteral("<absent>"));
    EXPECT_EQ(stored(QStringLiteral("Holder\\Deep"), QStringLiteral("Hint")), QStringLiteral("<absent>"));

    THolder in;
    load(&in);
    // The collection is emptied before reading, so a second load gives three items, not six.
    load(&in);  // twice: still three items
    ASSERT_EQ(in.Columns.Count(), 3);
    EXPECT_EQ(in.Columns.Items(1)->Width, 20);
    EXPECT_EQ(in.Columns.Items(2)->ItemName(), QStringLiteral("col 30"));
    EXPECT_EQ(in.Columns.DefaultItemIndex(), 2);
    EXPECT_EQ(in.Kept, 6);

    // A huge stored count with only three subsections present leaves the collection at three
    // items.
    reg.WriteString(kKey + QStringLiteral("\\Columns"), QStringLiteral("Count"), QStringLiteral("2000000000"));
    load(&in);
    EXPECT_EQ(in.Columns.Count(), 3);
}

TEST_F(IniPropsTest, ACollectionWithNothingStoredKeepsItsItems)
{
    // A first start: the items a window made for itself stay.
    THolder in;
    // Items made in code before anything is stored, as a window would create on its first start.
    in.Columns.Add()->Width = 40;
    in.Columns.Add()->Width = 50;
    // There is no Columns section yet, so both items stay.
    load(&in);
    ASSERT_EQ(in.Columns.Count(), 2);
    EXPECT_EQ(in.Columns.Items(1)->Width, 50);
    // A stored count of 0 is something stored: the list is emptied.
    reg.WriteString(kKey + QStringLiteral("\\Columns"), QStringLiteral("Count"), QStringLiteral("0"));
    load(&in);
    EXPECT_EQ(in.Columns.Count(), 0);
}

TEST_F(IniPropsTest, PropertiesNamedInAnotherCaseAreFound)
{
    TSample sample;
    sample.Count = 12;
    auto filer = TIniFiler::CreateReg(reg, kKey);
    // Sets the section that ProcessProperty uses, since no WriteObject call chooses one here.
    filer->SetCurrentSection(QStringLiteral("Sample"));
    // The lowercase "count" still matches the Count property, and false means writing.
    filer->ProcessProperty(&sample, "count", false);
    EXPECT_EQ(stored(QStringLiteral("Sample"), QStringLiteral("Count")), QStringLiteral("12"));
    reg.WriteString(kKey + QStringLiteral("\\Sample"), QStringLiteral("Count"), QStringLiteral("13"));
    filer->ProcessProperty(&sample, "COUNT", true);
    EXPECT_EQ(sample.Count, 13);
    EXPECT_EQ(TIniFiler::GetObjectPropByName(&sample, "nested"), &sample.Nested);
    // A name with no match in any case gives -1, while GetObjectPropByName throws for the same
    // situation.
    EXPECT_EQ(IndexOfPropertyNoCase(sample.metaObject(), "NoSuchProperty"), -1);
}

TEST_F(IniPropsTest, DefaultItemIndexRules)
{
    TIniCollectionOf<TColumn> c;
    // An empty collection reports index 0.
    EXPECT_EQ(c.DefaultItemIndex(), 0);
    c.Add();
    c.Add();
    c.Add();
    EXPECT_EQ(c.DefaultItemIndex(), 0);  // no default item: the first
    // Out-of-range indexes, such as 5 with three items or -1, are ignored, so the index stays 0.
    c.SetDefaultItemIndex(5);
    EXPECT_EQ(c.DefaultItemIndex(), 0);
    c.SetDefaultItemIndex(-1);
    EXPECT_EQ(c.DefaultItemIndex(), 0);
    c.SetDefaultItemIndex(2);
    EXPECT_EQ(c.DefaultItem(), c.Items(2));
    // Deleting the default item leaves DefaultItem null. Only indexes 0 and 1 remain, so Items(2)
    // throws.
    c.Delete(2);
    EXPECT_EQ(c.DefaultItem(), nullptr);
    EXPECT_THROW(c.Items(2), EListError);
}

TEST_F(IniPropsTest, SectionNamesAndHooks)
{
    TPlain plain;
    EXPECT_EQ(TIniFiler::SectionNameOf(&plain), QStringLiteral("Plain"));
    TNamedByMethod named;
    EXPECT_EQ(TIniFiler::SectionNameOf(&named), QStringLiteral("Custom"));
    TSample sample;
    EXPECT_EQ(TIniFiler::SectionNameOf(&sample), QStringLiteral("Sample"));

    save(&named);
    load(&named);
    EXPECT_EQ(named.calls, (QList<bool>{false, true}));

    TInvokableHook hook;
    save(&hook);
    EXPECT_EQ(stored(QStringLiteral("InvokableHook"), QStringLiteral("Extra")), QStringLiteral("by hook"));
    load(&hook);
    EXPECT_EQ(hook.read, QStringLiteral("by hook"));

    EXPECT_EQ(TIniFiler::GetObjectPropByName(&sample, "Nested"), &sample.Nested);
    // Unlike IndexOfPropertyNoCase, a missing name here raises EPropertyError.
    EXPECT_THROW(TIniFiler::GetObjectPropByName(&sample, "NoSuchProperty"), EPropertyError);
}

TEST_F(IniPropsTest, AWidgetStoresOnlyItsOwnProperties)
{
    TPlainWidget w;
    w.setGeometry(10, 20, 300, 200);
    w.setToolTip(QStringLiteral("tip"));
    w.Zoom = 150;
    save(&w);
    // The section must hold exactly one value name.
    EXPECT_EQ(reg.ValueNames(kKey + QStringLiteral("\\PlainWidget")), QStringList{QStringLiteral("Zoom")});
    TPlainWidget in;
    load(&in);
    EXPECT_EQ(in.Zoom, 150);
}

TEST_F(IniPropsTest, ACorruptSettingsFileIsReportedNotHidden)
{
    TSample s;
    save(&s);
    QFile f(reg.FileName());
    // Overwrites the saved file with text that is not in registry format.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("not a settings file");
    f.close();
    TSample in;
    // The first read of the damaged file raises ERegistryCorrupt instead of silently yielding
    // defaults.
    EXPECT_THROW(load(&in), ERegistryCorrupt);
    load(&in);  // reported once; then the store is empty and defaults apply
    // 5 is TSample's default Count.
    EXPECT_EQ(in.Count, 5);
}

#include "IniPropsTest.moc"

/*
 * Stores QObject properties as text in an INI-style store and reads them back, with
 * TRegistryIniFile mapping sections onto registry keys below a path. A TIniFiler keeps the current
 * section in FCurrentSection. ReadObject and WriteObject switch it to the section from
 * SectionNameOf, run ProcessProperties, recurse into object-valued properties and collection
 * items, and restore it afterwards. processProperty converts each scalar through propText and
 * setPropText, so the exported GetPropText and SetPropText follow the same text rules. After the
 * properties, each object's DefineIniProperties hook runs with FReading giving the direction.
 * TIniCollection keeps its items in a vector that the item constructors and destructors keep
 * current.
 */
#include "applib/IniProps.h"

#include "applib/GlobStrings.h"
#include "applib/StrConv.h"
#include "platform/Registry.h"

#include <QMetaEnum>
#include <QMetaProperty>
#include <QStringList>

#include <cstring>
#include <limits>

namespace {

// Drops any namespace prefix and then the first character: "ns::TOptions" gives "Options", and a
// name without "::" loses only its first character.
QString withoutFirstLetter(const char *className)
{
    QString name = QString::fromLatin1(className);
    const qsizetype colons = name.lastIndexOf(QLatin1String("::"));
    if (colons >= 0)
        name = name.mid(colons + 2);
    return name.mid(1);
}

// Components are TIniComponent objects and any widget; processProperty skips three property names
// for them.
bool isComponent(const QObject *obj)
{
    return qobject_cast<const TIniComponent *>(obj) || obj->isWidgetType();
}

// The first property that is not declared by one of Qt's own classes: those (objectName, a
// widget's geometry and looks) belong to the toolkit, not to the settings.
int firstOwnProperty(const QMetaObject *mo)
{
    // Walks from the most derived class upward. The first class whose name begins with 'Q' marks
    // where the own properties start, because property indexes count base-class properties first.
    // With no such class in the chain, every property counts as own.
    for (const QMetaObject *m = mo; m; m = m->superClass())
        if (m->className()[0] == 'Q')
            return m->propertyCount();
    return 0;
}

// These are the same words that setPropText accepts for bool, where they are compared without
// case.
QString boolText(bool b)
{
    return b ? QStringLiteral("True") : QStringLiteral("False");
}

// Returns -1 when no key matches, but -1 could also be a real enumeration value, so callers check
// isEnumIdentifier first.
int enumValue(const QMetaEnum &e, const QString &name)
{
    for (int i = 0; i < e.keyCount(); ++i)
        if (name.compare(QLatin1String(e.key(i)), Qt::CaseInsensitive) == 0)
            return e.value(i);
    return -1;
}

bool isEnumIdentifier(const QMetaEnum &e, const QString &name)
{
    for (int i = 0; i < e.keyCount(); ++i)
        if (name.compare(QLatin1String(e.key(i)), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// The integer value of an enumeration or flags property, whatever variant type holds it.
int ordinalOf(const QVariant &v)
{
    // The conversion to int is tried on a copy so v stays untouched. A type that cannot convert
    // but is int-sized has its bytes taken as they are; any other type gives 0.
    QVariant copy = v;
    if (copy.convert(QMetaType::fromType<int>()))
        return copy.toInt();
    int raw = 0;
    if (v.metaType().sizeOf() == int(sizeof(int)))
        std::memcpy(&raw, v.constData(), sizeof(int));
    return raw;
}

bool writeOrdinal(QObject *obj, const QMetaProperty &prop, int value)
{
    // First tries converting the int to the property's own type. An int-sized type that refuses is
    // built from the raw bytes; otherwise the plain int is written and the write decides.
    QVariant v(value);
    if (v.convert(prop.metaType()))
        return prop.write(obj, v);
    // Flags types that do not convert from int: build the variant from the raw value.
    if (prop.metaType().sizeOf() == int(sizeof(int)))
        return prop.write(obj, QVariant(prop.metaType(), &value));
    return prop.write(obj, QVariant(value));
}

// Lists each nonzero key whose bits are all set in value, skipping names already listed. With keys
// A=1, B=2 and AB=3, value 3 gives "A,B,AB"; value 0 gives the empty text.
QString flagsText(const QMetaEnum &e, int value)
{
    QStringList names;
    for (int i = 0; i < e.keyCount(); ++i) {
        const int v = e.value(i);
        if (v != 0 && (value & v) == v && !names.contains(QLatin1String(e.key(i))))
            names << QLatin1String(e.key(i));
    }
    return names.join(QLatin1Char(','));
}

// The text a property is stored as; null when the property is of a kind that is not stored.
QString propText(const QObject *obj, const QMetaProperty &prop)
{
    const QVariant v = prop.read(obj);
    // Flags are tested before enumerations, because Qt also reports a flags property as an
    // enumeration type.
    if (prop.isFlagType())
        return flagsText(prop.enumerator(), ordinalOf(v));
    if (prop.isEnumType())
        return QLatin1String(prop.enumerator().valueToKey(ordinalOf(v)));
    switch (prop.metaType().id()) {
    case QMetaType::Bool:
        return boolText(v.toBool());
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::Long:
    case QMetaType::LongLong:
        return QString::number(v.toLongLong());
    case QMetaType::UInt:
    case QMetaType::UShort:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
        return QString::number(v.toULongLong());
    case QMetaType::QChar:
        // QChar is written as its decimal code, so 'A' becomes "65".
        return QString::number(v.value<QChar>().unicode());
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
        // The byte is read as unsigned, so byte 0xE9 becomes the single character U+00E9 and not a
        // negative code.
        return QString(QChar(char16_t(uchar(v.value<char>()))));
    case QMetaType::Double:
    case QMetaType::Float:
        return FloatToStr(v.toDouble());
    case QMetaType::QString:
        // A null string becomes an empty, non-null one, so null remains the sign of a kind that is
        // not stored.
        return v.toString().isNull() ? QStringLiteral("") : v.toString();
    case QMetaType::QByteArray:
        return QString::fromUtf8(v.toByteArray());
    default:
        return QString();
    }
}

bool isStoredKind(const QMetaProperty &prop)
{
    // Accepts the same kinds that propText and setPropText convert, so processProperty skips every
    // other kind before it reads or writes.
    if (prop.isEnumType() || prop.isFlagType())
        return true;
    switch (prop.metaType().id()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::UShort:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::QChar:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::QString:
    case QMetaType::QByteArray:
        return true;
    default:
        return false;
    }
}

// The property's declared default: its RESET function when it has one; otherwise the value it
// holds stays (the one its constructor gave, as reading follows construction).
void setDefault(QObject *obj, const QMetaProperty &prop)
{
    // Without a RESET function nothing changes, and the property keeps the value it already holds.
    if (prop.isResettable())
        prop.reset(obj);
}

template <class T>
bool inRange(long long v)
{
    // Compares in long long. It serves the signed kinds narrower than long long; for example,
    // 40000 fails inRange<short>.
    return v >= (long long)std::numeric_limits<T>::min() && v <= (long long)std::numeric_limits<T>::max();
}

// Sets a property from its stored text; a text that does not convert gives the default.
void setPropText(QObject *obj, const QMetaProperty &prop, const QString &text)
{
    // Only QString and QByteArray treat an empty text as a real value; for every other kind, empty
    // text means the default.
    const bool isText = !prop.isEnumType() && !prop.isFlagType() &&
                        (prop.metaType().id() == QMetaType::QString || prop.metaType().id() == QMetaType::QByteArray);
    // An empty set is written as an empty text, so for flags that text is a value of its own.
    if (text.isEmpty() && prop.isFlagType()) {
        writeOrdinal(obj, prop, 0);
        return;
    }
    if (text.isEmpty() && !isText) {
        setDefault(obj, prop);
        return;
    }
    if (prop.isFlagType()) {
        const QMetaEnum e = prop.enumerator();
        int value = 0;
        // Members are split on commas and trimmed, so "A, B" reads as A|B.
        for (const QString &part : text.split(QLatin1Char(','))) {
            const QString name = part.trimmed();
            if (!isEnumIdentifier(e, name)) {
                value = 0;  // one bad member empties the set
                break;
            }
            value |= enumValue(e, name);
        }
        writeOrdinal(obj, prop, value);
        return;
    }
    if (prop.isEnumType()) {
        const QMetaEnum e = prop.enumerator();
        // The identifier is matched without case. An unknown word gives the default, where flags
        // would get an empty set.
        if (isEnumIdentifier(e, text.trimmed()))
            writeOrdinal(obj, prop, enumValue(e, text.trimmed()));
        else
            setDefault(obj, prop);
        return;
    }
    const int type = prop.metaType().id();
    bool ok = true;
    QVariant value;
    switch (type) {
    case QMetaType::Bool:
        // Only "True" and "False", in any case, are accepted; "1" or "yes" give the default.
        if (text.compare(QLatin1String("True"), Qt::CaseInsensitive) == 0)
            value = true;
        else if (text.compare(QLatin1String("False"), Qt::CaseInsensitive) == 0)
            value = false;
        else
            ok = false;
        break;
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::Long:
    case QMetaType::LongLong: {
        // Every signed kind is parsed as 64-bit and then checked against the property's own width.
        // LongLong needs no check, and Int is the last branch of the nested choice.
        const auto v = StrToInt64(text);
        ok = v && (type == QMetaType::LongLong || (type == QMetaType::Short ? inRange<short>(*v)
                                                   : type == QMetaType::Long ? inRange<long>(*v)
                                                                             : inRange<int>(*v)));
        if (ok)
            value = QVariant::fromValue(*v);
        break;
    }
    case QMetaType::UInt:
    case QMetaType::UShort:
    case QMetaType::ULong:
    case QMetaType::ULongLong: {
        const auto v = StrToUInt64(text);
        // The unsigned kinds work the same way: the parsed value must not exceed the maximum of
        // the property's type, so 70000 fails for UShort.
        const unsigned long long max = type == QMetaType::UShort ? std::numeric_limits<unsigned short>::max()
                                       : type == QMetaType::UInt ? std::numeric_limits<unsigned>::max()
                                       : type == QMetaType::ULong ? std::numeric_limits<unsigned long>::max()
                                                                  : std::numeric_limits<unsigned long long>::max();
        ok = v && *v <= max;
        if (ok)
            value = QVariant::fromValue(*v);
        break;
    }
    case QMetaType::QChar: {
        const auto v = StrToInt64(text);
        // QChar is read back from its decimal code, which is limited to one UTF-16 unit.
        ok = v && *v >= 0 && *v <= 0xFFFF;
        if (ok)
            value = QVariant::fromValue(QChar(char16_t(*v)));
        break;
    }
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
        // Text is non-empty here because empty text returned above. Only the first character
        // counts, so "ab" stores 'a', and a character above 0xFF gives the default.
        ok = text[0].unicode() <= 0xFF;
        if (ok)
            value = QVariant::fromValue(char(text[0].unicode()));
        break;
    case QMetaType::Double:
    case QMetaType::Float: {
        const auto v = StrToFloat(text);
        ok = v.has_value();
        if (ok)
            value = *v;
        break;
    }
    case QMetaType::QString:
        value = text;
        break;
    case QMetaType::QByteArray:
        value = text.toUtf8();
        break;
    default:
        // Kinds that isStoredKind rejects leave the property untouched.
        return;
    }
    // The parsed value, such as a long long for an Int property, is converted to the property's
    // exact type before writing. A failed parse, conversion or write each falls back to the
    // default.
    if (!ok || !value.convert(prop.metaType()) || !prop.write(obj, value))
        setDefault(obj, prop);
}

bool isObjectProperty(const QMetaProperty &prop)
{
    // True for QObject-pointer types, whose held object is stored in a section of its own.
    return prop.metaType().flags().testFlag(QMetaType::PointerToQObject);
}

bool isStringList(const QMetaProperty &prop)
{
    return prop.metaType().id() == QMetaType::QStringList;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// TRegistryIniFile

TRegistryIniFile::TRegistryIniFile(TRegistryFile &Registry, const QString &Path) : FRegistry(Registry), FPath(Path)
{
}

QString TRegistryIniFile::KeyOf(const QString &Section) const
{
    // Joins with a backslash: path "Root" and section "Options" give "Root\Options". An empty
    // section names the path itself, and an empty path leaves the section alone.
    if (Section.isEmpty())
        return FPath;
    return FPath.isEmpty() ? Section : FPath + QLatin1Char('\\') + Section;
}

QString TRegistryIniFile::ReadString(const QString &Section, const QString &Key, const QString &Default)
{
    // A value the registry does not return is replaced by Default.
    return FRegistry.ReadString(KeyOf(Section), Key).value_or(Default);
}

bool TRegistryIniFile::ValueExists(const QString &Section, const QString &Key)
{
    return FRegistry.ValueExists(KeyOf(Section), Key);
}

void TRegistryIniFile::WriteString(const QString &Section, const QString &Key, const QString &Value)
{
    FRegistry.WriteString(KeyOf(Section), Key, Value);
}

void TRegistryIniFile::DeleteKey(const QString &Section, const QString &Key)
{
    FRegistry.DeleteValue(KeyOf(Section), Key);
}

void TRegistryIniFile::EraseSection(const QString &Section)
{
    // Erasing a section deletes the whole key that holds it.
    FRegistry.DeleteKey(KeyOf(Section));
}

int TRegistryIniFile::ValueCount(const QString &Section)
{
    // Counts the value names under the key; the filer uses this, and SubSectionCount, to cap
    // counts read from the store.
    return int(FRegistry.ValueNames(KeyOf(Section)).size());
}

int TRegistryIniFile::SubSectionCount(const QString &Section)
{
    return int(FRegistry.SubKeyNames(KeyOf(Section)).size());
}

void TRegistryIniFile::BeginUpdate()
{
    FRegistry.BeginUpdate();
}

void TRegistryIniFile::EndUpdate()
{
    FRegistry.EndUpdate();
}

// ---------------------------------------------------------------------------------------------
// TIniFiler

TIniFiler::TIniFiler(std::unique_ptr<TCustomIniFile> Ini) : FIni(std::move(Ini))
{
}

TIniFiler::~TIniFiler() = default;

std::unique_ptr<TIniFiler> TIniFiler::CreateReg(const QString &Path)
{
    return CreateReg(TRegistryFile::CurrentUser(), Path);
}

std::unique_ptr<TIniFiler> TIniFiler::CreateReg(TRegistryFile &Registry, const QString &Path)
{
    return std::make_unique<TIniFiler>(std::make_unique<TRegistryIniFile>(Registry, Path));
}

QString TIniFiler::ReadValue(const QString &Key)
{
    try {
        // A corrupt store is rethrown, while any other registry error reads as empty text.
        return FIni->ReadString(FCurrentSection, Key, QString());
    } catch (const ERegistryCorrupt &) {
        throw;  // the user must hear of it; a quiet default would hide it
    } catch (const ERegistryError &) {
        return QString();
    }
}

void TIniFiler::WriteValue(const QString &Key, const QString &Value)
{
    try {
        FIni->WriteString(FCurrentSection, Key, Value);
    } catch (const ERegistryCorrupt &) {
        throw;
    } catch (const ERegistryError &) {
        // The value is deleted first so the retry writes it afresh. A failure of either call here
        // propagates to the caller.
        FIni->DeleteKey(FCurrentSection, Key);
        FIni->WriteString(FCurrentSection, Key, Value);
    }
}

bool TIniFiler::valueExists(const QString &Key)
{
    try {
        return FIni->ValueExists(FCurrentSection, Key);
    } catch (const ERegistryCorrupt &) {
        throw;
    } catch (const ERegistryError &) {
        return false;  // as ReadValue: a store that cannot be read holds nothing
    }
}

int TIniFiler::ReadInteger(const QString &Key)
{
    // Missing or non-numeric text gives 0 through StrToIntDef.
    return StrToIntDef(ReadValue(Key), 0);
}

void TIniFiler::WriteInteger(const QString &Key, int Value)
{
    WriteValue(Key, QString::number(Value));
}

QString TIniFiler::SectionNameOf(const QObject *Obj)
{
    QString name;
    // An item that belongs to a collection is stored below the collection's section under its
    // index, for example "Columns\2". A free item is named like any other object below.
    if (const auto *item = qobject_cast<const TIniCollectionItem *>(Obj); item && item->Collection() && item->Index() >= 0) {
        name = QStringLiteral("%1\\%2").arg(SectionNameOf(item->Collection())).arg(item->Index());
    } else if (const auto *coll = qobject_cast<const TIniCollection *>(Obj)) {
        // A collection uses its name path, else its class name without the first letter. One owned
        // by an item nests below that item, for example "Columns\2\Fields".
        name = coll->GetNamePath();
        if (name.isEmpty())
            name = withoutFirstLetter(coll->metaObject()->className());
        if (const auto *owner = qobject_cast<const TIniCollectionItem *>(coll->parent()))
            name = SectionNameOf(owner) + QLatin1Char('\\') + name;
    } else if (const auto *p = qobject_cast<const TIniPersistent *>(Obj)) {
        name = p->GetSectionName();
    } else if (const auto *c = qobject_cast<const TIniComponent *>(Obj)) {
        name = c->GetSectionName();
    } else if (Obj && Obj->metaObject()->indexOfMethod("GetSectionName()") >= 0) {
        QMetaObject::invokeMethod(const_cast<QObject *>(Obj), "GetSectionName", Qt::DirectConnection,
                                  Q_RETURN_ARG(QString, name));
    }
    // Anything that produced no name falls back to the class name; a null Obj yields an empty
    // string.
    if (name.isEmpty() && Obj)
        name = withoutFirstLetter(Obj->metaObject()->className());
    return name;
}

void TIniFiler::ReadObject(QObject *Obj)
{
    if (!Obj)
        return;
    // The section is saved and restored around the pass, also on exceptions, so a nested
    // ReadObject leaves the caller's section unchanged.
    const QString saved = FCurrentSection;
    FCurrentSection = SectionNameOf(Obj);
    try {
        if (auto *coll = qobject_cast<TIniCollection *>(Obj)) {
            coll->BeginUpdate();
            // Nothing stored (a first start): the collection keeps the items it was made with.
            // Otherwise a collection read twice must not hold its items twice; and a count can
            // be no larger than the sub-sections that hold the items.
            if (valueExists(QStringLiteral("Count"))) {
                coll->Clear();
                // For example, Count 10 with only 3 sub-sections reads 3 items, and a negative
                // count reads none.
                const int count =
                    std::clamp(ReadInteger(QStringLiteral("Count")), 0, FIni->SubSectionCount(FCurrentSection));
                const QString section = FCurrentSection;
                for (int i = 0; i < count; ++i) {
                    // The new item has index i, so ReadObject finds it in "<section>\<i>".
                    ReadObject(coll->Add());
                    FCurrentSection = section;
                }
            }
            // The collection's own properties are read after the items, so DefaultItemIndex can
            // already point into the list; SetDefaultItemIndex ignores indexes beyond Count.
            ProcessProperties(coll, true);
            coll->EndUpdate();
        } else {
            ProcessProperties(Obj, true);
        }
    } catch (...) {
        FCurrentSection = saved;
        throw;
    }
    FCurrentSection = saved;
}

void TIniFiler::WriteObject(QObject *Obj)
{
    if (!Obj)
        return;
    // The store's update bracket encloses the whole object with all nested objects; EndUpdate runs
    // on success and on failure.
    FIni->BeginUpdate();
    const QString saved = FCurrentSection;
    try {
        FCurrentSection = SectionNameOf(Obj);
        if (auto *coll = qobject_cast<TIniCollection *>(Obj)) {
            // Count is written before the items, and each item goes to "<section>\<index>" through
            // SectionNameOf. Sub-sections beyond the count are not erased, and reading stops at
            // Count.
            WriteInteger(QStringLiteral("Count"), coll->Count());
            ProcessProperties(coll, false);
            const QString section = FCurrentSection;
            for (int i = 0; i < coll->Count(); ++i) {
                WriteObject(coll->Items(i));
                FCurrentSection = section;
            }
        } else {
            ProcessProperties(Obj, false);
        }
    } catch (...) {
        FCurrentSection = saved;
        // A failing EndUpdate is swallowed here so that the first exception is the one that
        // reaches the caller.
        try {
            FIni->EndUpdate();
        } catch (...) {
        }
        throw;
    }
    FCurrentSection = saved;
    FIni->EndUpdate();
}

bool TIniFiler::readStringList(QObject *Obj, const QMetaProperty &Prop)
{
    // The count key is the property name plus "Count", for example "LinesCount", with the lines in
    // "Lines0", "Lines1", and so on.
    const QString countKey = FPropName + QStringLiteral("Count");
    // A count beyond the values the section holds cannot be real.
    const int count = std::clamp(ReadInteger(countKey), 0, FIni->ValueCount(FCurrentSection));
    QStringList lines;
    lines.reserve(count);
    for (int i = 0; i < count; ++i)
        lines << ReadValue(FPropName + QString::number(i));
    return Prop.write(Obj, lines);
}

void TIniFiler::processProperty(QObject *Obj, int Index, bool Reading)
{
    const QMetaProperty prop = Obj->metaObject()->property(Index);
    const QString name = QString::fromLatin1(prop.name());
    if (isComponent(Obj)) {
        // For components these names are skipped without regard to case.
        for (const char *skipped : {"Tag", "Hint", "SkinData"})
            if (name.compare(QLatin1String(skipped), Qt::CaseInsensitive) == 0)
                return;
    }
    if (isObjectProperty(prop)) {
        // An object-valued property needs no setter, because the object it holds is read or
        // written in place in its own section.
        if (!prop.isReadable() || !prop.isStored())
            return;
        // Recorded before the nested pass, so PropName() names the property that holds the object.
        FPropName = name;
        QObject *held = prop.read(Obj).value<QObject *>();
        if (!held)
            return;
        if (Reading)
            ReadObject(held);
        else
            WriteObject(held);
        return;
    }
    if (!prop.isReadable() || !prop.isWritable() || !prop.isStored())
        return;
    if (isStringList(prop)) {
        FPropName = name;
        if (Reading) {
            // A list with no count value stays as it is, like any missing value.
            if (FIni->ValueExists(FCurrentSection, FPropName + QStringLiteral("Count")))
                readStringList(Obj, prop);
        } else {
            const QStringList lines = prop.read(Obj).toStringList();
            // The count goes first, then one numbered value per line; values beyond the new count
            // are not removed.
            WriteInteger(FPropName + QStringLiteral("Count"), int(lines.size()));
            for (int i = 0; i < lines.size(); ++i)
                WriteValue(FPropName + QString::number(i), lines[i]);
        }
        return;
    }
    if (!isStoredKind(prop))
        return;
    if (Reading) {
        if (valueExists(name))  // a missing value leaves the property as it is
            setPropText(Obj, prop, ReadValue(name));
    } else {
        // WriteValue receives propText's text, so an empty QString is written as empty text.
        WriteValue(name, propText(Obj, prop));
    }
}

void TIniFiler::ProcessProperties(QObject *Obj, bool Reading)
{
    if (!Obj)
        return;
    // FReading is set so that DefineProperty calls from the hook follow this pass's direction.
    FReading = Reading;
    const QMetaObject *mo = Obj->metaObject();
    // Starts past the properties declared by Qt's own classes and goes in index order, base-class
    // properties before derived ones.
    for (int i = firstOwnProperty(mo); i < mo->propertyCount(); ++i)
        processProperty(Obj, i, Reading);
    FReading = Reading;
    // The hook runs after all properties, so it sees the values just read. TIniPersistent and
    // TIniComponent use their virtual hook; other objects go through CallDefineIniProperties.
    if (auto *p = qobject_cast<TIniPersistent *>(Obj))
        p->DefineIniProperties(*this);
    else if (auto *c = qobject_cast<TIniComponent *>(Obj))
        c->DefineIniProperties(*this);
    else
        CallDefineIniProperties(Obj, *this, Reading);
}

void TIniFiler::DefineProperty(QObject *Obj, const char *Name)
{
    // Uses FReading, which ProcessProperties sets before the hook, so a hook need not pass the
    // direction.
    ProcessProperty(Obj, Name, FReading);
}

void TIniFiler::ProcessProperty(QObject *Obj, const char *Name, bool Reading)
{
    if (!Obj || !Name || !*Name)
        return;
    // The name is looked up without case, and an unknown name is skipped silently, unlike in
    // GetObjectPropByName.
    const int index = IndexOfPropertyNoCase(Obj->metaObject(), Name);
    if (index >= 0)
        processProperty(Obj, index, Reading);
}

void TIniFiler::CallDefineIniProperties(QObject *Obj, TIniFiler &Filer, bool Reading)
{
    if (!Obj)
        return;
    Filer.SetReading(Reading);
    // dynamic_cast reaches the interface from the QObject even though IDefineIniProperties is not
    // a QObject. The interface takes precedence over the invokable method.
    if (auto *hook = dynamic_cast<IDefineIniProperties *>(Obj)) {
        hook->DefineIniProperties(Filer);
        return;
    }
    // The invokable form is found only when its signature matches exactly, with the pointer and
    // bool parameters.
    if (Obj->metaObject()->indexOfMethod("DefineIniProperties(TIniFiler*,bool)") >= 0)
        QMetaObject::invokeMethod(Obj, "DefineIniProperties", Qt::DirectConnection, Q_ARG(TIniFiler *, &Filer),
                                  Q_ARG(bool, Reading));
}

QObject *TIniFiler::GetObjectPropByName(QObject *Obj, const char *Name)
{
    // A null Obj and an unknown name both raise EPropertyError; a property holding no object
    // returns nullptr.
    const int index = Obj ? IndexOfPropertyNoCase(Obj->metaObject(), Name) : -1;
    if (index < 0)
        throw EPropertyError(QStringLiteral("Property %1 does not exist").arg(QString::fromLatin1(Name)));
    return Obj->metaObject()->property(index).read(Obj).value<QObject *>();
}

// ---------------------------------------------------------------------------------------------
// Persistent bases and collections

QString TIniPersistent::GetSectionName() const
{
    // For example, TOptions gives "Options".
    return withoutFirstLetter(metaObject()->className());
}

void TIniPersistent::DefineIniProperties(TIniFiler &)
{
}

QString TIniComponent::GetSectionName() const
{
    return withoutFirstLetter(metaObject()->className());
}

void TIniComponent::DefineIniProperties(TIniFiler &)
{
}

TIniCollectionItem::TIniCollectionItem(TIniCollection *Collection)
{
    // With a collection, the item is parented to it and appended to its list at once. Without one,
    // it stays free until TIniCollection::Add adopts it.
    if (Collection) {
        setParent(Collection);
        FCollection = Collection;
        Collection->FItems.push_back(this);
    }
}

TIniCollectionItem::~TIniCollectionItem()
{
    // Removes itself from the list and clears the default item, so neither keeps a deleted
    // pointer; Delete and Clear rely on this.
    if (FCollection) {
        auto &items = FCollection->FItems;
        items.erase(std::remove(items.begin(), items.end(), this), items.end());
        if (FCollection->FDefaultItem == this)
            FCollection->FDefaultItem = nullptr;
    }
}

int TIniCollectionItem::Index() const
{
    // A linear search that gives -1 for a free item.
    return FCollection ? FCollection->IndexOf(this) : -1;
}

TIniCollection::~TIniCollection()
{
    // Clear runs here, before QObject's destructor deletes the children, so the items' destructors
    // can still reach this collection's list.
    Clear();
}

TIniCollectionItem *TIniCollection::Items(int Index) const
{
    // An invalid index throws EListError::IndexError instead of reading outside the vector.
    if (Index < 0 || Index >= Count())
        throw EListError::IndexError(Index);
    return FItems[size_t(Index)];
}

TIniCollectionItem *TIniCollection::Add()
{
    TIniCollectionItem *item = NewItem();
    // NewItem may already construct the item with this collection, in which case it is already
    // listed; adopting it again would list it twice.
    if (item->FCollection != this) {
        item->setParent(this);
        item->FCollection = this;
        FItems.push_back(item);
    }
    return item;
}

void TIniCollection::Delete(int Index)
{
    delete Items(Index);  // the item's destructor takes it out of the list
}

void TIniCollection::Clear()
{
    // Each delete removes the last item from FItems through its destructor, so the loop ends when
    // the list is empty.
    while (!FItems.empty())
        delete FItems.back();
    FDefaultItem = nullptr;
}

int TIniCollection::IndexOf(const TIniCollectionItem *Item) const
{
    for (size_t i = 0; i < FItems.size(); ++i)
        if (FItems[i] == Item)
            return int(i);
    return -1;
}

int TIniCollection::DefaultItemIndex() const
{
    // An empty list and a missing default item both report 0.
    if (FItems.empty())
        return 0;
    return FDefaultItem ? IndexOf(FDefaultItem) : 0;
}

void TIniCollection::SetDefaultItemIndex(int Index)
{
    // Out-of-range indexes are ignored, and so is the current index. With no default item set,
    // index 0 counts as current, so setting 0 leaves FDefaultItem null.
    if (Index < 0 || Index == DefaultItemIndex() || Index >= Count())
        return;
    FDefaultItem = FItems[size_t(Index)];
}

int IndexOfPropertyNoCase(const QMetaObject *Meta, const char *Name)
{
    if (!Meta || !Name)
        return -1;
    // An exact match is taken first, so of two names that differ only in case, the one spelled as
    // asked wins.
    const int exact = Meta->indexOfProperty(Name);
    if (exact >= 0)
        return exact;
    for (int i = Meta->propertyCount() - 1; i >= 0; --i)  // the most derived class first
        if (qstricmp(Meta->property(i).name(), Name) == 0)
            return i;
    return -1;
}

QString RegistryErrorText(const ERegistryError &E)
{
    // A corrupt file gets its own message with the file name, line, reason and the name it was
    // kept as. Other errors report the file name and message.
    if (const auto *corrupt = dynamic_cast<const ERegistryCorrupt *>(&E)) {
        const QString text = LangFormat(QStringLiteral("Registry"), QStringLiteral("Corrupt"),
                                        {corrupt->FileName(), corrupt->Line(), corrupt->Reason(), corrupt->KeptAs()});
        // When LangFormat gives empty text, the exception's own message is returned instead.
        if (!text.isEmpty())
            return text;
    } else {
        const QString text = LangFormat(QStringLiteral("Registry"), QStringLiteral("Failed"), {E.FileName(), E.Message()});
        if (!text.isEmpty())
            return text;
    }
    return E.Message();
}

QString GetPropText(const QObject *Obj, const QMetaProperty &Prop)
{
    return propText(Obj, Prop);
}

void SetPropText(QObject *Obj, const QMetaProperty &Prop, const QString &Text)
{
    setPropText(Obj, Prop, Text);
}

#pragma once
// Saving and restoring objects by their properties (Q_PROPERTY), so that an options object, a
// window's layout or a column list needs no code of its own to be remembered: one settings
// section per object, one value per property, nested objects in sections of their own,
// collections as numbered sub-sections and string lists as numbered values. All values are
// stored as text:
//   integers and QChar   decimal                 enumerations, bool   the identifier ("True")
//   char                 the character itself    flags                identifiers joined by ","
//                                                                     (the empty set: "")
//   double, float        C-locale number         QString, QByteArray  the text
//   QStringList          <Name>Count, <Name>0, <Name>1, ...
// Only properties that are readable, writable (object-valued ones: readable) and STORED are
// saved; properties that Qt's own classes declare (a widget's geometry, objectName) never are.
//
// Reading is forgiving: a value that is missing leaves the property as it is, and one that
// cannot be read back (a word that is not an identifier of the enumeration, "12x" for a number,
// a number out of range) gives the property its default (its RESET function, else the value it
// has) and the rest of the pass goes on.
#include "platform/Exceptions.h"

#include <QObject>
#include <QString>

#include <memory>
#include <vector>

class TRegistryFile;
class ERegistryError;

// A property that the walker was asked for by name does not exist.
class EPropertyError : public EVoxtrailError {
public:
    using EVoxtrailError::EVoxtrailError;
};

// The INI-style store a filer walks over: sections holding text values.
class TCustomIniFile {
public:
    virtual ~TCustomIniFile() = default;
    virtual QString ReadString(const QString &Section, const QString &Key, const QString &Default) = 0;
    virtual bool ValueExists(const QString &Section, const QString &Key) = 0;
    virtual void WriteString(const QString &Section, const QString &Key, const QString &Value) = 0;
    virtual void DeleteKey(const QString &Section, const QString &Key) = 0;
    virtual void EraseSection(const QString &Section) = 0;
    // How many values a section holds, and how many sections lie directly below it.
    virtual int ValueCount(const QString &Section) = 0;
    virtual int SubSectionCount(const QString &Section) = 0;
    // Changes between the two are saved together.
    virtual void BeginUpdate() {}
    virtual void EndUpdate() {}
};

// Sections are keys below Path in a registry file; keys are its string values.
class TRegistryIniFile : public TCustomIniFile {
public:
    TRegistryIniFile(TRegistryFile &Registry, const QString &Path);
    QString ReadString(const QString &Section, const QString &Key, const QString &Default) override;
    bool ValueExists(const QString &Section, const QString &Key) override;
    void WriteString(const QString &Section, const QString &Key, const QString &Value) override;
    void DeleteKey(const QString &Section, const QString &Key) override;
    void EraseSection(const QString &Section) override;
    int ValueCount(const QString &Section) override;
    int SubSectionCount(const QString &Section) override;
    void BeginUpdate() override;
    void EndUpdate() override;
    QString KeyOf(const QString &Section) const;

private:
    TRegistryFile &FRegistry;
    QString FPath;
};

class TIniFiler {
public:
    explicit TIniFiler(std::unique_ptr<TCustomIniFile> Ini);
    ~TIniFiler();
    // A filer over Path below the current user's settings (or the registry file given).
    static std::unique_ptr<TIniFiler> CreateReg(const QString &Path);
    static std::unique_ptr<TIniFiler> CreateReg(TRegistryFile &Registry, const QString &Path);

    TCustomIniFile &Ini() { return *FIni; }
    const QString &CurrentSection() const { return FCurrentSection; }
    void SetCurrentSection(const QString &Section) { FCurrentSection = Section; }
    const QString &PropName() const { return FPropName; }
    bool Reading() const { return FReading; }
    void SetReading(bool Reading) { FReading = Reading; }

    // The whole object: a collection with its items, any other object in its own section.
    // Writing saves all values in one pass. Null does nothing.
    void ReadObject(QObject *Obj);
    void WriteObject(QObject *Obj);
    // Every stored property of Obj in the current section, then the object's hook.
    void ProcessProperties(QObject *Obj, bool Reading);
    // One named property, in the filer's direction (inside DefineIniProperties) or the one given.
    // A property the object does not have is skipped.
    void DefineProperty(QObject *Obj, const char *Name);
    void ProcessProperty(QObject *Obj, const char *Name, bool Reading);

    // Values of the current section. Reading gives empty text when the value is missing or the
    // store fails (a corrupt settings file is still reported); a failed write deletes the value
    // and writes it once more.
    QString ReadValue(const QString &Key);
    void WriteValue(const QString &Key, const QString &Value);
    int ReadInteger(const QString &Key);
    void WriteInteger(const QString &Key, int Value);

    // The hook of an object that is not a TIniPersistent or TIniComponent: IDefineIniProperties,
    // else an invokable "DefineIniProperties(TIniFiler*,bool)".
    static void CallDefineIniProperties(QObject *Obj, TIniFiler &Filer, bool Reading);
    // The object held by a property; EPropertyError when there is no such property.
    static QObject *GetObjectPropByName(QObject *Obj, const char *Name);
    // The section an object is stored in.
    static QString SectionNameOf(const QObject *Obj);

private:
    void processProperty(QObject *Obj, int Index, bool Reading);
    bool valueExists(const QString &Key);
    bool readStringList(QObject *Obj, const class QMetaProperty &Prop);

    std::unique_ptr<TCustomIniFile> FIni;
    QString FCurrentSection;
    QString FPropName;
    bool FReading = false;
};

// Persistent objects: by default in the section named after the class without its first letter
// (TOptions: "Options"); DefineIniProperties runs after the properties, for values that are not
// properties (Filer.Reading() tells the direction).
class TIniPersistent : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual QString GetSectionName() const;
    virtual void DefineIniProperties(TIniFiler &Filer);
};

// The same for components; "Tag", "Hint" and "SkinData" are never stored for them.
class TIniComponent : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual QString GetSectionName() const;
    virtual void DefineIniProperties(TIniFiler &Filer);
};

// The hook for classes that cannot derive from the two above (widgets, for instance).
class IDefineIniProperties {
public:
    virtual ~IDefineIniProperties() = default;
    virtual void DefineIniProperties(TIniFiler &Filer) = 0;
};

class TIniCollection;

class TIniCollectionItem : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString ItemName READ ItemName WRITE SetItemName)
public:
    explicit TIniCollectionItem(TIniCollection *Collection = nullptr);
    ~TIniCollectionItem() override;
    TIniCollection *Collection() const { return FCollection; }
    int Index() const;
    QString ItemName() const { return FItemName; }
    void SetItemName(const QString &Name) { FItemName = Name; }

private:
    friend class TIniCollection;
    TIniCollection *FCollection = nullptr;
    QString FItemName;
};

// An owned list of items. Stored in the section of its name path (objectName, else the class
// name without its first letter; below its owner item's section when an item owns it), with
// "Count" and each item in a sub-section "<section>\<index>".
class TIniCollection : public QObject {
    Q_OBJECT
    Q_PROPERTY(int DefaultItemIndex READ DefaultItemIndex WRITE SetDefaultItemIndex)
public:
    using QObject::QObject;
    ~TIniCollection() override;
    int Count() const { return int(FItems.size()); }
    TIniCollectionItem *Items(int Index) const;  // EListError outside the list
    TIniCollectionItem *Add();
    void Delete(int Index);
    void Clear();
    int IndexOf(const TIniCollectionItem *Item) const;
    void BeginUpdate() { ++FUpdateCount; }
    void EndUpdate() { --FUpdateCount; }
    TIniCollectionItem *DefaultItem() const { return FDefaultItem; }
    void SetDefaultItem(TIniCollectionItem *Item) { FDefaultItem = Item; }
    int DefaultItemIndex() const;
    void SetDefaultItemIndex(int Index);
    virtual QString GetNamePath() const { return objectName(); }

protected:
    // Makes an item of the collection's own class; the collection adopts it.
    virtual TIniCollectionItem *NewItem() { return new TIniCollectionItem(); }

private:
    friend class TIniCollectionItem;
    std::vector<TIniCollectionItem *> FItems;
    TIniCollectionItem *FDefaultItem = nullptr;
    int FUpdateCount = 0;
};

// A collection of items of class T.
template <class T>
class TIniCollectionOf : public TIniCollection {
public:
    using TIniCollection::TIniCollection;
    T *Items(int Index) const { return static_cast<T *>(TIniCollection::Items(Index)); }
    T *Add() { return static_cast<T *>(TIniCollection::Add()); }

protected:
    TIniCollectionItem *NewItem() override { return new T(); }
};

// The index of the property Name of a class, its case ignored ("ShowStatusbar" finds
// ShowStatusBar; a property spelled exactly so is preferred); -1 when there is none. Every
// lookup of a property by a name that a caller wrote goes through it.
int IndexOfPropertyNoCase(const QMetaObject *Meta, const char *Name);

// The text of a settings-file error, from the language file.
QString RegistryErrorText(const ERegistryError &E);

// A property's value as text by the rules above (what the settings store holds and what an
// option-bound control shows), and the reverse: a text that does not convert gives the property
// its default.
QString GetPropText(const QObject *Obj, const class QMetaProperty &Prop);
void SetPropText(QObject *Obj, const class QMetaProperty &Prop, const QString &Text);

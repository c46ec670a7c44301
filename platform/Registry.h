#pragma once
// The per-user settings store: a tree of keys holding typed values (string, DWORD, binary),
// kept as one REGEDIT4-style text file, e.g. $XDG_CONFIG_HOME/voxtrail/registry.reg.
//
// Key paths are separated by backslashes ("software\QuenbySoft\VoxtrailOE\History") and are
// relative to the file's root (HKEY_CURRENT_USER). Key and value names compare without regard
// to case; a key keeps the spelling it was created with.
//
// Several processes may use one file. Every change is saved at once (or at the end of an
// update bracket) under an exclusive lock: the file is read again, the change is applied to
// what is on disk, and the result replaces the file atomically (temporary file + rename). So two
// processes that write different values never lose each other's values. Reads see the latest
// saved file.
//
// A file that cannot be parsed, or one over 16 MB, is moved aside (registry.reg.corrupt-<time>)
// and the operation that found it raises ERegistryCorrupt; the store then starts empty. It is
// never overwritten. Anything but a regular file in its place (a FIFO, a device, a folder, a
// link to one) is never read (the file is opened without blocking) nor moved: every operation
// raises ERegistryError, as for a file that cannot be opened.
#include "platform/Exceptions.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

struct stat;

// Data types, numbered as the file format numbers them in "hex(n):" (any 32-bit number).
enum TRegDataType : quint32 {
    rdNone = 0,
    rdString = 1,
    rdExpandString = 2,
    rdBinary = 3,
    rdDWord = 4,
    rdMultiString = 7,
    rdQWord = 11,
};

struct TRegValue {
    quint32 Type = rdNone;
    QString Text;       // rdString
    quint32 DWord = 0;  // rdDWord
    QByteArray Data;    // rdBinary and every other type, raw
    // Read from a "hex(n):" line: Data holds the value's bytes as the file gave them, and they are
    // what is written back, whatever the type (a string or a DWORD of any length included).
    // Text and DWord hold what the bytes mean only where they are a valid UTF-8 string or exactly
    // four bytes.
    bool AsBytes = false;

    static TRegValue String(const QString &s);
    static TRegValue Number(quint32 v);
    static TRegValue Binary(const QByteArray &data, quint32 type = rdBinary);
    bool operator==(const TRegValue &other) const;
};

// A settings file that cannot be read or saved.
class ERegistryError : public EVoxtrailError {
public:
    enum TKind { rkIo, rkCorrupt };
    ERegistryError(TKind kind, const QString &fileName, const QString &message);
    TKind Kind() const { return FKind; }
    const QString &FileName() const { return FFileName; }

private:
    TKind FKind;
    QString FFileName;
};

// Raised once, by the operation that found the settings file unreadable.
class ERegistryCorrupt : public ERegistryError {
public:
    ERegistryCorrupt(const QString &fileName, const QString &keptAs, int line, const QString &reason);
    const QString &KeptAs() const { return FKeptAs; }  // where the bad file now is
    int Line() const { return FLine; }                 // 1-based line of the first error
    const QString &Reason() const { return FReason; }

private:
    QString FKeptAs;
    int FLine;
    QString FReason;
};

class TRegistryFile {
public:
    explicit TRegistryFile(const QString &fileName);
    ~TRegistryFile();  // saves what an open update bracket holds
    TRegistryFile(const TRegistryFile &) = delete;
    TRegistryFile &operator=(const TRegistryFile &) = delete;

    // The current user's store: $XDG_CONFIG_HOME/voxtrail/registry.reg (~/.config when the
    // variable is not set). Made at first use.
    static TRegistryFile &CurrentUser();
    static QString DefaultFileName();

    const QString &FileName() const { return FFileName; }

    // Reads. A missing value, or one of another type than asked for, reads as absent.
    bool KeyExists(const QString &key);
    bool ValueExists(const QString &key, const QString &name);
    std::optional<TRegValue> ReadValue(const QString &key, const QString &name);
    std::optional<QString> ReadString(const QString &key, const QString &name);
    std::optional<quint32> ReadDWord(const QString &key, const QString &name);
    std::optional<QByteArray> ReadBinary(const QString &key, const QString &name);
    QStringList SubKeyNames(const QString &key);  // spelled as created, sorted without case
    QStringList ValueNames(const QString &key);   // in the order they were first written

    // Writes; a write creates the keys it needs. Each is saved at once unless an update
    // bracket is open. Raise ERegistryError when the file cannot be saved.
    void CreateKey(const QString &key);
    void WriteValue(const QString &key, const QString &name, const TRegValue &value);
    void WriteString(const QString &key, const QString &name, const QString &value);
    void WriteDWord(const QString &key, const QString &name, quint32 value);
    void WriteBinary(const QString &key, const QString &name, const QByteArray &value);
    bool DeleteValue(const QString &key, const QString &name);  // false when it did not exist
    bool DeleteKey(const QString &key);                         // with all sub-keys

    // Update brackets nest; the outermost EndUpdate saves every change made inside in one
    // locked pass. Within the bracket reads see the changes already made.
    void BeginUpdate();
    void EndUpdate();

    struct TNode;
    struct TOp;

private:
    void ensureLoadedLocked();
    void loadFromDiskLocked(bool underFileLock);
    void applyLocked(TOp op);
    void commitLocked();
    [[noreturn]] void corruptLocked(int line, const QString &reason);
    const TNode *findLocked(const QString &key);

    QString FFileName;
    std::mutex FMutex;
    std::unique_ptr<TNode> FRoot;       // what is on disk plus FPending
    std::vector<TOp> FPending;          // changes not yet saved (inside a bracket)
    int FUpdateDepth = 0;
    bool FLoaded = false;
    struct TIdentity {
        bool Exists = false;
        quint64 Dev = 0, Ino = 0, Size = 0;
        qint64 MtimeSec = 0, MtimeNsec = 0;
        bool operator==(const TIdentity &) const = default;
    } FIdentity;
    static TIdentity identityOf(const struct stat &st);
};

// RAII form of BeginUpdate/EndUpdate. The destructor saves; errors while saving there are
// swallowed, so call Commit() where a failure must be seen.
class TRegistryUpdate {
public:
    explicit TRegistryUpdate(TRegistryFile &reg) : FReg(&reg) { FReg->BeginUpdate(); }
    ~TRegistryUpdate();
    void Commit();
    TRegistryUpdate(const TRegistryUpdate &) = delete;
    TRegistryUpdate &operator=(const TRegistryUpdate &) = delete;

private:
    TRegistryFile *FReg;
};

/*
 * Keeps the user's settings as a tree of keys and values and mirrors it in a text file in the
 * REGEDIT4 format. Each change becomes a TOp: it is applied to the tree at once and queued in
 * FPending, and outside an update bracket it is committed straight away. A commit takes an
 * exclusive lock file, reloads the file to pick up other processes' saves, replays the queued ops
 * on top, writes a temporary file and renames it over the old one. Reads reload only when the
 * file's identity (device, inode, size, modification time) has changed. A file that cannot be
 * parsed is moved aside, the store starts empty, and this is reported with ERegistryCorrupt.
 */
#include "platform/Registry.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QStringDecoder>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// ---------------------------------------------------------------------------------------------
// Values and errors

TRegValue TRegValue::String(const QString &s)
{
    TRegValue v;
    v.Type = rdString;
    v.Text = s;
    return v;
}

TRegValue TRegValue::Number(quint32 n)
{
    TRegValue v;
    v.Type = rdDWord;
    v.DWord = n;
    return v;
}

// The value is marked as kept as bytes, so writeNode writes it as hex and operator== compares
// Data. Any type number can be given, not only the binary one.
TRegValue TRegValue::Binary(const QByteArray &data, quint32 type)
{
    TRegValue v;
    v.Type = type;
    v.Data = data;
    v.AsBytes = true;
    return v;
}

// A value kept as bytes never equals a typed one, even when both mean the same: a string read from
// hex bytes differs from String() of the same text.
bool TRegValue::operator==(const TRegValue &o) const
{
    if (Type != o.Type || AsBytes != o.AsBytes)
        return false;
    if (AsBytes)
        return Data == o.Data;
    if (Type == rdString)
        return Text == o.Text;
    if (Type == rdDWord)
        return DWord == o.DWord;
    // Types other than string and DWORD keep their content in Data.
    return Data == o.Data;
}

ERegistryError::ERegistryError(TKind kind, const QString &fileName, const QString &message)
    : EVoxtrailError(message), FKind(kind), FFileName(fileName)
{
}

ERegistryCorrupt::ERegistryCorrupt(const QString &fileName, const QString &keptAs, int line,
                                   const QString &reason)
    : ERegistryError(rkCorrupt, fileName,
                     QStringLiteral("The settings file %1 cannot be read (line %2: %3); it was kept as %4 "
                                    "and the settings start empty.")
                         .arg(fileName)
                         .arg(line)
                         .arg(reason, keptAs)),
      FKeptAs(keptAs), FLine(line), FReason(reason)
{
}

// ---------------------------------------------------------------------------------------------
// The tree

struct TRegistryFile::TNode {
    // The name as first written, with its case. It is used when writing the file and when listing
    // subkeys.
    QString Name;
    // Keys are found without regard to case. Because std::map is ordered, subkeys are written and
    // listed in the order of their folded names.
    std::map<QString, std::unique_ptr<TNode>> Children;  // by case-folded name
    std::vector<std::pair<QString, TRegValue>> Values;   // in the order first written
    // This index must stay in step with Values: setValue appends to both, and eraseValue shifts
    // every later index down.
    QHash<QString, qsizetype> Positions;                 // case-folded value name -> index in Values

    static QString fold(const QString &s) { return s.toCaseFolded(); }

    TNode *child(const QString &name) const
    {
        auto it = Children.find(fold(name));
        return it == Children.end() ? nullptr : it->second.get();
    }
    // An existing child keeps its first-written name: makeChild("Foo") and then makeChild("FOO")
    // return the same node, still named "Foo".
    TNode *makeChild(const QString &name)
    {
        auto &slot = Children[fold(name)];
        if (!slot) {
            slot = std::make_unique<TNode>();
            slot->Name = name;
        }
        return slot.get();
    }
    // A key may hold very many values (long lists, or a file made to be slow to read): finding
    // one must not mean folding and comparing every name of the key.
    int valueIndex(const QString &name) const
    {
        const auto it = Positions.constFind(fold(name));
        return it == Positions.cend() ? -1 : int(*it);
    }
    // An existing value keeps its place and its first-written name; only its content is replaced.
    void setValue(const QString &name, const TRegValue &value)
    {
        const QString key = fold(name);
        const auto it = Positions.constFind(key);
        if (it != Positions.cend()) {
            Values[size_t(*it)].second = value;
            return;
        }
        Positions.insert(key, qsizetype(Values.size()));
        Values.emplace_back(name, value);
    }
    // index comes from valueIndex. Erasing shifts the later entries down by one, so every stored
    // position above index is lowered. Example: a,b,c at 0,1,2; erasing 1 leaves a at 0 and c at
    // 1.
    void eraseValue(int index)
    {
        Positions.remove(fold(Values[size_t(index)].first));
        Values.erase(Values.begin() + index);
        for (auto it = Positions.begin(); it != Positions.end(); ++it)
            if (*it > index)
                --*it;
    }
};

// A change kept so it can be replayed onto a tree loaded again from disk. Path has already been
// split by splitKey, and the root is the empty list.
struct TRegistryFile::TOp {
    enum TKind { okCreateKey, okSetValue, okDeleteValue, okDeleteKey } Kind;
    QStringList Path;
    QString Name;
    TRegValue Value;
};

namespace {

using TNode = TRegistryFile::TNode;
using TOp = TRegistryFile::TOp;

// The section name the tree is written under. parse also accepts "HKCU" in its place.
const QString kRootName = QStringLiteral("HKEY_CURRENT_USER");

// A settings file is a few kilobytes; one beyond this is not ours (or is being filled by
// something else) and is treated as unreadable instead of being read into memory.
constexpr quint64 kMaxFileSize = 16u << 20;

// Keys nest no deeper than this (as in the system whose files these are); a file with deeper
// keys is not one of ours, and the tree is walked recursively.
constexpr int kMaxKeyDepth = 512;

// Surrogates that do not form a pair: UTF-8 has no form for them.
bool isLoneSurrogate(const QString &s, qsizetype i)
{
    const QChar c = s[i];
    if (c.isHighSurrogate())
        return i + 1 >= s.size() || !s[i + 1].isLowSurrogate();
    if (c.isLowSurrogate())
        return i == 0 || !s[i - 1].isHighSurrogate();
    return false;
}

// Empty parts are skipped, so "A\\\\B\\" names the same key as "A\\B", and "" names the root.
// Errors here carry no file name.
QStringList splitKey(const QString &key)
{
    QStringList parts = key.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
    if (parts.size() > kMaxKeyDepth)
        throw ERegistryError(ERegistryError::rkIo, QString(),
                             QStringLiteral("The key name \"%1\" is nested too deeply").arg(key.left(200)));
    // Key names stand in the file as they are, without escapes.
    for (const QString &p : parts)
        for (qsizetype i = 0; i < p.size(); ++i)
            if (p[i].unicode() < 0x20 || isLoneSurrogate(p, i))
                throw ERegistryError(ERegistryError::rkIo, QString(),
                                     QStringLiteral("Invalid character in the key name \"%1\"").arg(key));
    return parts;
}

// Replays one change. Deletes on a path that does not exist do nothing; create and set make any
// missing keys on the way. The ops must be replayed in the order they were made.
void applyOp(TNode &root, const TOp &op)
{
    if (op.Kind == TOp::okDeleteKey) {
        if (op.Path.isEmpty()) {  // the root itself: empty it
            root.Children.clear();
            root.Values.clear();
            return;
        }
        TNode *parent = &root;
        // Walks to the parent of the last part, stopping early if a key along the way is missing.
        for (int i = 0; i + 1 < op.Path.size() && parent; ++i)
            parent = parent->child(op.Path[i]);
        if (parent)
            parent->Children.erase(TNode::fold(op.Path.last()));
        return;
    }
    if (op.Kind == TOp::okDeleteValue) {
        TNode *node = &root;
        for (const QString &p : op.Path) {
            node = node->child(p);
            if (!node)
                return;
        }
        const int i = node->valueIndex(op.Name);
        if (i >= 0)
            node->eraseValue(i);
        return;
    }
    // Create and set share this walk. For okCreateKey, making the nodes is the whole change.
    TNode *node = &root;
    for (const QString &p : op.Path)
        node = node->makeChild(p);
    if (op.Kind == TOp::okSetValue)
        node->setValue(op.Name, op.Value);
}

// What a value means as a string or a DWORD; nothing when it is not one. A value kept as bytes
// is a string only when the bytes are valid UTF-8, and a DWORD only when they are four.
std::optional<QString> stringOf(const TRegValue &v)
{
    if (v.Type != rdString)
        return std::nullopt;
    if (!v.AsBytes)
        return v.Text;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(v.Data);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

std::optional<quint32> dwordOf(const TRegValue &v)
{
    if (v.Type != rdDWord)
        return std::nullopt;
    if (!v.AsBytes)
        return v.DWord;
    if (v.Data.size() != 4)
        return std::nullopt;
    const auto *b = reinterpret_cast<const uchar *>(v.Data.constData());
    // Little-endian: the bytes 78,56,34,12 give 0x12345678.
    return quint32(b[0]) | quint32(b[1]) << 8 | quint32(b[2]) << 16 | quint32(b[3]) << 24;
}

// ----- the file format

QString escapeString(const QString &s)
{
    QString out;
    out.reserve(s.size() + 2);
    for (qsizetype i = 0; i < s.size(); ++i) {
        const QChar c = s[i];
        const char16_t u = c.unicode();
        if (isLoneSurrogate(s, i)) {  // as an escape: in UTF-8 it would become "?"
            out += QStringLiteral("\\u%1").arg(uint(u), 4, 16, QLatin1Char('0'));
            continue;
        }
        switch (u) {
        case u'\\': out += QLatin1String("\\\\"); break;
        case u'"': out += QLatin1String("\\\""); break;
        case u'\n': out += QLatin1String("\\n"); break;
        case u'\r': out += QLatin1String("\\r"); break;
        case u'\t': out += QLatin1String("\\t"); break;
        default:
            if (u < 0x20 || u == 0x7f)
                out += QStringLiteral("\\u%1").arg(uint(u), 4, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    return out;
}

// Two lowercase hex digits per byte, separated by commas: {0x01, 0xab} gives "01,ab". Empty data
// gives an empty string.
QString hexBytes(const QByteArray &data)
{
    QString out;
    out.reserve(data.size() * 3);
    for (int i = 0; i < data.size(); ++i) {
        if (i)
            out += QLatin1Char(',');
        out += QStringLiteral("%1").arg(uint(uchar(data[i])), 2, 16, QLatin1Char('0'));
    }
    return out;
}

// The root gets a section only when it holds values. Every other key gets one even when empty, so
// empty keys survive a reload. The recursion is bounded by kMaxKeyDepth, which splitKey and parse
// both enforce.
void writeNode(QString &out, const TNode &node, const QString &path, bool isRoot)
{
    if (!isRoot || !node.Values.empty()) {
        out += QLatin1Char('[') + path + QLatin1String("]\n");
        for (const auto &[name, v] : node.Values) {
            // The empty name is the key's default value, written as @.
            out += name.isEmpty() ? QStringLiteral("@") : QLatin1Char('"') + escapeString(name) + QLatin1Char('"');
            out += QLatin1Char('=');
            // The order of these branches matters. Binary data is written as "hex:". Any other
            // value kept as bytes is written as "hex(type):" with its original bytes, so a value
            // read from hex is written back unchanged. Typed strings and DWORDs are written as
            // text, and any other type as hex(n), e.g. type 7 as "hex(7):".
            if (v.Type == rdBinary)
                out += QLatin1String("hex:") + hexBytes(v.Data);
            else if (v.AsBytes)
                out += QStringLiteral("hex(%1):").arg(v.Type, 0, 16) + hexBytes(v.Data);
            else if (v.Type == rdString)
                out += QLatin1Char('"') + escapeString(v.Text) + QLatin1Char('"');
            else if (v.Type == rdDWord)
                out += QStringLiteral("dword:%1").arg(v.DWord, 8, 16, QLatin1Char('0'));
            else
                out += QStringLiteral("hex(%1):").arg(v.Type, 0, 16) + hexBytes(v.Data);
            out += QLatin1Char('\n');
        }
        out += QLatin1Char('\n');
    }
    for (const auto &[folded, child] : node.Children)
        writeNode(out, *child, path + QLatin1Char('\\') + child->Name, false);
}

QByteArray serialize(const TNode &root)
{
    // Lone surrogates have already been escaped, so toUtf8 loses no character.
    QString out = QStringLiteral("REGEDIT4\n\n");
    writeNode(out, root, kRootName, true);
    return out.toUtf8();
}

// A Line of 0 stands for the whole file: not UTF-8, or too large.
struct TParseError {
    int Line;
    QString Reason;
};

// Only hex digits, one to maxDigits of them: no sign, blank or "0x" that the number parser
// would take too.
bool isHexDigits(const QString &s, qsizetype maxDigits)
{
    if (s.isEmpty() || s.size() > maxDigits)
        return false;
    for (const QChar c : s) {
        const char16_t u = c.unicode();
        if (!((u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F')))
            return false;
    }
    return true;
}

// Reads a quoted string starting at text[pos] == '"'; pos ends after the closing quote.
QString parseQuoted(const QString &text, int &pos, int line)
{
    QString out;
    ++pos;
    while (pos < text.size()) {
        const QChar c = text[pos++];
        if (c == QLatin1Char('"'))
            return out;
        if (c != QLatin1Char('\\')) {
            out += c;
            continue;
        }
        if (pos >= text.size())
            break;
        const QChar e = text[pos++];
        switch (e.unicode()) {
        case u'\\': out += QLatin1Char('\\'); break;
        case u'"': out += QLatin1Char('"'); break;
        case u'n': out += QLatin1Char('\n'); break;
        case u'r': out += QLatin1Char('\r'); break;
        case u't': out += QLatin1Char('\t'); break;
        case u'u': {
            bool ok = false;
            const uint code = text.mid(pos, 4).toUInt(&ok, 16);
            if (!ok || text.mid(pos, 4).size() != 4 || !isHexDigits(text.mid(pos, 4), 4))
                throw TParseError{line, QStringLiteral("bad \\u escape")};
            out += QChar(char16_t(code));
            pos += 4;
            break;
        }
        default:
            throw TParseError{line, QStringLiteral("unknown escape \\%1").arg(e)};
        }
    }
    throw TParseError{line, QStringLiteral("unterminated string")};
}

// "hex(n)": n is any 32-bit type number in hex digits; anything else is refused rather than
// read as something it is not.
quint32 parseValueType(const QString &kind, int line)
{
    const QString t = kind.mid(3);
    const QString digits = t.mid(1, t.size() - 2);
    bool ok = t.size() >= 3 && t.startsWith(QLatin1Char('(')) && t.endsWith(QLatin1Char(')')) &&
              isHexDigits(digits, 8);
    const quint32 type = ok ? digits.toUInt(&ok, 16) : 0;
    if (!ok)
        throw TParseError{line, QStringLiteral("bad value type \"%1\"").arg(kind)};
    return type;
}

// "hex:" followed by nothing gives zero bytes. Each byte is one or two hex digits; a trailing
// comma leaves an empty part, which is refused.
QByteArray parseHex(const QString &text, int line)
{
    QByteArray out;
    const QString t = text.trimmed();
    if (t.isEmpty())
        return out;
    for (const QString &part : t.split(QLatin1Char(','))) {
        const QString b = part.trimmed();
        bool ok = false;
        const uint v = b.toUInt(&ok, 16);
        if (!ok || !isHexDigits(b, 2))
            throw TParseError{line, QStringLiteral("bad byte \"%1\"").arg(b)};
        out.append(char(v));
    }
    return out;
}

// Blank lines and ';' comments may come before the header line. After it, each "[...]" line
// selects the current key and each value line sets a value in that key. A key that appears twice
// is merged, and the last of two equal value names wins.
std::unique_ptr<TNode> parse(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError())
        throw TParseError{0, QStringLiteral("not UTF-8 text")};
    // Splitting on '\n' and then dropping a trailing '\r' reads both LF and CRLF files.
    const QStringList lines = text.split(QLatin1Char('\n'));
    auto root = std::make_unique<TNode>();
    TNode *current = nullptr;
    bool sawHeader = false;
    for (int i = 0; i < lines.size(); ++i) {
        const int lineNo = i + 1;
        QString line = lines[i];
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        const QString trimmed = line.trimmed();
        if (!sawHeader) {
            if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char(';')))
                continue;
            if (trimmed != QLatin1String("REGEDIT4") &&
                trimmed != QLatin1String("Windows Registry Editor Version 5.00"))
                throw TParseError{lineNo, QStringLiteral("the file does not begin with REGEDIT4")};
            sawHeader = true;
            continue;
        }
        if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char(';')))
            continue;
        if (trimmed.startsWith(QLatin1Char('['))) {
            if (!trimmed.endsWith(QLatin1Char(']')))
                throw TParseError{lineNo, QStringLiteral("a key line without \"]\"")};
            const QString path = trimmed.mid(1, trimmed.size() - 2);
            const QStringList parts = path.split(QLatin1Char('\\'));
            if (parts.first().compare(kRootName, Qt::CaseInsensitive) != 0 &&
                parts.first().compare(QLatin1String("HKCU"), Qt::CaseInsensitive) != 0)
                throw TParseError{lineNo, QStringLiteral("a key outside HKEY_CURRENT_USER")};
            // The depth is checked before any node is made: parts includes the root name, hence
            // the -1.
            if (parts.size() - 1 > kMaxKeyDepth)
                throw TParseError{lineNo, QStringLiteral("a key nested too deeply")};
            current = root.get();
            for (int p = 1; p < parts.size(); ++p) {
                // Unlike splitKey, which skips empty parts, the file form refuses them:
                // "[HKCU\\A\\\\B]" is an error.
                if (parts[p].isEmpty())
                    throw TParseError{lineNo, QStringLiteral("an empty key name")};
                current = current->makeChild(parts[p]);
            }
            continue;
        }
        if (!current)
            throw TParseError{lineNo, QStringLiteral("a value before the first key")};
        // Blanks before a value line are allowed (a hand-edited file may be indented).
        qsizetype lead = 0;
        while (lead < line.size() && (line[lead] == QLatin1Char(' ') || line[lead] == QLatin1Char('\t')))
            ++lead;
        line = line.mid(lead);
        int pos = 0;
        QString name;
        // line is not empty here: trimmed has a non-blank character, and only spaces and tabs were
        // removed before it.
        if (line[0] == QLatin1Char('@')) {
            pos = 1;
        } else if (line[0] == QLatin1Char('"')) {
            name = parseQuoted(line, pos, lineNo);
        } else {
            throw TParseError{lineNo, QStringLiteral("neither a key nor a value")};
        }
        if (pos >= line.size() || line[pos] != QLatin1Char('='))
            throw TParseError{lineNo, QStringLiteral("\"=\" missing after the value name")};
        ++pos;
        TRegValue value;
        if (pos < line.size() && line[pos] == QLatin1Char('"')) {
            value.Type = rdString;
            value.Text = parseQuoted(line, pos, lineNo);
            if (!line.mid(pos).trimmed().isEmpty())
                throw TParseError{lineNo, QStringLiteral("text after the closing quote")};
        } else {
            QString data = line.mid(pos).trimmed();
            // Case-insensitive prefix, followed by one to eight hex digits.
            if (data.startsWith(QLatin1String("dword:"), Qt::CaseInsensitive)) {
                const QString digits = data.mid(6);
                bool ok = false;
                const uint v = digits.toUInt(&ok, 16);
                if (!ok || !isHexDigits(digits, 8))
                    throw TParseError{lineNo, QStringLiteral("bad DWORD \"%1\"").arg(digits)};
                value.Type = rdDWord;
                value.DWord = v;
            } else if (data.startsWith(QLatin1String("hex"), Qt::CaseInsensitive)) {
                // Long binary values may continue on the next lines after a trailing backslash.
                while (data.endsWith(QLatin1Char('\\')) && i + 1 < lines.size()) {
                    data.chop(1);
                    data += lines[++i].trimmed();
                }
                const int colon = data.indexOf(QLatin1Char(':'));
                if (colon < 0)
                    throw TParseError{lineNo, QStringLiteral("\":\" missing after hex")};
                const QString kind = data.left(colon);
                value.Type = rdBinary;
                if (kind.compare(QLatin1String("hex"), Qt::CaseInsensitive) != 0)
                    value.Type = parseValueType(kind, lineNo);
                value.Data = parseHex(data.mid(colon + 1), lineNo);
                value.AsBytes = true;
                // The bytes stay the value (they are written back as they are); what they mean
                // is given too where they hold a string or a DWORD.
                if (const auto text = stringOf(value))
                    value.Text = *text;
                if (const auto number = dwordOf(value))
                    value.DWord = *number;
            } else {
                throw TParseError{lineNo, QStringLiteral("unknown value data \"%1\"").arg(data.left(20))};
            }
        }
        // The name is empty for @, the default value.
        current->setValue(name, value);
    }
    return root;
}

// ----- disk helpers

QString errnoText(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

// Creates the settings folder and its parents, then limits the folder to its owner (mode 0700).
void makeFolder(const QString &fileName)
{
    const QString dir = QFileInfo(fileName).absolutePath();
    if (!QDir().mkpath(dir))
        throw ERegistryError(ERegistryError::rkIo, fileName,
                             QStringLiteral("Cannot create the folder %1").arg(dir));
    ::chmod(QFile::encodeName(dir).constData(), 0700);
}

// An exclusive flock on a separate ".lock" file beside the settings. Because the settings file
// itself is replaced by rename, the lock must live elsewhere. It orders commits and the moving
// aside of corrupt files between processes, and it is held for the object's lifetime.
class TFileLock {
public:
    explicit TFileLock(const QString &fileName)
    {
        makeFolder(fileName);
        const QByteArray path = QFile::encodeName(fileName + QStringLiteral(".lock"));
        FFd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (FFd < 0)
            throw ERegistryError(ERegistryError::rkIo, fileName,
                                 QStringLiteral("Cannot open the lock file of %1: %2").arg(fileName, errnoText(errno)));
        // Blocks until any other holder lets go, and retries when a signal interrupts the wait.
        while (::flock(FFd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                const int err = errno;
                ::close(FFd);
                throw ERegistryError(ERegistryError::rkIo, fileName,
                                     QStringLiteral("Cannot lock %1: %2").arg(fileName, errnoText(err)));
            }
        }
    }
    ~TFileLock() { ::close(FFd); }  // closing releases the lock
    TFileLock(const TFileLock &) = delete;
    TFileLock &operator=(const TFileLock &) = delete;

private:
    int FFd = -1;
};

// write may write fewer bytes than asked, so it is called until all are written; EINTR is retried.
void writeAll(int fd, const QByteArray &data, const QString &fileName)
{
    const char *p = data.constData();
    qint64 left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw ERegistryError(ERegistryError::rkIo, fileName,
                                 QStringLiteral("Cannot write %1: %2").arg(fileName, errnoText(errno)));
        }
        p += n;
        left -= n;
    }
}

// Temporary file in the same folder, flushed to disk, then renamed over the old file.
void writeAtomically(const QString &fileName, const QByteArray &data)
{
    makeFolder(fileName);
    QByteArray tmpl = QFile::encodeName(fileName + QStringLiteral(".tmp-XXXXXX"));
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0)
        throw ERegistryError(ERegistryError::rkIo, fileName,
                             QStringLiteral("Cannot create a temporary file beside %1: %2").arg(fileName, errnoText(errno)));
    try {
        writeAll(fd, data, fileName);
        if (::fsync(fd) != 0)
            throw ERegistryError(ERegistryError::rkIo, fileName,
                                 QStringLiteral("Cannot write %1: %2").arg(fileName, errnoText(errno)));
    } catch (...) {
        ::close(fd);
        ::unlink(tmpl.constData());
        throw;
    }
    ::close(fd);
    if (::rename(tmpl.constData(), QFile::encodeName(fileName).constData()) != 0) {
        const int err = errno;
        ::unlink(tmpl.constData());
        throw ERegistryError(ERegistryError::rkIo, fileName,
                             QStringLiteral("Cannot replace %1: %2").arg(fileName, errnoText(err)));
    }
    const int dirFd = ::open(QFile::encodeName(QFileInfo(fileName).absolutePath()).constData(),
                             O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// TRegistryFile

TRegistryFile::TIdentity TRegistryFile::identityOf(const struct stat &st)
{
    TIdentity id;
    id.Exists = true;
    id.Dev = quint64(st.st_dev);
    id.Ino = quint64(st.st_ino);
    id.Size = quint64(st.st_size);
    id.MtimeSec = st.st_mtim.tv_sec;
    id.MtimeNsec = st.st_mtim.tv_nsec;
    return id;
}

// The path is made absolute, so a later change of working directory does not move the store.
TRegistryFile::TRegistryFile(const QString &fileName)
    : FFileName(QFileInfo(fileName).absoluteFilePath()), FRoot(std::make_unique<TNode>())
{
}

// Commits the changes of an update bracket that was never closed.
TRegistryFile::~TRegistryFile()
{
    std::lock_guard lock(FMutex);
    if (!FPending.empty()) {
        try {
            commitLocked();
        } catch (...) {
            // Nothing can report it any more; the settings of this bracket are lost.
        }
    }
}

// XDG_CONFIG_HOME is used only when it is set and absolute. When it is not, the file is
// $HOME/.config/voxtrail/registry.reg.
QString TRegistryFile::DefaultFileName()
{
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/voxtrail/registry.reg");
}

// A function-local static, made on the first call; C++ guarantees that this happens once even when
// threads race.
TRegistryFile &TRegistryFile::CurrentUser()
{
    static TRegistryFile instance(DefaultFileName());
    return instance;
}

// Runs with the file lock held. The name is the file name plus ".corrupt-" and a local timestamp,
// with -2, -3 and so on added while that name is taken. If the rename fails, an rkIo error is
// thrown and the tree is left untouched. Otherwise the tree becomes just the queued changes, and
// the identity is cleared so a still-missing file does not trigger another load.
[[noreturn]] void TRegistryFile::corruptLocked(int line, const QString &reason)
{
    // Keep the bad file under a name of its own; never write over it.
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString keptAs = FFileName + QStringLiteral(".corrupt-") + stamp;
    for (int n = 2; QFileInfo::exists(keptAs); ++n)
        keptAs = FFileName + QStringLiteral(".corrupt-") + stamp + QStringLiteral("-%1").arg(n);
    if (::rename(QFile::encodeName(FFileName).constData(), QFile::encodeName(keptAs).constData()) != 0)
        throw ERegistryError(ERegistryError::rkIo, FFileName,
                             QStringLiteral("The settings file %1 cannot be read (line %2: %3) and cannot be moved aside: %4")
                                 .arg(FFileName)
                                 .arg(line)
                                 .arg(reason, errnoText(errno)));
    FRoot = std::make_unique<TNode>();
    for (const TOp &op : FPending)
        applyOp(*FRoot, op);
    FIdentity = TIdentity{};
    FLoaded = true;
    throw ERegistryCorrupt(FFileName, keptAs, line, reason);
}

// Replaces the tree with the file's content and replays FPending on top, so changes not yet
// committed stay visible. A missing file gives a tree of only those changes.
void TRegistryFile::loadFromDiskLocked(bool underFileLock)
{
    const QByteArray path = QFile::encodeName(FFileName);
    // Without blocking: a FIFO put in the file's place must not hang the program in open().
    const int fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            throw ERegistryError(ERegistryError::rkIo, FFileName,
                                 QStringLiteral("Cannot open %1: %2").arg(FFileName, errnoText(errno)));
        FRoot = std::make_unique<TNode>();
        for (const TOp &op : FPending)
            applyOp(*FRoot, op);
        FIdentity = TIdentity{};
        FLoaded = true;
        return;
    }
    struct stat st {};
    QByteArray bytes;
    std::optional<TParseError> refused;
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && !S_ISREG(st.st_mode)) {
        // A FIFO or a device (or a link to one) may never end, a folder cannot be read: the
        // store cannot be used, as when the file cannot be opened. It is not ours to move.
        ::close(fd);
        throw ERegistryError(ERegistryError::rkIo, FFileName,
                             QStringLiteral("Cannot read %1: it is not a regular file").arg(FFileName));
    }
    if (ok && quint64(st.st_size) > kMaxFileSize) {
        refused = TParseError{0, QStringLiteral("larger than %1 MB").arg(kMaxFileSize >> 20)};
    } else if (ok) {
        bytes.resize(qsizetype(st.st_size));
        qsizetype got = 0;
        while (ok) {
            if (got == bytes.size()) {
                if (quint64(got) > kMaxFileSize) {  // it grew past the limit after fstat
                    refused = TParseError{0, QStringLiteral("larger than %1 MB").arg(kMaxFileSize >> 20)};
                    break;
                }
                // The buffer grows by 4096 bytes at a time until read returns 0.
                bytes.resize(got + 4096);  // the file grew after fstat: read on to its end
            }
            const ssize_t n = ::read(fd, bytes.data() + got, size_t(bytes.size() - got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                ok = false;
            else if (n == 0)
                break;
            else
                got += n;
        }
        bytes.resize(got);
    }
    // errno is saved first because close may change it.
    const int err = errno;
    ::close(fd);
    if (!ok)
        throw ERegistryError(ERegistryError::rkIo, FFileName,
                             QStringLiteral("Cannot read %1: %2").arg(FFileName, errnoText(err)));
    std::unique_ptr<TNode> root;
    try {
        if (refused)
            throw *refused;
        root = parse(bytes);
    } catch (const TParseError &e) {
        // A parse failure seen without the lock is checked again with the lock held, so a file
        // replaced by another process in between is read as it then is. The call below passes
        // true, so this re-check happens at most once.
        if (!underFileLock) {
            // Look again under the lock: only a file that is still bad is moved aside.
            TFileLock lock(FFileName);
            loadFromDiskLocked(true);
            return;
        }
        // corruptLocked never returns, so the move below never runs with a null root.
        corruptLocked(e.Line, e.Reason);
    }
    FRoot = std::move(root);
    for (const TOp &op : FPending)
        applyOp(*FRoot, op);
    // The identity comes from fstat of the open descriptor, so it describes exactly the file that
    // was read.
    FIdentity = identityOf(st);
    FLoaded = true;
}

// When stat fails, now stays empty. A missing file then matches the identity cleared by a
// missing-file or corrupt load, so it is not reloaded on every call.
void TRegistryFile::ensureLoadedLocked()
{
    struct stat st {};
    TIdentity now;
    if (::stat(QFile::encodeName(FFileName).constData(), &st) == 0) {
        now = identityOf(st);
    }
    if (FLoaded && now == FIdentity)
        return;
    loadFromDiskLocked(false);
}

// Reloading under the lock keeps what other processes saved since the last read, with the queued
// changes replayed on top. If the reload or the write fails, the queued changes are dropped and
// the next access reads the file again; the exception is their only report. A corrupt file is
// rethrown only after the new file is written, so the caller learns the settings were reset.
void TRegistryFile::commitLocked()
{
    if (FPending.empty())
        return;
    TFileLock lock(FFileName);
    std::optional<ERegistryCorrupt> corrupt;
    try {
        loadFromDiskLocked(true);  // what other processes saved, with our changes on top
    } catch (const ERegistryCorrupt &e) {
        corrupt = e;  // moved aside; our changes still go into a new file
    } catch (...) {
        FPending.clear();
        FLoaded = false;
        throw;
    }
    try {
        writeAtomically(FFileName, serialize(*FRoot));
    } catch (...) {
        FPending.clear();
        FLoaded = false;  // read the file again: it does not hold these changes
        throw;
    }
    FPending.clear();
    // The tree is what was just written; remember that file so the next read need not parse it.
    struct stat st {};
    if (::stat(QFile::encodeName(FFileName).constData(), &st) == 0) {
        FIdentity = identityOf(st);
    } else {
        // If the new file cannot be stat'ed, its identity is unknown, so the next access parses
        // it.
        FLoaded = false;
    }
    if (corrupt)
        throw *corrupt;
}

// The change is applied to the tree right away, so reads inside an update bracket already see it;
// it is also queued so a commit can replay it. Inside a bracket (FUpdateDepth > 0) nothing is
// written.
void TRegistryFile::applyLocked(TOp op)
{
    // A corrupt file is reported, but the change still goes into the fresh store.
    std::optional<ERegistryCorrupt> corrupt;
    try {
        ensureLoadedLocked();
    } catch (const ERegistryCorrupt &e) {
        corrupt = e;
    }
    applyOp(*FRoot, op);
    FPending.push_back(std::move(op));
    if (FUpdateDepth == 0)
        commitLocked();
    if (corrupt)
        throw *corrupt;
}

// The returned node belongs to FRoot. It can be used only while FMutex is held and no reload has
// replaced the tree. splitKey may throw for a bad key name.
const TRegistryFile::TNode *TRegistryFile::findLocked(const QString &key)
{
    ensureLoadedLocked();
    const TNode *node = FRoot.get();
    for (const QString &p : splitKey(key)) {
        node = node->child(p);
        if (!node)
            return nullptr;
    }
    return node;
}

// "" names the root, which always exists.
bool TRegistryFile::KeyExists(const QString &key)
{
    std::lock_guard lock(FMutex);
    return findLocked(key) != nullptr;
}

bool TRegistryFile::ValueExists(const QString &key, const QString &name)
{
    std::lock_guard lock(FMutex);
    const TNode *node = findLocked(key);
    return node && node->valueIndex(name) >= 0;
}

std::optional<TRegValue> TRegistryFile::ReadValue(const QString &key, const QString &name)
{
    std::lock_guard lock(FMutex);
    const TNode *node = findLocked(key);
    if (!node)
        return std::nullopt;
    const int i = node->valueIndex(name);
    if (i < 0)
        return std::nullopt;
    // Returns a copy, so the caller keeps a valid value after the lock is released.
    return node->Values[size_t(i)].second;
}

std::optional<QString> TRegistryFile::ReadString(const QString &key, const QString &name)
{
    const auto v = ReadValue(key, name);
    // Values read from hex bytes count as strings when their bytes are valid UTF-8 (see stringOf).
    return v ? stringOf(*v) : std::nullopt;
}

std::optional<quint32> TRegistryFile::ReadDWord(const QString &key, const QString &name)
{
    const auto v = ReadValue(key, name);
    return v ? dwordOf(*v) : std::nullopt;
}

// Only the binary type: typed values kept as bytes are not returned here.
std::optional<QByteArray> TRegistryFile::ReadBinary(const QString &key, const QString &name)
{
    const auto v = ReadValue(key, name);
    if (!v || v->Type != rdBinary)
        return std::nullopt;
    return v->Data;
}

// Names are returned with their first-written case, in the order of their folded names.
QStringList TRegistryFile::SubKeyNames(const QString &key)
{
    std::lock_guard lock(FMutex);
    QStringList out;
    if (const TNode *node = findLocked(key))
        for (const auto &[folded, child] : node->Children)
            out << child->Name;
    return out;
}

// Names are returned in the order they were first written.
QStringList TRegistryFile::ValueNames(const QString &key)
{
    std::lock_guard lock(FMutex);
    QStringList out;
    if (const TNode *node = findLocked(key))
        for (const auto &[name, value] : node->Values)
            out << name;
    return out;
}

// Creates any missing keys along the path. A commit follows even when the key already existed.
void TRegistryFile::CreateKey(const QString &key)
{
    std::lock_guard lock(FMutex);
    applyLocked(TOp{TOp::okCreateKey, splitKey(key), QString(), TRegValue()});
}

void TRegistryFile::WriteValue(const QString &key, const QString &name, const TRegValue &value)
{
    std::lock_guard lock(FMutex);
    applyLocked(TOp{TOp::okSetValue, splitKey(key), name, value});
}

void TRegistryFile::WriteString(const QString &key, const QString &name, const QString &value)
{
    WriteValue(key, name, TRegValue::String(value));
}

void TRegistryFile::WriteDWord(const QString &key, const QString &name, quint32 value)
{
    WriteValue(key, name, TRegValue::Number(value));
}

void TRegistryFile::WriteBinary(const QString &key, const QString &name, const QByteArray &value)
{
    WriteValue(key, name, TRegValue::Binary(value));
}

// Returns false without writing when there is nothing to delete. findLocked has already loaded the
// tree that applyLocked then uses.
bool TRegistryFile::DeleteValue(const QString &key, const QString &name)
{
    std::lock_guard lock(FMutex);
    const TNode *node = findLocked(key);
    if (!node || node->valueIndex(name) < 0)
        return false;
    applyLocked(TOp{TOp::okDeleteValue, splitKey(key), name, TRegValue()});
    return true;
}

// DeleteKey("") finds the root and empties it of every key and value.
bool TRegistryFile::DeleteKey(const QString &key)
{
    std::lock_guard lock(FMutex);
    if (!findLocked(key))
        return false;
    applyLocked(TOp{TOp::okDeleteKey, splitKey(key), QString(), TRegValue()});
    return true;
}

// Brackets nest: only the outermost EndUpdate commits.
void TRegistryFile::BeginUpdate()
{
    std::lock_guard lock(FMutex);
    ++FUpdateDepth;
}

// A call with no open bracket is ignored.
void TRegistryFile::EndUpdate()
{
    std::lock_guard lock(FMutex);
    if (FUpdateDepth == 0)
        return;
    if (--FUpdateDepth == 0)
        commitLocked();
}

// FReg is null after Commit, so a bracket is never ended twice.
TRegistryUpdate::~TRegistryUpdate()
{
    if (!FReg)
        return;
    try {
        FReg->EndUpdate();
    } catch (...) {
        // The destructor cannot report; Commit() is the way to see the error.
    }
}

// FReg is cleared before EndUpdate, so the destructor does not end the bracket again even when
// EndUpdate throws.
void TRegistryUpdate::Commit()
{
    TRegistryFile *reg = FReg;
    FReg = nullptr;
    if (reg)
        reg->EndUpdate();
}

#include "store/WideIdEMailAddress.h"

#include <QStringList>

namespace {

bool isBlank(QChar c)
{
    return c == u' ' || c == u'\t';
}

// Characters that make a name need quotes when it is written.
const QString kSpecials = QStringLiteral("()<>[]:;@\\,.\"");

// Reads a quoted string starting at s[i] == '"'; i ends after the closing quote (or at the
// end). A backslash takes the next character literally.
QString readQuoted(const QString &s, qsizetype &i)
{
    QString result;
    for (++i; i < s.size(); ++i) {
        const QChar c = s[i];
        if (c == u'\\' && i + 1 < s.size()) {
            result += s[++i];
        } else if (c == u'"') {
            ++i;
            return result;
        } else {
            result += c;
        }
    }
    return result;
}

// Reads a comment starting at s[i] == '('; nested comments stay part of its text. i ends
// after the closing parenthesis (or at the end).
QString readComment(const QString &s, qsizetype &i)
{
    QString result;
    int depth = 0;
    for (; i < s.size(); ++i) {
        const QChar c = s[i];
        if (c == u'\\' && i + 1 < s.size()) {
            result += s[++i];
            continue;
        }
        if (c == u'(') {
            if (depth++ == 0)
                continue;
        } else if (c == u')') {
            if (--depth == 0) {
                ++i;
                return result;
            }
        }
        result += c;
    }
    return result;
}

// Reads an address starting after "<" at s[i]; quoted strings are kept with their quotes,
// comments dropped. closed tells whether a ">" ended it.
QString readBracketed(const QString &s, qsizetype &i, bool &closed)
{
    QString result;
    closed = false;
    while (i < s.size()) {
        const QChar c = s[i];
        if (c == u'>') {
            ++i;
            closed = true;
            break;
        }
        if (c == u'"') {
            result += u'"' + readQuoted(s, i) + u'"';
        } else if (c == u'(') {
            readComment(s, i);
        } else {
            result += c;
            ++i;
        }
    }
    return result.trimmed();
}

} // namespace

QString TWideIdEMailAddressItem::User() const
{
    const qsizetype at = m_address.indexOf(u'@');
    return at < 0 ? m_address : m_address.left(at);
}

void TWideIdEMailAddressItem::SetUser(const QString &user)
{
    m_address = user + u'@' + Domain();
}

QString TWideIdEMailAddressItem::Domain() const
{
    const qsizetype at = m_address.indexOf(u'@');
    return at < 0 ? QString() : m_address.mid(at + 1);
}

void TWideIdEMailAddressItem::SetDomain(const QString &domain)
{
    m_address = User() + u'@' + domain;
}

QString TWideIdEMailAddressItem::Text() const
{
    if (m_name.isEmpty() || m_name.compare(m_address, Qt::CaseInsensitive) == 0)
        return m_address;
    bool special = false;
    for (QChar c : m_name)
        if (kSpecials.contains(c)) {
            special = true;
            break;
        }
    if (!special)
        return m_name + QStringLiteral(" <") + m_address + u'>';
    QString quoted;
    quoted.reserve(m_name.size() + 2);
    for (QChar c : m_name) {
        if (c == u'"' || c == u'\\')
            quoted += u'\\';
        quoted += c;
    }
    return u'"' + quoted + QStringLiteral("\" <") + m_address + u'>';
}

namespace {

// The commonest form, a plain name and one bracketed address ("Ann Lee <ann@example.org>"): its
// name is the words before the bracket, joined by one blank, and its address what the brackets
// hold, as the full reading below makes them. False for any other form (quotes, comments, more
// brackets, nothing on either side), which that reading takes.
bool readNameAndAddress(const QString &s, QString &Name, QString &Address)
{
    const qsizetype open = s.indexOf(u'<');
    if (open <= 0 || !s.endsWith(u'>'))
        return false;
    QString name;
    name.reserve(open);
    bool blank = false;
    for (qsizetype i = 0; i < s.size(); ++i) {
        const QChar c = s[i];
        const bool bracket = (c == u'<' && i != open) || (c == u'>' && i + 1 != s.size());
        if (bracket || c == u'"' || c == u'(' || c == u')' || c == u'\\')
            return false;
        if (i >= open)
            continue;
        if (isBlank(c)) {
            blank = !name.isEmpty();
        } else {
            if (blank)
                name += u' ';
            blank = false;
            name += c;
        }
    }
    name = name.trimmed();
    const QString address = QStringView(s).sliced(open + 1, s.size() - open - 2).trimmed().toString();
    if (name.isEmpty() || address.isEmpty())
        return false;
    Name = name;
    Address = address;
    return true;
}

} // namespace

void TWideIdEMailAddressItem::SetText(const QString &text)
{
    m_name.clear();
    m_address.clear();
    const QString s = text.trimmed();
    if (s.isEmpty())
        return;
    if (WideFindFirstOf(QStringLiteral("\"()<>@.\\ \t"), s) == 0) {
        m_address = s;
        return;
    }
    if (readNameAndAddress(s, m_name, m_address))
        return;

    struct TToken {
        QString text;
        bool quoted;
    };
    std::vector<TToken> tokens;
    QStringList comments;
    QString word;
    bool haveBracket = false;
    QString bracketAddress;
    auto endWord = [&] {
        if (!word.isEmpty())
            tokens.push_back({word, false});
        word.clear();
    };

    qsizetype i = 0;
    while (i < s.size()) {
        const QChar c = s[i];
        if (c == u'"') {
            endWord();
            tokens.push_back({readQuoted(s, i), true});
        } else if (c == u'(') {
            endWord();
            comments.append(readComment(s, i).trimmed());
        } else if (c == u'<') {
            endWord();
            ++i;
            bool closed = false;
            const QString address = readBracketed(s, i, closed);
            if (!haveBracket) {
                haveBracket = true;
                bracketAddress = address;
            }
        } else if (isBlank(c)) {
            endWord();
            ++i;
        } else if (c == u'>' || c == u')') {
            endWord(); // stray closing character
            ++i;
        } else {
            word += c;
            ++i;
        }
    }
    endWord();

    if (haveBracket) {
        m_address = bracketAddress;
    } else {
        for (size_t k = 0; k < tokens.size(); ++k)
            if (!tokens[k].quoted && tokens[k].text.contains(u'@')) {
                m_address = tokens[k].text;
                tokens.erase(tokens.begin() + qsizetype(k));
                break;
            }
        // A single bare word without "@" (a local name such as "postmaster.admin").
        if (m_address.isEmpty() && tokens.size() == 1 && !tokens[0].quoted && comments.isEmpty()) {
            m_address = tokens[0].text;
            tokens.clear();
        }
    }
    QStringList nameParts;
    for (const TToken &t : tokens)
        nameParts.append(t.text);
    m_name = nameParts.join(u' ').trimmed();
    if (m_name.isEmpty())
        m_name = comments.join(u' ').trimmed();
}

TWideIdEMailAddressItem &TWideIdEMailAddressList::Add()
{
    m_items.emplace_back();
    return m_items.back();
}

void TWideIdEMailAddressList::Delete(int index)
{
    m_items.erase(m_items.begin() + index);
}

void TWideIdEMailAddressList::SetEMailAddresses(const QString &text)
{
    Clear();
    const QString s = text.trimmed();
    if (s.isEmpty())
        return;
    auto addItem = [this](const QString &piece) {
        TWideIdEMailAddressItem item(piece);
        // As !item.Text().isEmpty(), without building the text.
        if (!item.Name().isEmpty() || !item.Address().isEmpty())
            m_items.push_back(std::move(item));
    };
    if (WideFindFirstOf(QStringLiteral(":;(\", \t"), s) == 0) {
        addItem(s);
        return;
    }
    // A piece is the text from its first character that is no blank up to the separator after
    // it: taken out whole rather than gathered a character at a time (every sender of a large
    // folder passes through here when its rows are read).
    qsizetype start = -1; // where the piece being read begins; -1 before its first character
    const auto piece = [&](qsizetype End) { return start < 0 ? QString() : s.mid(start, End - start); };
    bool inQuotes = false;
    int depth = 0;
    for (qsizetype i = 0; i < s.size(); ++i) {
        const QChar c = s[i];
        if (c == u'\\') {
            if (start < 0)
                start = i;
            if (i + 1 < s.size())
                ++i;
            continue;
        }
        if (c == u'"' && depth == 0) {
            inQuotes = !inQuotes;
        } else if (!inQuotes && c == u'(') {
            ++depth;
        } else if (!inQuotes && c == u')') {
            if (depth > 0) // a stray ")" must not hide the commas after it
                --depth;
        } else if (!inQuotes && depth == 0) {
            if (c == u',') {
                addItem(piece(i));
                start = -1;
                continue;
            }
            if (c == u';') {
                const QString text = piece(i);
                if (!text.trimmed().isEmpty())
                    addItem(text);
                start = -1;
                continue;
            }
            if (c == u':') {
                start = -1; // a group name
                continue;
            }
        }
        if (start < 0 && !isBlank(c))
            start = i;
    }
    const QString last = piece(s.size());
    if (!last.trimmed().isEmpty())
        addItem(last);
}

int WideFindFirstOf(const QString &chars, const QString &s)
{
    for (qsizetype i = 0; i < s.size(); ++i)
        if (chars.contains(s[i]))
            return int(i + 1);
    return 0;
}

int WideFindFirstNotOf(const QString &chars, const QString &s)
{
    if (s.isEmpty())
        return 0;
    if (chars.isEmpty())
        return 1;
    for (qsizetype i = 0; i < s.size(); ++i)
        if (!chars.contains(s[i]))
            return int(i + 1);
    return 0;
}

QString WideTrimChars(const QString &chars, const QString &s)
{
    qsizetype first = 0;
    qsizetype last = s.size();
    while (first < last && chars.contains(s[first]))
        ++first;
    while (last > first && chars.contains(s[last - 1]))
        --last;
    return s.mid(first, last - first);
}

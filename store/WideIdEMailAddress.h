#pragma once
// E-mail addresses and address lists over UTF-16 text: header values are decoded to UTF-16
// first (Utf16Funcs) and split into addresses afterwards, so names in any script survive.
#include <QString>

#include <vector>

class TWideIdEMailAddressItem {
public:
    TWideIdEMailAddressItem() = default;
    explicit TWideIdEMailAddressItem(const QString &text) { SetText(text); }

    QString Address() const { return m_address; }
    void SetAddress(const QString &address) { m_address = address; }
    QString Name() const { return m_name; }
    void SetName(const QString &name) { m_name = name; }

    // The part of Address before the first "@" (the whole address when it has none) and the
    // part after it; setting either rebuilds Address as User + "@" + Domain.
    QString User() const;
    void SetUser(const QString &user);
    QString Domain() const;
    void SetDomain(const QString &domain);

    // The display form: the address alone when there is no name or the name is the address
    // (without case); otherwise the name, quoted when it holds special characters (with a
    // backslash before each inner quote or backslash), a blank and "<address>".
    QString Text() const;
    // Splits one address text into Name and Address: a quoted string, the bare words and
    // (when there is nothing else) a parenthesised comment make the name; the text between "<"
    // and ">" is the address, or, without brackets, the word holding "@". An address opened by
    // "<" but never closed is the rest of the text.
    void SetText(const QString &text);

private:
    QString m_address;
    QString m_name;
};

class TWideIdEMailAddressList {
public:
    int Count() const { return int(m_items.size()); }
    const TWideIdEMailAddressItem &Items(int index) const { return m_items.at(size_t(index)); }
    TWideIdEMailAddressItem &Items(int index) { return m_items.at(size_t(index)); }
    TWideIdEMailAddressItem &Add();
    void Delete(int index);
    void Clear() { m_items.clear(); }

    // Replaces the list by the addresses of a header value: addresses separated by "," (or
    // ending a group with ";"); commas inside quotes or comments do not separate; group names
    // before ":" are dropped; empty addresses are left out.
    void SetEMailAddresses(const QString &text);

private:
    std::vector<TWideIdEMailAddressItem> m_items;
};

// 1-based position in s of the first character that is one of chars; 0 when none.
int WideFindFirstOf(const QString &chars, const QString &s);
// 1-based position in s of the first character that is not one of chars (1 for empty chars);
// 0 when every character is one of them or s is empty.
int WideFindFirstNotOf(const QString &chars, const QString &s);
// s without leading and trailing characters of chars.
QString WideTrimChars(const QString &chars, const QString &s);

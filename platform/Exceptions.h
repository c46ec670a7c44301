#pragma once
// The root of the program's own exceptions. Every module derives its errors from EVoxtrailError,
// so one handler can catch them all and show their message.
#include <QByteArray>
#include <QString>
#include <exception>

class EVoxtrailError : public std::exception
{
public:
    explicit EVoxtrailError(const QString &message = QString());

    // The text shown to the user.
    const QString &Message() const noexcept { return m_Message; }
    // The same text in UTF-8, for std::exception handlers and logs.
    const char *what() const noexcept override;

private:
    QString m_Message;
    QByteArray m_Utf8;
};

// An index outside a list's range, or another misuse of a list.
class EListError : public EVoxtrailError
{
public:
    using EVoxtrailError::EVoxtrailError;
    // "List index out of bounds (<index>)".
    static EListError IndexError(long long index);
};

// The text of the exception that is being handled (call inside a catch block), or of the given
// exception pointer: the message of our own exceptions, what() of other standard exceptions, and
// a fixed text for anything else. Never throws.
QString ExceptionText(std::exception_ptr error) noexcept;

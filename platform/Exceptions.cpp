/*
 * Implements the exception root, which keeps its message both as a QString and as UTF-8, and turns
 * an exception pointer into text.
 */
#include "platform/Exceptions.h"

EVoxtrailError::EVoxtrailError(const QString &message)
    : m_Message(message), m_Utf8(message.toUtf8())
{
}

const char *EVoxtrailError::what() const noexcept
{
    // The pointer stays valid as long as the exception does.
    return m_Utf8.constData();
}

EListError EListError::IndexError(long long index)
{
    return EListError(QStringLiteral("List index out of bounds (%1)").arg(index));
}

QString ExceptionText(std::exception_ptr error) noexcept
{
    try {
        // An empty pointer gives an empty text.
        if (error)
            std::rethrow_exception(error);
        return QString();
    } catch (const EVoxtrailError &e) {
        return e.Message();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown exception");
    }
}

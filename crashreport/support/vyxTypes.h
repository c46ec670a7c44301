#pragma once
// The crash reporter's own base exception. The program's EVoxtrailError carries a QString, and
// the reporter links no Qt, so its errors (stream errors of the zip writer and of the debug
// information reader, internal errors, the termination of another runtime) derive from this.

#include <exception>
#include <string>

// Its name, and its descendants', is what a report and the settings' lists of exception classes
// show, so they stand outside the reporter's namespace.
class VyxException : public std::exception
{
public:
    explicit VyxException(std::string Msg);
    ~VyxException() override;

    // The message, UTF-8.
    const std::string &Message() const noexcept { return FMessage; }
    const char *what() const noexcept override;

private:
    std::string FMessage;
};

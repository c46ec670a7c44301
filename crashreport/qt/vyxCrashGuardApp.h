#pragma once
// The program's application object under the crash reporter: an exception that escapes an
// event handler is reported (the object that received the event is the sender) instead of
// ending the program; the main thread's loop is where the reporter's messages to it run and
// where the main thread holds still while the reporter pauses the program; and while the main
// thread waits for its own report, it keeps its windows alive in a loop of its own.

#include <QApplication>

namespace vyx {

class TCrashGuardApp : public QApplication
{
    Q_OBJECT
public:
    TCrashGuardApp(int &Argc, char **Argv);
    ~TCrashGuardApp() override;

    bool notify(QObject *Receiver, QEvent *Event) override;
};

} // namespace vyx

// The browser window's commands: their menus and keys, folder history, copy and move, marking,
// folders, mbox export and import, and the dialogs they call.
#include "browser/BrowserCommands.h"

#include <gtest/gtest.h>

namespace {

TEST(BrowserCommandsTest, ExportNameKeepsMboxExtensionsAndReplacesOthers)
{
    const struct {
        const char *Chosen, *Written;
    } cases[] = {
        {"/home/u/mail.mbox", "/home/u/mail.mbox"},
        {"/home/u/mail.mbx", "/home/u/mail.mbx"},
        {"/home/u/MAIL.MBOX", "/home/u/MAIL.MBOX"},
        {"/home/u/Mail.Mbx", "/home/u/Mail.Mbx"},
        {"/home/u/mail.txt", "/home/u/mail.mbox"},
        {"/home/u/mail", "/home/u/mail.mbox"},
        {"/home/u.d/mail", "/home/u.d/mail.mbox"},
        {"/home/u/mail.box.txt", "/home/u/mail.box.mbox"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(MboxExportFileName(QString::fromUtf8(c.Chosen)), QString::fromUtf8(c.Written)) << c.Chosen;
}

} // namespace

// The contact page and the screenshot page with their callbacks, as the assistants run them.
#include "crashreport/qt/vyxFormHandlers.h"

#include "crashreport/qt/vyxNVCapture.h"
#include "crashreport/support/vyxTools.h"
#include "platform/Registry.h"
#include "support/EventWaits.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace vyx;

namespace {

// SetUp deletes the contact form's key from the current user's registry file, so values one test
// remembers never reach the next. Each test also gets a fresh context, which the pages write into.
class FormHandlersTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        PublishFormHandlers();
        Context = std::make_shared<TFormHandlerContext>();
        TRegistryFile::CurrentUser().DeleteKey(QString::fromLatin1(kContactFormKey));
    }
    void TearDown() override { RegisterFormActions({}, {}); }

    // Builds an assistant with one form, named by Form. All its pages share the fixture's Context.
    std::unique_ptr<TNVAssistant> Assistant(const std::string &Form)
    {
        return NewAssistant(MainModule(), "Send Assistant", {Form}, Context);
    }

    static QString RegistryText()
    {
        QFile file(TRegistryFile::CurrentUser().FileName());
        // If the file cannot be opened, the result is empty, so a contains() check fails instead
        // of reading stale text.
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    std::shared_ptr<TFormHandlerContext> Context;
};

INVBitmapRef Solid(int Width, int Height, QRgb Colour)
{
    QImage image(Width, Height, QImage::Format_RGB32);
    image.fill(Colour);
    return BitmapFromImage(image);
}

QRgb PixelOf(const INVBitmap &Bitmap, int X, int Y)
{
    // Forcing the alpha byte to 0xFF lets the result equal qRgb values, which are always opaque.
    return ImageFromBitmap(Bitmap).pixel(X, Y) | 0xFF000000u;
}

} // namespace

TEST_F(FormHandlersTest, ContinueIsEnabledOnlyForAPlausibleAddress)
{
    auto assistant = Assistant("ContactForm");
    TNVForm *page = assistant->Page(0);
    ASSERT_TRUE(page->Open());
    TNVEdit *email = page->FindEdit("EmailEdit");
    EXPECT_FALSE(page->ContinueBtn()->isEnabled()) << "nothing given yet";
    for (const char *good : {"a@b.c", "a+x_y-z@b.c"}) {
        email->SetText(good);
        EXPECT_TRUE(page->ContinueBtn()->isEnabled()) << good;
    }
    // Each of these must keep continue disabled, including one with a leading space and one with
    // two @ signs.
    for (const char *bad : {"a.b@c", "a b@c.d", "@b.c", "a@.b.c", ".a@b.c", "a@b.c.", "a@b@c.d", " a@b.c"}) {
        email->SetText(bad);
        EXPECT_FALSE(page->ContinueBtn()->isEnabled()) << '"' << bad << '"';
    }
    // Typed rather than set.
    email->SetText("");
    // Typing key by key, rather than setting text, must also re-check the address.
    QTest::keyClicks(email, QStringLiteral("ann@example.org"));
    EXPECT_TRUE(page->ContinueBtn()->isEnabled());
    page->CancelBtn()->click();
    EXPECT_TRUE(Context->MailFrom.empty()) << "a cancelled page gives no sender";
}

TEST_F(FormHandlersTest, RememberedValuesComeBackAndAreForgottenWhenUnticked)
{
    {
        // First round: name, address and "remember me" are given. The sender becomes "Name
        // <address>", and the address is stored in the registry.
        auto assistant = Assistant("ContactForm");
        TNVForm *page = assistant->Page(0);
        ASSERT_TRUE(page->Open());
        EXPECT_EQ(page->FindEdit("NameEdit")->Text(), "") << "nothing remembered yet";
        EXPECT_FALSE(page->FindCheckBox("MemCheck")->Checked());
        page->FindEdit("NameEdit")->SetText("Ann");
        page->FindEdit("EmailEdit")->SetText("a@b.c");
        page->FindCheckBox("MemCheck")->click();
        page->ContinueBtn()->click();
        EXPECT_EQ(Context->MailFrom, "Ann <a@b.c>");
    }
    EXPECT_TRUE(RegistryText().contains(QStringLiteral("\"RememberEmail\"=\"a@b.c\""))) << RegistryText().toStdString();
    {
        // Second round: the remembered values come back. An empty name gives "<address>", and
        // unticking "remember me" removes both stored entries.
        auto assistant = Assistant("ContactForm");
        TNVForm *page = assistant->Page(0);
        ASSERT_TRUE(page->Open());
        EXPECT_EQ(page->FindEdit("NameEdit")->Text(), "Ann");
        EXPECT_EQ(page->FindEdit("EmailEdit")->Text(), "a@b.c");
        EXPECT_TRUE(page->FindCheckBox("MemCheck")->Checked());
        EXPECT_TRUE(page->ContinueBtn()->isEnabled());
        // The address alone, and "remember me" unticked.
        page->FindEdit("NameEdit")->SetText("");
        page->FindCheckBox("MemCheck")->click();
        page->ContinueBtn()->click();
        EXPECT_EQ(Context->MailFrom, "<a@b.c>");
    }
    const QString text = RegistryText();
    EXPECT_FALSE(text.contains(QStringLiteral("RememberName"), Qt::CaseInsensitive)) << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("RememberEmail"), Qt::CaseInsensitive)) << text.toStdString();
}

TEST_F(FormHandlersTest, AnEditedScreenshotReplacesTheOneShownAndSent)
{
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString edited = temp.filePath(QStringLiteral("edited.bmp"));
    ASSERT_TRUE(Solid(3, 2, qRgb(0, 0, 255))->SaveBmp(QFile::encodeName(edited).toStdString()));
    // The "editor" saves another picture over the file it is given, a moment later.
    const QString editor = temp.filePath(QStringLiteral("editor.sh"));
    QFile script(editor);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write(QStringLiteral("sleep 0.1\ncat \"%1\" > \"$1\"\n").arg(edited).toUtf8());
    script.close();
    // %f in the command is replaced by the path of the file to edit.
    Context->EditorCommand = QStringLiteral("/bin/sh \"%1\" %f").arg(editor);
    Context->TempFolder = temp.path();
    Context->Screenshot = Solid(8, 6, qRgb(255, 0, 0));
    Context->AttachScreenshot = true;
    std::vector<INVBitmapRef> sent;
    Context->ScreenshotChanged = [&](const INVBitmapRef &Bitmap) { sent.push_back(Bitmap); };

    auto assistant = Assistant("ScrShotForm");
    TNVForm *page = assistant->Page(0);
    ASSERT_TRUE(page->Open());
    TNVImage *image = page->FindImage("ScrShotImg");
    ASSERT_TRUE(image->Bitmap());
    EXPECT_EQ(image->Bitmap()->Width(), 8);
    EXPECT_TRUE(page->FindCheckBox("AttachCheck")->Checked());

    // Space on the image writes screenShot.bmp into TempFolder and starts the editor. The result
    // arrives only later, through the page's timer.
    QTest::keyClick(image, Qt::Key_Space);
    EXPECT_TRUE(QFile::exists(temp.filePath(QStringLiteral("screenShot.bmp"))));
    // The page's timer looks at the file four times a second.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sent.empty(); }, testenv::kWaitMs));
    // The timer reports the change exactly once. The context, the image and the callback all end
    // up holding the same new bitmap.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->Width(), 3);
    EXPECT_EQ(PixelOf(*sent[0], 0, 0), qRgb(0, 0, 255));
    EXPECT_EQ(Context->Screenshot, sent[0]);
    EXPECT_EQ(image->Bitmap(), sent[0]);

    // Unticking attach and continuing clears AttachScreenshot, and no editing is still in
    // progress.
    page->FindCheckBox("AttachCheck")->click();
    page->ContinueBtn()->click();
    EXPECT_FALSE(Context->AttachScreenshot);
    EXPECT_FALSE(Context->Editing);
}

TEST_F(FormHandlersTest, WithoutATemporaryFolderThePictureIsNotEdited)
{
    // TempFolder is left unset, so clicking the image starts no editor: Editing stays false and
    // EditorPid stays 0.
    Context->Screenshot = Solid(4, 4, qRgb(0, 255, 0));
    Context->EditorCommand = QStringLiteral("/bin/false %f");
    auto assistant = Assistant("ScrShotForm");
    TNVForm *page = assistant->Page(0);
    ASSERT_TRUE(page->Open());
    page->FindImage("ScrShotImg")->click();
    EXPECT_FALSE(Context->Editing);
    EXPECT_EQ(Context->EditorPid, 0);
    page->CancelBtn()->click();
}

namespace {

// Sets an environment variable for one scope.
class TEnvVar
{
public:
    // Records both the old value and whether the variable was set, so the destructor can tell
    // "unset" from "set to empty". Only the pointer Name is stored, so it must outlive the object;
    // string literals do.
    TEnvVar(const char *Name, const QByteArray &Value) : FName(Name), FOld(qgetenv(Name)), FHad(qEnvironmentVariableIsSet(Name))
    {
        qputenv(Name, Value);
    }
    ~TEnvVar()
    {
        if (FHad)
            qputenv(FName, FOld);
        else
            qunsetenv(FName);
    }

private:
    const char *FName;
    QByteArray FOld;
    bool FHad;
};

void WriteFile(const QString &Path, const QByteArray &Text, bool Executable = false)
{
    QFile file(Path);
    // An ASSERT failure here returns only from this helper, not from the calling test.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(Text);
    file.close();
    if (Executable)
        file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
}

} // namespace

TEST(PictureEditorTest, TheDesktopsBmpApplicationWithTheFileForItsFieldCodes)
{
    QTemporaryDir temp;
    ASSERT_TRUE(QDir(temp.path()).mkpath(QStringLiteral("bin")));
    ASSERT_TRUE(QDir(temp.path()).mkpath(QStringLiteral("data/applications")));
    // A fake xdg-mime on PATH answers the default query for image/bmp with painter.desktop.
    // XDG_DATA_DIRS points at a missing folder, so only the entry under XDG_DATA_HOME can be
    // found.
    WriteFile(temp.filePath(QStringLiteral("bin/xdg-mime")),
              "#!/bin/sh\n[ \"$*\" = \"query default image/bmp\" ] && echo painter.desktop\n", true);
    WriteFile(temp.filePath(QStringLiteral("data/applications/painter.desktop")),
              "[Desktop Entry]\nName=Painter\nExec=painter --edit %U %i\n[Desktop Action New]\nExec=painter --new\n");
    const TEnvVar path("PATH", QFile::encodeName(temp.filePath(QStringLiteral("bin"))) + ":/usr/bin:/bin");
    const TEnvVar data("XDG_DATA_HOME", QFile::encodeName(temp.filePath(QStringLiteral("data"))));
    const TEnvVar dirs("XDG_DATA_DIRS", QFile::encodeName(temp.filePath(QStringLiteral("none"))));
    // The main group's Exec line is used, and the action group's Exec is ignored. %U becomes %f,
    // and %i is dropped.
    EXPECT_EQ(DefaultPictureEditor(), QStringLiteral("painter --edit %f"));
    // No entry of that name: the desktop's opener.
    QFile::remove(temp.filePath(QStringLiteral("data/applications/painter.desktop")));
    EXPECT_EQ(DefaultPictureEditor(), QStringLiteral("xdg-open %f"));
}

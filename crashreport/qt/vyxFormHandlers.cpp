/*
 * Runs the contact page and the screenshot page callbacks and finds a desktop picture editor.
 * HandleContactForm restores the remembered name and address on show, marks the address edit valid
 * or invalid as it changes, and on Continue stores or deletes the remembered values and fills
 * MailFrom. HandleScreenshotForm shows the context's bitmap, and a click on the picture writes a
 * BMP copy and starts a detached editor on it. Every later item event, timer ticks included,
 * compares the file's stat stamp with the stored one to take up an edited picture. The context
 * keeps the editor's pid, the Editing flag and the stamp between calls, and close clears them
 * after one last look.
 */
#include "vyxFormHandlers.h"

#include "crashreport/qt/vyxNVCapture.h"
#include "crashreport/ui/vyxContactForm.h"
#include "platform/Registry.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <csignal>
#include <sys/stat.h>

namespace vyx {

namespace {

const QString kRememberName = QStringLiteral("RememberName");
const QString kRememberEmail = QStringLiteral("RememberEmail");
const QString kScreenshotFile = QStringLiteral("screenShot.bmp");

QString Q(const std::string &Text)
{
    return QString::fromStdString(Text);
}

QString ContactKey()
{
    return QString::fromLatin1(kContactFormKey);
}

// ----- Contact page

void FillRemembered(TNVForm &Form)
{
    std::optional<QString> name, email;
    try {
        // Both reads share one try, so a throw on the address read also discards a name already
        // read.
        TRegistryFile &registry = TRegistryFile::CurrentUser();
        name = registry.ReadString(ContactKey(), kRememberName);
        email = registry.ReadString(ContactKey(), kRememberEmail);
    } catch (const EVoxtrailError &) {
        return;  // unreadable settings: the edits stay empty
    }
    // The edits are filled and the box ticked only when at least one value exists; the missing one
    // of the two becomes empty text.
    if (!name && !email)
        return;
    if (TNVEdit *edit = Form.FindEdit("NameEdit"))
        edit->SetText(name.value_or(QString()).toStdString());
    if (TNVEdit *edit = Form.FindEdit("EmailEdit"))
        edit->SetText(email.value_or(QString()).toStdString());
    if (TNVCheckBox *check = Form.FindCheckBox("MemCheck"))
        check->SetChecked(true);
}

void StoreRemembered(bool Remember, const std::string &Name, const std::string &Email)
{
    try {
        TRegistryFile &registry = TRegistryFile::CurrentUser();
        // BeginUpdate and EndUpdate bracket both writes. The inner catch ends the update before
        // rethrowing, so a failed write still closes it, and the outer catch then swallows only
        // EVoxtrailError.
        registry.BeginUpdate();
        try {
            if (Remember) {
                registry.WriteString(ContactKey(), kRememberName, Q(Name));
                registry.WriteString(ContactKey(), kRememberEmail, Q(Email));
            } else {
                registry.DeleteValue(ContactKey(), kRememberName);
                registry.DeleteValue(ContactKey(), kRememberEmail);
            }
        } catch (...) {
            registry.EndUpdate();
            throw;
        }
        registry.EndUpdate();
    } catch (const EVoxtrailError &) {
        // Remembering is a convenience: a store that cannot be written changes nothing else.
    }
}

// ----- Screenshot page

TFormHandlerContext::TFileStamp StampOf(const QString &Path)
{
    // A default stamp (Exists false, all zeros) stands for a file that stat cannot reach.
    TFormHandlerContext::TFileStamp stamp;
    struct stat st{};
    if (::stat(QFile::encodeName(Path).constData(), &st) != 0)
        return stamp;
    stamp.Exists = true;
    // The modification time to the nanosecond together with the size identifies one version of the
    // file.
    stamp.Seconds = st.st_mtim.tv_sec;
    stamp.Nanoseconds = st.st_mtim.tv_nsec;
    stamp.Size = st.st_size;
    return stamp;
}

QString ScreenshotPath(const TFormHandlerContext &Context)
{
    return QDir(Context.TempFolder).filePath(kScreenshotFile);
}

bool EditorRunning(const TFormHandlerContext &Context)
{
    // Signal 0 sends nothing and only tests that the process exists; the pid > 0 test keeps 0 and
    // negatives out, which kill would take as process groups.
    return Context.EditorPid > 0 && ::kill(Context.EditorPid, 0) == 0;
}

void TakeEditedFile(TNVForm &Form, TFormHandlerContext &Context)
{
    if (!Context.Editing)
        return;
    const QString path = ScreenshotPath(Context);
    const TFormHandlerContext::TFileStamp stamp = StampOf(path);
    // The defaulted == compares every field, so a save that changes only the size or only the
    // nanoseconds still counts as new.
    if (!stamp.Exists || stamp == Context.Stamp)
        return;
    INVBitmapRef edited = LoadBitmapFile(path);
    if (!edited)
        return;  // half written, or not a picture: the next event looks again
    // The stamp is taken only after a successful load, so a file caught mid-write is read again
    // later.
    Context.Stamp = stamp;
    Context.Screenshot = edited;
    if (TNVImage *image = Form.FindImage("ScrShotImg")) {
        image->SetBitmap(edited);
        Form.Relayout();
    }
    if (Context.ScreenshotChanged)
        Context.ScreenshotChanged(edited);
}

void EditScreenshot(TFormHandlerContext &Context)
{
    if (!Context.Screenshot || Context.TempFolder.isEmpty() || !QDir(Context.TempFolder).exists())
        return;
    // A second click while the editor still runs starts nothing, so one editor works on the file
    // at a time.
    if (EditorRunning(Context))
        return;
    const QString path = ScreenshotPath(Context);
    if (!Context.Screenshot->SaveBmp(QFile::encodeName(path).toStdString()))
        return;
    // The stamp of the file just written is recorded so TakeEditedFile ignores it until the editor
    // saves.
    Context.Stamp = StampOf(path);
    Context.Editing = true;
    const QString command = Context.EditorCommand.isEmpty() ? DefaultPictureEditor() : Context.EditorCommand;
    QStringList args = QProcess::splitCommand(command);
    if (args.isEmpty())
        return;
    bool named = false;
    // Each "%f" in any argument becomes the path. For example, "editor --open %f" gives the
    // program "editor" and the args ["--open", path]; a command without "%f" gets the path
    // appended.
    for (QString &arg : args)
        if (arg.contains(QLatin1String("%f"))) {
            arg.replace(QLatin1String("%f"), path);
            named = true;
        }
    if (!named)
        args << path;
    const QString program = args.takeFirst();
    qint64 pid = 0;
    // The editor is detached and outlives the page; its pid is kept for EditorRunning.
    if (QProcess::startDetached(program, args, Context.TempFolder, &pid))
        Context.EditorPid = pid_t(pid);
}

// The Exec line of a desktop entry, its field codes for a file as "%f", the others dropped.
QString ExecOfDesktopEntry(const QString &Entry)
{
    // The entry is a desktop file name, as xdg-mime prints it, looked up in the applications
    // directories.
    const QString file = QStandardPaths::locate(QStandardPaths::ApplicationsLocation, Entry);
    if (file.isEmpty())
        return {};
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    bool inEntry = false;
    while (!in.atEnd()) {
        const QString line = QString::fromUtf8(in.readLine()).trimmed();
        // A group header switches inEntry, so only the first Exec= line inside [Desktop Entry] is
        // used.
        if (line.startsWith(QLatin1Char('[')))
            inEntry = line == QLatin1String("[Desktop Entry]");
        else if (inEntry && line.startsWith(QLatin1String("Exec="))) {
            QString exec = line.mid(5);
            // For example, "viewer %U --edit %i" becomes "viewer %f --edit" after the removals and
            // trimming.
            for (const char *code : {"%F", "%u", "%U"})
                exec.replace(QLatin1String(code), QLatin1String("%f"));
            for (const char *code : {"%i", "%c", "%k", "%d", "%D", "%n", "%N", "%v", "%m"})
                exec.remove(QLatin1String(code));
            return exec.trimmed();
        }
    }
    return {};
}

} // namespace

void HandleContactForm(TNVForm &Form, int Action, TNVItem *Item, INVContext *Context)
{
    // A null context only skips MailFrom; the remembered values are still handled.
    auto *context = dynamic_cast<TFormHandlerContext *>(Context);
    TNVEdit *nameEdit = Form.FindEdit("NameEdit");
    TNVEdit *emailEdit = Form.FindEdit("EmailEdit");
    switch (Action) {
    case nvaShow:
        FillRemembered(Form);
        break;
    case nvaClose: {
        // Skip and Cancel leave the remembered values and MailFrom as they were.
        if (Form.ModalResult() != nvrContinue)
            break;
        const std::string name = nameEdit ? nameEdit->Text() : std::string();
        const std::string email = emailEdit ? emailEdit->Text() : std::string();
        const TNVCheckBox *remember = Form.FindCheckBox("MemCheck");
        StoreRemembered(remember && remember->Checked(), name, email);
        if (context)
            context->MailFrom = MailFromText(name, email);
        break;
    }
    case nvaItem:
        // The validity feeds TNVForm::CheckValid, which locks Continue while any non-button item
        // is invalid.
        if (Item && Item == emailEdit)
            emailEdit->SetValid(IsPlausibleMailAddress(emailEdit->Text()));
        break;
    default:
        break;
    }
}

void HandleScreenshotForm(TNVForm &Form, int Action, TNVItem *Item, INVContext *Context)
{
    auto *context = dynamic_cast<TFormHandlerContext *>(Context);
    if (!context)
        return;
    TNVImage *image = Form.FindImage("ScrShotImg");
    TNVCheckBox *attach = Form.FindCheckBox("AttachCheck");
    switch (Action) {
    case nvaShow:
        if (image && context->Screenshot)
            image->SetBitmap(context->Screenshot);
        if (attach)
            attach->SetChecked(context->AttachScreenshot);
        break;
    case nvaClose:
        // One last look on close takes up a save made just before closing; the editing state is
        // then cleared for a later run.
        TakeEditedFile(Form, *context);
        context->EditorPid = 0;
        context->Editing = false;
        context->Stamp = {};
        if (attach)
            context->AttachScreenshot = attach->Checked();
        break;
    case nvaItem:
        // Every item event, including timer ticks with a null Item, checks the file; only a click
        // on the picture starts the editor.
        TakeEditedFile(Form, *context);
        if (Item && Item == image)
            EditScreenshot(*context);
        break;
    default:
        break;
    }
}

void PublishFormHandlers()
{
    RegisterFormActions(HandleContactForm, HandleScreenshotForm);
}

QString DefaultPictureEditor()
{
    QProcess query;
    // The query prints the desktop entry name of the default application for BMP files.
    query.start(QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"), QStringLiteral("image/bmp")});
    QString exec;
    // It waits up to 5000 ms; a timeout, a crash or a non-zero exit falls back to xdg-open.
    if (query.waitForFinished(5000) && query.exitStatus() == QProcess::NormalExit && query.exitCode() == 0) {
        const QString entry = QString::fromUtf8(query.readAllStandardOutput()).trimmed();
        if (!entry.isEmpty())
            exec = ExecOfDesktopEntry(entry);
    }
    return exec.isEmpty() ? QStringLiteral("xdg-open %f") : exec;
}

} // namespace vyx

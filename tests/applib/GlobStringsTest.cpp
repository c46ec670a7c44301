#include "applib/GlobStrings.h"
#include "applib/GlobStringsWidgets.h"
#include "platform/Registry.h"

#include <QAction>
#include <QFile>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

QString writeIni(const QTemporaryDir &dir, const QString &name, const QString &text)
{
    const QString path = dir.path() + QLatin1Char('/') + name;
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return QString();
    f.write(QByteArray("\xEF\xBB\xBF") + text.toUtf8());
    return path;
}

const QString kSample = QStringLiteral(
    "[Common]\nOk=OK\nCancel=Cancel\nNone=(none)\n"
    "[Error]\n1=Cannot open %s./nTry again.\n2=Line one/NLine two\n3=%d of %d\n"
    "[Dict]\n1=numbered entries are not replacements\nRe:=Reply:\nfwd=Forward\nreply:=ANSWER:\n"
    "[Menu]\nmFile=&File\nmOpen=&Open\nAOpen=Open from action\n"
    "[Program]\nName=Test Title\n");

} // namespace

TEST(GlobStrings, LookupsFormatsAndCachedSections)
{
    QTemporaryDir dir;
    TGlobStrings t;
    t.LoadFile(writeIni(dir, QStringLiteral("a.ini"), kSample));
    EXPECT_EQ(t.CachedSection(lsCommon), 0);
    EXPECT_EQ(t.CachedSection(lsError), 1);
    EXPECT_EQ(t.CachedSection(lsHint), -1);
    EXPECT_EQ(t.GetOkString(), QStringLiteral("OK"));
    EXPECT_EQ(t.GetCancelString(), QStringLiteral("Cancel"));
    EXPECT_EQ(t.GetNoneString(), QStringLiteral("(none)"));
    EXPECT_EQ(t.GetCommonString(QStringLiteral("CANCEL")), QStringLiteral("Cancel"));
    EXPECT_EQ(t.GetHintString(QStringLiteral("Anything")), QString());
    EXPECT_EQ(t.GetSectionString(3, QStringLiteral("Error")), QStringLiteral("%d of %d"));
    EXPECT_EQ(t.GetSectionString(-1, QStringLiteral("Error")), QString());
    EXPECT_THROW(t.GetSectionString(9, QStringLiteral("Error")), EListError);
    EXPECT_THROW(t.GetSectionStringByIndex(1, 0), EListError);

    // "/n" and "/N" become CR LF.
    EXPECT_EQ(t.FormatSectionString(1, t.CachedSection(lsError), {QStringLiteral("x.ini")}),
              QStringLiteral("Cannot open x.ini.\r\nTry again."));
    EXPECT_EQ(t.FormatSectionString(2, t.CachedSection(lsError), {}), QStringLiteral("Line one\r\nLine two"));
    t.PushSectionByName(QStringLiteral("Error"));
    EXPECT_EQ(t.FormatCurrentSectionString(3, {2, 5}), QStringLiteral("2 of 5"));
    t.PopSection();
}

TEST(GlobStrings, ApplyDictionary)
{
    QTemporaryDir dir;
    TGlobStrings t;
    EXPECT_EQ(t.ApplyDictionary(QStringLiteral("Re: hi")), QStringLiteral("Re: hi"));  // no table at all
    t.LoadFile(writeIni(dir, QStringLiteral("a.ini"), kSample));
    // Named entries in sorted order (fwd, Re:, reply:), each on the result of the one before,
    // every occurrence, without regard to case.
    EXPECT_EQ(t.ApplyDictionary(QStringLiteral("RE: FWD: re: text")), QStringLiteral("ANSWER: Forward: ANSWER: text"));
    EXPECT_EQ(t.ApplyDictionary(QString()), QString());
    t.LoadFile(writeIni(dir, QStringLiteral("b.ini"), QStringLiteral("[Common]\nOk=OK\n")));
    EXPECT_EQ(t.ApplyDictionary(QStringLiteral("Re: hi")), QStringLiteral("Re: hi"));  // no "Dict"
}

// Each character of the replaced text knows where it came from: a replacement's characters all
// stand for the start of what they replaced, so a word position of the spoken text finds the
// word in the text shown, also after a replacement of a replacement.
TEST(GlobStrings, ApplyDictionaryMapsPositionsBack)
{
    QTemporaryDir dir;
    TGlobStrings t;
    std::vector<qsizetype> map;
    EXPECT_EQ(t.ApplyDictionary(QStringLiteral("ab"), map), QStringLiteral("ab"));  // no table
    EXPECT_EQ(map, (std::vector<qsizetype>{0, 1, 2}));
    t.LoadFile(writeIni(dir, QStringLiteral("a.ini"), kSample));
    const QString source = QStringLiteral("re: fwd x");
    const QString spoken = t.ApplyDictionary(source, map);
    EXPECT_EQ(spoken, t.ApplyDictionary(source));
    EXPECT_EQ(spoken, QStringLiteral("ANSWER: Forward x"));
    ASSERT_EQ(map.size(), size_t(spoken.size()) + 1);
    EXPECT_EQ(map[0], 0);                                    // "ANSWER:" from "re:"
    EXPECT_EQ(map[6], 0);
    EXPECT_EQ(map[size_t(spoken.indexOf(u'F'))], 4);         // "Forward" from "fwd"
    EXPECT_EQ(map[size_t(spoken.indexOf(u'x'))], 8);         // untouched text keeps its place
    EXPECT_EQ(map.back(), source.size());
    EXPECT_EQ(t.ApplyDictionary(QString(), map), QString());
    EXPECT_EQ(map, std::vector<qsizetype>{0});
}

TEST(GlobStrings, DictionaryGrowthIsBounded)
{
    // Each entry multiplies the text by ten: unbounded, "a" would end as 10^7 letters. Applying
    // stops before the entry that would pass 16 times the input plus 64 KB, keeping the text
    // reached.
    QTemporaryDir dir;
    QString dict = QStringLiteral("[Dict]\n");
    for (char c = 'a'; c < 'h'; ++c)
        dict += QLatin1Char(c) + QStringLiteral("=") + QString(10, QLatin1Char(c + 1)) + QLatin1Char('\n');
    TGlobStrings t;
    t.LoadFile(writeIni(dir, QStringLiteral("dict.ini"), dict));
    EXPECT_EQ(t.ApplyDictionary(QStringLiteral("a")), QString(10000, QLatin1Char('e')));
    // Within the bound everything applies, in order.
    EXPECT_EQ(t.ApplyDictionary(QStringLiteral("e")), QString(1000, QLatin1Char('h')));
}

TEST(GlobStrings, AFailedLoadLeavesTheTableInForce)
{
    QTemporaryDir dir;
    TGlobStrings t;
    const QString good = writeIni(dir, QStringLiteral("good.ini"), kSample);
    t.LoadFile(good);
    EXPECT_THROW(t.LoadFile(writeIni(dir, QStringLiteral("bad.ini"), QStringLiteral("[Common]\nOk=Bad\nbroken\n"))),
                 EStringListError);
    EXPECT_THROW(t.Reload(dir.path() + QStringLiteral("/missing.ini")), EIniFileError);
    EXPECT_EQ(t.GetOkString(), QStringLiteral("OK"));
    EXPECT_EQ(t.FileName(), good);
}

TEST(GlobStrings, TranslateMenuNamesItemsAndActions)
{
    QTemporaryDir dir;
    TGlobStrings t;
    QMainWindow form;
    QMenu *file = form.menuBar()->addMenu(QStringLiteral("file"));
    file->setObjectName(QStringLiteral("mFile"));
    QAction *open = file->addAction(QStringLiteral("open"));
    open->setObjectName(QStringLiteral("mOpenItem"));
    QAction *open2 = file->addAction(QStringLiteral("open again"));
    open2->setObjectName(QStringLiteral("mOpenSecond"));
    auto *action = new QAction(QStringLiteral("action"), &form);
    action->setObjectName(QStringLiteral("AOpenFolder"));
    // Actions that the form does not own directly are the window's actions as well: those of an
    // action list, of a pane, and one owned elsewhere that was added to the form.
    auto *actionList = new QObject(&form);
    auto *listed = new QAction(QStringLiteral("listed"), actionList);
    listed->setObjectName(QStringLiteral("AOpenListed"));
    auto *pane = new QWidget(&form);
    auto *paneAction = new QAction(QStringLiteral("pane"), pane);
    paneAction->setObjectName(QStringLiteral("AOpenInPane"));
    QObject elsewhere;
    auto *added = new QAction(QStringLiteral("added"), &elsewhere);
    added->setObjectName(QStringLiteral("AOpenAdded"));
    form.addAction(added);
    TGlobMenus::SetMainForm(&form);

    t.LoadFile(writeIni(dir, QStringLiteral("a.ini"), kSample));
    EXPECT_EQ(file->title(), QStringLiteral("file"));
    TGlobMenus::TranslateMenu(t);
    EXPECT_EQ(file->title(), QStringLiteral("&File"));
    EXPECT_EQ(open->text(), QStringLiteral("&Open"));
    EXPECT_EQ(open2->text(), QStringLiteral("open again"));  // only the first matching item
    EXPECT_EQ(action->text(), QStringLiteral("Open from action"));
    for (QAction *a : {listed, paneAction, added})
        EXPECT_EQ(a->text().toStdString(), "Open from action") << a->objectName().toStdString();

    QMenu popup;
    QAction *shared = popup.addAction(QStringLiteral("x"));
    shared->setObjectName(QStringLiteral("pmOpen"));
    TGlobMenus::TranslateSharedMenus(t, {&popup}, {});
    EXPECT_EQ(shared->text(), QStringLiteral("&Open"));
    TGlobMenus::SetMainForm(nullptr);
}

TEST(GlobStrings, TheDefaultLanguageFileIsFoundAndLoads)
{
    const QString local = LocalFolder();
    ASSERT_FALSE(local.isEmpty());
    EXPECT_TRUE(QFile::exists(local + QLatin1Char('/') + kDefaultLanguageFile));
    TGlobStrings t;
    t.LoadFile(local + QLatin1Char('/') + kDefaultLanguageFile);
    EXPECT_EQ(t.ReadString(QStringLiteral("Language"), QStringLiteral("FileNotFound")), QStringLiteral("File not found"));
    EXPECT_EQ(ProgramDataFolder() + QStringLiteral("/local"), local);
}

TEST(GlobStrings, LanguageSwitch)
{
    QTemporaryDir dir;
    TRegistryFile reg(dir.path() + QStringLiteral("/registry.reg"));
    const QString key = QStringLiteral("software\\QuenbySoft\\VoxtrailOE");
    QStringList errors, fileErrors;
    int terminated = 0;
    QString chooseAnswer;
    TLanguageSwitchHooks hooks;
    hooks.ChooseFile = [&](const QString &) { return chooseAnswer; };
    hooks.ShowError = [&](const QString &text) { errors << text; };
    hooks.FileError = [&](const QString &file) { fileErrors << file; };
    hooks.Terminate = [&] { ++terminated; };
    QString option;

    // The default file by its bare name, from the local folder: stored by name alone.
    ASSERT_EQ(SetLanguageFile(QStringLiteral(" english.ini "), option, reg, key, hooks), lsrLoaded);
    EXPECT_EQ(option, LocalFolder() + QStringLiteral("/english.ini"));
    EXPECT_EQ(reg.ReadString(key, QStringLiteral("LanguageFile")), QStringLiteral("english.ini"));
    EXPECT_EQ(GlobStrings().FileName(), option);
    EXPECT_EQ(SetLanguageFile(option, option, reg, key, hooks), lsrUnchanged);

    // A file elsewhere: stored by its full path.
    const QString other = writeIni(dir, QStringLiteral("other.ini"), kSample);
    ASSERT_EQ(SetLanguageFile(other, option, reg, key, hooks), lsrLoaded);
    EXPECT_EQ(option, other);
    EXPECT_EQ(reg.ReadString(key, QStringLiteral("LanguageFile")), other);
    EXPECT_EQ(LangText(QStringLiteral("Common"), QStringLiteral("None")), QStringLiteral("(none)"));
    EXPECT_EQ(ProgramTitle(), QStringLiteral("Test Title"));

    // A broken file: its error is shown, the table, the option and the setting stay.
    const QString broken = writeIni(dir, QStringLiteral("broken.ini"), QStringLiteral("[Common]\nNone=bad\nbroken line\n"));
    EXPECT_EQ(SetLanguageFile(broken, option, reg, key, hooks), lsrFailed);
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors[0], QStringLiteral("Invalid conversion WideString:\r\nbroken line"));
    EXPECT_EQ(option, other);
    EXPECT_EQ(reg.ReadString(key, QStringLiteral("LanguageFile")), other);
    EXPECT_EQ(LangText(QStringLiteral("Common"), QStringLiteral("None")), QStringLiteral("(none)"));
    EXPECT_EQ(terminated, 0);

    // A missing file: the user picks another one.
    chooseAnswer = other + QStringLiteral("x");
    QFile::copy(other, chooseAnswer);
    EXPECT_EQ(SetLanguageFile(dir.path() + QStringLiteral("/gone.ini"), option, reg, key, hooks), lsrLoaded);
    EXPECT_EQ(option, chooseAnswer);
    // ... or a file that does not exist either: an error, then the end of the program.
    chooseAnswer = dir.path() + QStringLiteral("/still-gone.ini");
    EXPECT_EQ(SetLanguageFile(dir.path() + QStringLiteral("/gone.ini"), option, reg, key, hooks), lsrTerminated);
    ASSERT_EQ(errors.size(), 2);
    EXPECT_EQ(errors[1], QStringLiteral("File not found:\r\n") + chooseAnswer);
    EXPECT_EQ(terminated, 1);
    // ... or cancels.
    chooseAnswer.clear();
    EXPECT_EQ(SetLanguageFile(QStringLiteral("nothing-like-it.ini"), option, reg, key, hooks), lsrTerminated);
    EXPECT_EQ(terminated, 2);
    EXPECT_TRUE(fileErrors.isEmpty());
}

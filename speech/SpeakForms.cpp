#include <gmime/gmime.h>  // before Qt (GLib uses the name "signals")

#include "speech/SpeakForms.h"

#include "applib/ActsEdit.h"
#include "applib/GlobStrings.h"
#include "applib/MyBoxes.h"
#include "browser/BrowserCommands.h"
#include "browser/MEditors.h"
#include "mailviews/FolderTreeView.h"
#include "mailviews/MesgListView.h"
#include "platform/Exceptions.h"
#include "speech/JfwApi.h"
#include "speech/MultiSapiEngines.h"
#include "speech/PcmPlayer.h"
#include "speech/SpeechDlgs.h"
#include "speech/SpeechOptions.h"
#include "speech/VoxtrailOptions.h"
#include "store/MesgUtils.h"
#include "store/OEItems.h"
#include "applib/WRichEdit.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopedValueRollback>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>
#include <QTimer>
#include <QToolBar>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

namespace {

const QString kSpeakSection = QStringLiteral("SpeakForm");
const QString kSynthDlg = QStringLiteral("SynthDlg");
constexpr int kWatchdogTick = 1000;                 // ms between the watchdog's checks
constexpr std::int64_t kDefaultWatchdogLimit = 60000;  // ms an engine may stay silent
constexpr int kEmptyMessageMillis = 500;             // the silence of a message with nothing to say

// The process-wide state of read-aloud: one run at a time, and the window that waits for the
// notice that the run's last file is complete (the finished box).
struct TSpeakState {
    bool Reading = false;
    QPointer<TSpeakForm> Owner;
    QPointer<TSpeakForm> FinishWindow;
    TSpeakClock Clock;
    std::int64_t WatchdogLimit = kDefaultWatchdogLimit;
    TSystemLanguage Language;
    TFocusAnnouncer Announcer;
};

TSpeakState &State()
{
    static TSpeakState state;
    return state;
}

std::int64_t Now()
{
    if (State().Clock)
        return State().Clock();
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

QLocale::Language SystemLanguage()
{
    return State().Language ? State().Language() : QLocale::system().language();
}

// Blanks and control characters off both ends.
QString TrimControls(const QString &Text)
{
    qsizetype first = 0;
    qsizetype last = Text.size();
    while (first < last && Text[first].unicode() <= u' ')
        ++first;
    while (last > first && Text[last - 1].unicode() <= u' ')
        --last;
    return Text.mid(first, last - first);
}

// The parts that have a text, one space between them.
QString JoinParts(const QStringList &Parts)
{
    QStringList kept;
    for (const QString &part : Parts)
        if (!part.trimmed().isEmpty())
            kept << part.trimmed();
    return kept.join(u' ');
}

// A label with its values: empty when every value is empty (a label alone says nothing).
QString Labelled(const QString &Section, const char *Key, const QStringList &Values)
{
    const QString values = JoinParts(Values);
    if (values.isEmpty())
        return {};
    return JoinParts({LangText(Section, QString::fromLatin1(Key)), values});
}

// Holds a row of the window's list by its id, wherever it stands now; null when it has gone.
TSyncItemRef LockById(TOeMesgItems &Items, std::uint32_t Id)
{
    Items.BeginRead();
    const int index = Items.IndexOfId(Id);
    TSyncItemRef ref(index >= 0 ? Items.LockItem(index) : nullptr);
    Items.EndRead();
    return ref;
}

// The header fields of a row, copied under its lock.
struct TRowFields {
    QString Subject, FromRealName, FromEmail, ToRealName, ToEmail;
    QDateTime DateSent;
};

TRowFields ReadFields(TMesgItem &Row)
{
    Row.BeginRead();
    TRowFields f{Row.Subject, Row.FromRealName, Row.FromEmail, Row.ToRealName, Row.ToEmail,
                 Row.DateSent ? Row.DateSentTime() : QDateTime()};
    Row.EndRead();
    return f;
}

// Why the run stopped, as a sentence, and how many messages were read completely.
QString ReadErrorText(const QString &Reason, int Done)
{
    QString reason = Reason.trimmed();
    if (!reason.isEmpty() && !QStringLiteral(".!?").contains(reason.back()))
        reason += u'.';
    const QString count = Done == 1 ? LangText(kSpeakSection, QStringLiteral("ReadCountOne"))
                                    : LangFormat(kSpeakSection, QStringLiteral("ReadCountMany"), {Done});
    return LangFormat(kSpeakSection, QStringLiteral("ReadError"), {reason, count});
}

} // namespace

// ----- process-wide

void RegisterSpeakForm()
{
    RegisterBrowserClass(QStringLiteral("TSpeakForm"), [] { return static_cast<TTriForm *>(new TSpeakForm); });
}

TSpeakClock SetSpeakFormClock(TSpeakClock Clock)
{
    TSpeakClock old = State().Clock;
    State().Clock = std::move(Clock);
    return old;
}

std::int64_t SetSpeakWatchdogLimit(std::int64_t LimitMs)
{
    const std::int64_t old = State().WatchdogLimit;
    State().WatchdogLimit = LimitMs;
    return old;
}

TSystemLanguage SetSystemLanguageHook(TSystemLanguage Hook)
{
    TSystemLanguage old = State().Language;
    State().Language = std::move(Hook);
    return old;
}

bool SpeakReading()
{
    return State().Reading;
}

TSpeakForm *TSpeakForm::ReadingForm()
{
    return State().Reading ? State().Owner.data() : nullptr;
}

// ----- the window

TSpeakForm::TSpeakForm(QWidget *Parent) : TTriForm(Parent)
{
    setObjectName(QStringLiteral("SpeakForm"));
    FWatchdog = new QTimer(this);
    FWatchdog->setInterval(kWatchdogTick);
    connect(FWatchdog, &QTimer::timeout, this, &TSpeakForm::WatchdogTick);
    BuildSpeakCommands();
}

TSpeakForm::~TSpeakForm()
{
    // The base destructors move the focus, which runs the actions' update pass: by then this is
    // no read-aloud window any more, so its commands must not be asked.
    for (QAction *a : FActions)
        if (a)
            a->disconnect();
    if (State().Owner == this && State().Reading)
        StopRun(ekFailed);
    if (TSpeechOptions *engines = Engines(); engines && engines->DoneTarget() == this)
        engines->SetDoneTarget(nullptr);
}

TSpeechOptions *TSpeakForm::Engines() const
{
    return SpeechOptions();
}

void TSpeakForm::BuildSpeakCommands()
{
    auto row = [this](const char *Name, QKeySequence Key, bool (TSpeakForm::*Enabled)() const,
                      void (TSpeakForm::*Execute)()) {
        return TCommandRow{QString::fromLatin1(Name), Key, [this, Enabled] { return (this->*Enabled)(); },
                           [this, Execute] { (this->*Execute)(); }, {}};
    };
    std::vector<TCommandRow> menu{
        row("ASpeechEngines", {}, &TSpeakForm::CanChangeSettings, &TSpeakForm::ASpeechEnginesExecute),
        row("AFieldsToSpeech", {}, &TSpeakForm::CanChangeSettings, &TSpeakForm::AFieldsToSpeechExecute),
        row("ADestSpeech", {}, &TSpeakForm::CanChangeSettings, &TSpeakForm::ADestSpeechExecute),
        row("AStartSpeak", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S), &TSpeakForm::CanStart,
            &TSpeakForm::AStartSpeakExecute),
        row("AStopSpeak", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O), &TSpeakForm::CanStop,
            &TSpeakForm::AStopSpeakExecute),
        row("APauseSpeak", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_P), &TSpeakForm::CanPause,
            &TSpeakForm::APauseSpeakExecute),
        row("AResumeSpeak", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R), &TSpeakForm::CanResume,
            &TSpeakForm::AResumeSpeakExecute),
        row("mJawsIntegration", {}, &TSpeakForm::CanChangeSettings, &TSpeakForm::mJawsIntegrationClick),
    };
    // The reset is for an engine of Russian systems only.
    if (SystemLanguage() == QLocale::Russian)
        menu.push_back(row("mDigaloReset", {}, &TSpeakForm::CanStop, &TSpeakForm::mDigaloResetClick));
    std::vector<TCommandRow> keys{
        row("AJawsFrom", QKeySequence(Qt::ALT | Qt::Key_1), &TSpeakForm::CanSayFields, &TSpeakForm::AJawsFromExecute),
        row("AJawsDate", QKeySequence(Qt::ALT | Qt::Key_2), &TSpeakForm::CanSayFields, &TSpeakForm::AJawsDateExecute),
        row("AJawsTo", QKeySequence(Qt::ALT | Qt::Key_3), &TSpeakForm::CanSayFields, &TSpeakForm::AJawsToExecute),
        row("AJawsSubject", QKeySequence(Qt::ALT | Qt::Key_6), &TSpeakForm::CanSayFields,
            &TSpeakForm::AJawsSubjectExecute),
    };
    FActions = BuildCommandTables(this, {{QStringLiteral("SpeakMenu"), menu}, {QString(), keys}});
    if (QAction *start = SpeakAction(QStringLiteral("AStartSpeak")))
        TextToolbar()->addAction(start);
}

QAction *TSpeakForm::SpeakAction(const QString &Name) const
{
    for (QAction *a : FActions)
        if (a && a->objectName() == Name)
            return a;
    return nullptr;
}

// ----- enabled tests

bool TSpeakForm::CanChangeSettings() const
{
    const TSpeechOptions *engines = Engines();
    return engines && !SpeakReading() && !engines->Talking();
}

bool TSpeakForm::CanStart() const
{
    // Until the last run's files are complete its finished notice is awaited; a new run would
    // take its output objects away.
    return CanChangeSettings() && !State().FinishWindow;
}

bool TSpeakForm::CanStop() const
{
    const TSpeechOptions *engines = Engines();
    return engines && (SpeakReading() || engines->EngineKind() != TMultiSapiEngines::ekNone);
}

bool TSpeakForm::CanPause() const
{
    const TSpeechOptions *engines = Engines();
    return engines && SpeakReading() && engines->Talking() && !engines->Paused();
}

bool TSpeakForm::CanResume() const
{
    const TSpeechOptions *engines = Engines();
    return engines && SpeakReading() && engines->Talking() && engines->Paused();
}

bool TSpeakForm::CanSayFields() const
{
    const TSpeechOptions *engines = Engines();
    return engines && engines->JawsIntegration() && LoadJfwApi();
}

// ----- settings

void TSpeakForm::ASpeechEnginesExecute()
{
    if (TSpeechOptions *engines = Engines())
        ShowSynthDlg(this, *engines);
}

void TSpeakForm::AFieldsToSpeechExecute()
{
    if (TSpeechOptions *engines = Engines())
        FieldsToSpeechDlg(this, *engines);
}

void TSpeakForm::ADestSpeechExecute()
{
    if (TSpeechOptions *engines = Engines())
        DestSpeechDlg(this, *engines);
}

void TSpeakForm::mJawsIntegrationClick()
{
    if (TSpeechOptions *engines = Engines())
        JawsDlg(this, *engines);
}

void TSpeakForm::mDigaloResetClick()
{
    TSpeechOptions *engines = Engines();
    if (!engines)
        return;
    if (TSpeakForm *owner = ReadingForm())
        owner->StopRun(ekEnded);
    engines->ResetEngines();
}

// ----- start

// The engine and the destination folder; false (the user told why) when the run cannot start.
bool TSpeakForm::CheckStart(QString &Folder)
{
    TSpeechOptions *engines = Engines();
    // A saved engine that is not installed any more is no engine: it would never answer.
    if (engines->EngineKind() == TMultiSapiEngines::ekNone) {
        ShowSynthDlg(this, *engines);
        if (engines->EngineKind() == TMultiSapiEngines::ekNone) {
            TFocusKeeper keeper;
            ShowInfoBox(LangText(kSynthDlg, QStringLiteral("NoSynth")));
            return false;
        }
    }
    if (engines->DestSpeech() == TMultiSapiEngines::dsDefault)
        return CheckSpeakers();
    // The setter gives every folder a trailing "/": a folder of blanks is still a blank one.
    QString path = engines->DestPath();
    if (path.endsWith(u'/'))
        path.chop(1);
    path = TrimControls(path);
    TFocusKeeper keeper;
    if (path.isEmpty()) {
        ShowErrorBox(LangText(kSynthDlg, QStringLiteral("DestPathEmpty")));
        return false;
    }
    if (!QDir().mkpath(path) || !QFileInfo(path).isDir()) {
        ShowErrorBox(LangText(kSynthDlg, QStringLiteral("ErrorDestPath")) + engines->DestPath());
        return false;
    }
    Folder = path + u'/';
    return true;
}

// Without a sound server the engines end every text at once without a sound: the user would
// hear nothing and learn nothing. The speakers are tried before a run to them starts.
bool TSpeakForm::CheckSpeakers()
{
    QString error;
    std::unique_ptr<IPcmPlayer> player = CreatePcmPlayer();
    if (player && player->Open(TPcmFormat{}, &error)) {
        player->Cancel();
        player->Close();
        return true;
    }
    TFocusKeeper keeper;
    ShowErrorBox(error);
    return false;
}

void TSpeakForm::AStartSpeakExecute()
{
    TSpeechOptions *engines = Engines();
    if (!engines || !CanStart())
        return;
    QString folder;
    if (!CheckStart(folder))
        return;
    // The run reads the messages from the selected row to the end as they are listed now.
    std::vector<std::uint32_t> ids;
    {
        TOeMesgItems &items = *OeItems();
        items.BeginRead();
        const int first = std::max(0, ListView()->CurrentItemIndex());
        for (int i = first; i < items.Count(); ++i)
            ids.push_back(items.Items(i)->Id());
        items.EndRead();
    }
    if (ids.empty())
        return;  // an empty list: nothing to read

    State().Reading = true;
    State().Owner = this;
    FRunIds = std::move(ids);
    FRunPos = 0;
    FToFile = engines->DestSpeech() != TMultiSapiEngines::dsDefault;
    FFolder = folder;
    FMesgCounter = 0;
    FDoneCount = 0;
    FPrevSubject.clear();
    FOverwriteAll = false;
    FFieldIndex = 0;
    FAwaitingDone = false;
    SetShowEditor(true);
    if (Tree())
        Tree()->setEnabled(false);
    ShowRunMessage();
    if (FToFile)
        engines->BeginOutputRun();
    engines->SetDoneTarget(this);
    FWatchdog->start();
    FNextMessagePending = true;
    RunPendingMessages();
}

// ----- the reading state machine

std::uint32_t TSpeakForm::ReadingId() const
{
    return FRunPos >= 0 && FRunPos < static_cast<int>(FRunIds.size()) ? FRunIds[static_cast<size_t>(FRunPos)] : 0;
}

// The message of the run becomes the current row and the preview shows it. False when it has
// gone from the list.
bool TSpeakForm::ShowRunMessage()
{
    TOeMesgItems &items = *OeItems();
    const int index = items.IndexOfId(ReadingId());
    if (index < 0)
        return false;
    FHoldPreview = false;
    ListView()->SetItemIndex(index);
    // The row may have been current already (then the view tells nobody): show it all the same.
    const TMesgItem *shown = EditorRow();
    if (!shown || shown->Id() != ReadingId())
        ListSelectItem(index);
    FHoldPreview = true;
    return true;
}

// Message steps run one after the other from here, never inside each other: a list of
// messages with nothing to say would otherwise nest one call per message.
void TSpeakForm::RunPendingMessages()
{
    if (FStepping)
        return;
    const QScopedValueRollback<bool> stepping(FStepping, true);
    while (FNextMessagePending && State().Reading && State().Owner == this) {
        FNextMessagePending = false;
        SpeakNextMessage();
    }
}

void TSpeakForm::SpeakNextMessage()
{
    if (!State().Reading || State().Owner != this)
        return;
    ++FMesgCounter;
    FFieldIndex = 0;
    FSpokeInMessage = false;
    if (FToFile && !RouteOutput())
        return;
    SpeakNextField();
}

// The message's file: asks before replacing one, and hands the name to the engines. False when
// the message is not spoken (skipped, or the run ended).
bool TSpeakForm::RouteOutput()
{
    TSpeechOptions *engines = Engines();
    const QString name =
        FFolder + QStringLiteral("qbymesg%1.%2").arg(FMesgCounter, 4, 10, QLatin1Char('0')).arg(engines->OutputExtension());
    if (QFileInfo::exists(name)) {
        int answer = mrYes;
        if (!FOverwriteAll) {
            TFocusKeeper keeper;
            answer = ConfirmOverwrite(name, FOverwriteAll);
        }
        switch (answer) {
        case mrCancel:
            StopRun(ekEnded);  // the file stays as it is: nothing was routed to it
            return false;
        case mrNo:
            GoToNextMessage();  // its number stays used
            return false;
        case mrYes:
        case mrYesToAll:
            QFile::remove(name);
            break;
        default:
            break;
        }
    }
    try {
        engines->SetOutputFile(name);
    } catch (...) {
        FailRun(ExceptionText(std::current_exception()));
        return false;
    }
    return true;
}

void TSpeakForm::SpeakNextField()
{
    if (!State().Reading || State().Owner != this)
        return;
    FAwaitingDone = false;
    TSpeechOptions *engines = Engines();
    while (FFieldIndex < TSpeechOptions::sfBody) {
        ++FFieldIndex;
        if (!engines->IsFieldEnabled(FFieldIndex))
            continue;
        bool spoke = false;
        try {
            spoke = SpeakField(FFieldIndex);
        } catch (...) {
            FailRun(ExceptionText(std::current_exception()));
            return;
        }
        if (spoke) {
            FSpokeInMessage = true;
            FAwaitingDone = true;
            FLastSign = Now();
            return;
        }
    }
    // The body has been spoken: the message is complete.
    FFieldIndex = 0;
    if (FToFile) {
        // A message with nothing to say (an empty body, every other field off) still gets its
        // file, so the files are numbered without a gap and count what was read.
        if (!FSpokeInMessage)
            engines->WriteSilence(kEmptyMessageMillis);
        engines->SetLastMessage(IsLastMessage());
        QString error;
        if (!engines->CloseOutputFile(&error)) {
            engines->SetLastMessage(false);
            FailRun(error);
            return;
        }
        if (engines->LastMessage())
            State().FinishWindow = this;
    }
    ++FDoneCount;
    GoToNextMessage();
}

// Whether no later message of the run is still in the list.
bool TSpeakForm::IsLastMessage() const
{
    for (size_t i = static_cast<size_t>(FRunPos) + 1; i < FRunIds.size(); ++i)
        if (OeItems()->IndexOfId(FRunIds[i]) >= 0)
            return false;
    return true;
}

bool TSpeakForm::SpeakField(int Kind)
{
    const QString text = BuildFieldText(Kind);
    // The dictionary may empty a text (or leave only blanks): such a field speaks nothing, and
    // no engine would tell the end of an empty text.
    // Unchanged by the dictionary (no replacement at all, the common case), a position is its
    // own: the table of 8 bytes a character (40 MB for a body of 5 MB, most of a tenth of a
    // second on the GUI thread) is made only for a text the dictionary changed.
    std::vector<qsizetype> offsets;
    QString spoken = GlobStrings().ApplyDictionary(text);
    const bool changed = spoken != text;
    if (changed && Kind == TSpeechOptions::sfBody)
        spoken = GlobStrings().ApplyDictionary(text, offsets);
    if (spoken.trimmed().isEmpty())
        return false;
    FBodyOffsets = std::move(offsets);
    Engines()->Speak(spoken);
    return true;
}

QString TSpeakForm::BuildFieldText(int Kind)
{
    TSpeechOptions *options = Engines();
    const TSyncItemRef ref = LockById(*OeItems(), ReadingId());
    auto *row = dynamic_cast<TMesgItem *>(ref.get());
    if (!options || !row)
        return {};
    const TRowFields f = ReadFields(*row);
    const QString fields = QStringLiteral("MesgFields");
    switch (Kind) {
    case TSpeechOptions::sfNumber:
        return options->MesgNumber()
                   ? LangFormat(QStringLiteral("FieldsToSpeech"), QStringLiteral("MesgNumb"), {FMesgCounter})
                   : QString();
    case TSpeechOptions::sfFrom:
        if (options->FromAddr() == TSpeechOptions::aoNone)
            return {};
        return Labelled(fields, "From",
                        options->FromAddr() == TSpeechOptions::aoFull ? QStringList{f.FromRealName, f.FromEmail}
                                                                     : QStringList{f.FromRealName});
    case TSpeechOptions::sfTo:
        if (options->ToAddr() == TSpeechOptions::aoNone)
            return {};
        return Labelled(fields, "To",
                        options->ToAddr() == TSpeechOptions::aoFull ? QStringList{f.ToRealName, f.ToEmail}
                                                                   : QStringList{f.ToRealName});
    case TSpeechOptions::sfDate:
        return options->Date() ? Labelled(fields, "Date", {FormatMesgDate(TDateDetails::ddDateAndTime, f.DateSent)})
                               : QString();
    case TSpeechOptions::sfSubject: {
        QString text;
        if (options->Subj() == TSpeechOptions::soAlways ||
            (options->Subj() == TSpeechOptions::soChanged && !SameMesgSubject(f.Subject, FPrevSubject)))
            text = Labelled(fields, "Subject", {f.Subject});
        FPrevSubject = f.Subject;
        return text;
    }
    case TSpeechOptions::sfBody: {
        // The body as the preview shows it: the preview holds the message being read.
        const TMesgItem *shown = EditorRow();
        if (!QuickEditor() || !shown || shown->Id() != ReadingId())
            return {};
        return QuickEditor()->GetFilteredBody();
    }
    default:
        return {};
    }
}

void TSpeakForm::GoToNextMessage()
{
    if (!State().Reading || State().Owner != this)
        return;
    // Messages removed from the list since the start are passed over.
    do
        ++FRunPos;
    while (FRunPos < static_cast<int>(FRunIds.size()) && !ShowRunMessage());
    if (FRunPos >= static_cast<int>(FRunIds.size())) {
        StopRun(ekEnded);
        return;
    }
    FNextMessagePending = true;
    RunPendingMessages();
}

void TSpeakForm::ShowSpeakPosition(int Position)
{
    if (FFieldIndex != TSpeechOptions::sfBody || Position < 0 || !QuickEditor())
        return;
    TWideRichEdit *edit = QuickEditor()->BodyEdit();
    if (!edit || !edit->isEnabled())
        return;
    // A position of the spoken text (after the dictionary) stands for one of the text shown.
    qsizetype shown = Position;
    if (!FBodyOffsets.empty())
        shown = FBodyOffsets[std::min(static_cast<size_t>(Position), FBodyOffsets.size() - 1)];
    const int position = static_cast<int>(std::min<qsizetype>(shown, edit->document()->characterCount() - 1));
    // A block's layout normally drops its shaped text once laid out, so every repaint of the
    // moved caret shapes the whole block again: for a body of one long paragraph (megabytes)
    // that is most of a second per word. The block being read keeps its layout instead, and a
    // move costs what the lines on screen cost.
    const QTextBlock block = edit->document()->findBlock(position);
    if (block.isValid() && block.layout() && !block.layout()->cacheEnabled())
        block.layout()->setCacheEnabled(true);
    QTextCursor cursor = edit->textCursor();
    cursor.setPosition(position);
    edit->setTextCursor(cursor);
}

// ----- the end of a run

void TSpeakForm::AStopSpeakExecute()
{
    if (TSpeakForm *owner = ReadingForm()) {
        owner->StopRun(ekEnded);
        return;
    }
    // No run: whatever the engine still says (a test phrase) stops.
    TSpeechOptions *engines = Engines();
    if (engines && !engines->EngineName().isEmpty()) {
        try {
            engines->StopSpeech();
        } catch (...) {
        }
    }
}

void TSpeakForm::StopRun(TEndKind Kind)
{
    if (State().Owner != this || !State().Reading)
        return;
    State().Reading = false;
    State().Owner = nullptr;
    FHoldPreview = false;
    FAwaitingDone = false;
    FNextMessagePending = false;
    FWatchdog->stop();
    if (Tree())
        Tree()->setEnabled(true);
    TSpeechOptions *engines = Engines();
    if (!engines)
        return;
    if (!engines->EngineName().isEmpty()) {
        try {
            engines->StopSpeech();
        } catch (...) {
        }
    }
    FBodyOffsets = {};
    // A long body's texts and tables were freed with the run: hand the memory back to the
    // system rather than keep it in the allocator's free lists.
    malloc_trim(0);
    if (!FToFile) {
        engines->SetDoneTarget(nullptr);
        return;
    }
    // A file being written is closed with what it holds so far; after a stop the finished box
    // follows once it is complete, after a failure the failure's box says all.
    const bool fileOpen = !engines->OutputFileName().isEmpty();
    engines->SetLastMessage(Kind == ekEnded && fileOpen);
    QString error;
    const bool closed = engines->CloseOutputFile(&error);
    if (Kind == ekEnded && fileOpen) {
        if (closed) {
            State().FinishWindow = this;
        } else {
            engines->SetLastMessage(false);
            TFocusKeeper keeper;
            ShowErrorBox(ReadErrorText(error, FDoneCount));
        }
    }
}

void TSpeakForm::FailRun(const QString &Reason)
{
    StopRun(ekFailed);
    TFocusKeeper keeper;
    ShowErrorBox(ReadErrorText(Reason, FDoneCount));
}

void TSpeakForm::ShowMp3Finished()
{
    // Only the notice of this window's run counts (a late one of an earlier run does not).
    if (State().FinishWindow != this)
        return;
    State().FinishWindow = nullptr;
    if (TSpeechOptions *engines = Engines()) {
        if (engines->DoneTarget() == this)
            engines->SetDoneTarget(nullptr);
        engines->FreeOutputObjects();
    }
    TFocusKeeper keeper;
    ShowInfoBox(LangFormat(QStringLiteral("DestSpeechDlg"), QStringLiteral("Mp3Finished"), {FMesgCounter}));
}

// A file of this window's run could not be completed after its message had been read (the
// files are finished in the background): the run fails as if the message had failed, while it
// reads on as well as when it was only waiting for its files.
void TSpeakForm::ShowOutputFailed(const QString &Reason, int FilesDone)
{
    if (State().Owner == this) {
        FDoneCount = FilesDone;
        FailRun(Reason);
        return;
    }
    if (State().FinishWindow != this)
        return;
    State().FinishWindow = nullptr;
    if (TSpeechOptions *engines = Engines()) {
        if (engines->DoneTarget() == this)
            engines->SetDoneTarget(nullptr);
        engines->FreeOutputObjects();
    }
    TFocusKeeper keeper;
    ShowErrorBox(ReadErrorText(Reason, FilesDone));
}

// ----- the engine's notices

void TSpeakForm::EngineAnswered()
{
    FLastSign = Now();
}

void TSpeakForm::WatchdogTick()
{
    TSpeechOptions *engines = Engines();
    if (!FAwaitingDone || State().Owner != this || !engines)
        return;
    // A paused engine is silent by request.
    if (engines->Paused()) {
        FLastSign = Now();
        return;
    }
    if (Now() - FLastSign < State().WatchdogLimit)
        return;
    FailRun(LangFormat(kSpeakSection, QStringLiteral("NoAnswer"),
                       {engines->EngineName(), static_cast<int>(State().WatchdogLimit / 1000)}));
}

bool TSpeakForm::event(QEvent *Event)
{
    switch (static_cast<int>(Event->type())) {
    case WM_SPEECH_DONE:
        if (FAwaitingDone && State().Owner == this) {
            EngineAnswered();
            SpeakNextField();
        }
        return true;
    case WM_SPEECH_POSITION:
        if (State().Owner == this) {
            EngineAnswered();
            ShowSpeakPosition(static_cast<int>(static_cast<TSpeechEvent *>(Event)->LParam()));
        }
        return true;
    case WM_SPEECH_OUTPUT_DONE:
        ShowMp3Finished();
        return true;
    case WM_SPEECH_OUTPUT_FAILED: {
        const auto *failed = static_cast<TSpeechErrorEvent *>(Event);
        ShowOutputFailed(failed->Text(), static_cast<int>(failed->LParam()));
        return true;
    }
    default:
        return TTriForm::event(Event);
    }
}

void TSpeakForm::closeEvent(QCloseEvent *Event)
{
    TTriForm::closeEvent(Event);
    if (Event->isAccepted() && State().Owner == this)
        StopRun(ekFailed);  // the window goes: nothing is left to show a box in
}

void TSpeakForm::LoadItemToEditor(TMesgItem *Row, TAbstractMesgEditor *Editor)
{
    if (FHoldPreview)
        return;
    TTriForm::LoadItemToEditor(Row, Editor);
    KeepLongBlockLayouts();
    AnnounceFocusedEditorAgain(Editor);
}

// The paragraphs of the preview too long to be shaped again at every repaint keep their layout
// from their first one on, before reading begins: following the spoken word then costs only
// the lines on screen, and Start costs no new layout either.
void TSpeakForm::KeepLongBlockLayouts()
{
    constexpr int LongBlock = 20000;
    TWideRichEdit *edit = QuickEditor() ? QuickEditor()->BodyEdit() : nullptr;
    if (!edit)
        return;
    for (QTextBlock block = edit->document()->begin(); block.isValid(); block = block.next())
        if (block.length() > LongBlock && block.layout() && !block.layout()->cacheEnabled())
            block.layout()->setCacheEnabled(true);
}

// A screen reader keeps reading the old text when the focused preview gets another message
// (the focus did not move, so nothing tells it). With the screen-reader integration on, the
// focused control of the preview is announced again, as if the focus had just come to it.
void TSpeakForm::AnnounceFocusedEditorAgain(TAbstractMesgEditor *Editor)
{
    const TSpeechOptions *options = Engines();
    QWidget *focused = QApplication::focusWidget();
    if (!options || !options->JawsIntegration() || !Editor || !focused
        || (focused != Editor && !Editor->isAncestorOf(focused)))
        return;
    if (State().Announcer) {
        State().Announcer(focused);
        return;
    }
    QAccessibleEvent event(focused, QAccessible::Focus);
    QAccessible::updateAccessibility(&event);
}

TFocusAnnouncer SetFocusAnnouncer(TFocusAnnouncer Announcer)
{
    return std::exchange(State().Announcer, std::move(Announcer));
}

// ----- pause and resume

void TSpeakForm::APauseSpeakExecute()
{
    if (TSpeechOptions *engines = Engines(); engines && CanPause())
        engines->PauseSpeech();
}

void TSpeakForm::AResumeSpeakExecute()
{
    if (TSpeechOptions *engines = Engines(); engines && CanResume()) {
        engines->ResumeSpeech();
        FLastSign = Now();
    }
}

// ----- the screen reader's hot keys

void TSpeakForm::SayField(int Kind)
{
    TSpeechOptions *options = Engines();
    if (!options || !options->JawsIntegration())
        return;
    const TMesgItem *current = CurrentRow();
    if (!current) {
        SayThroughScreenReader(LangText(kSynthDlg, QStringLiteral("NoMesgItem")), true);
        return;
    }
    const TSyncItemRef ref = LockById(*OeItems(), current->Id());
    auto *row = dynamic_cast<TMesgItem *>(ref.get());
    if (!row)
        return;
    const TRowFields f = ReadFields(*row);
    const QString fields = QStringLiteral("MesgFields");
    QString text;
    switch (Kind) {
    case TSpeechOptions::sfFrom:
        text = JoinParts({LangText(fields, QStringLiteral("From")), f.FromRealName, f.FromEmail});
        break;
    case TSpeechOptions::sfTo:
        text = JoinParts({LangText(fields, QStringLiteral("To")), f.ToRealName, f.ToEmail});
        break;
    case TSpeechOptions::sfDate:
        text = FormatMesgDate(TDateDetails::ddDateAndTime, f.DateSent);
        break;
    case TSpeechOptions::sfSubject:
        text = JoinParts({LangText(fields, QStringLiteral("Subject")), f.Subject});
        break;
    default:
        return;
    }
    SayThroughScreenReader(text, true);
}

void TSpeakForm::AJawsFromExecute() { SayField(TSpeechOptions::sfFrom); }
void TSpeakForm::AJawsDateExecute() { SayField(TSpeechOptions::sfDate); }
void TSpeakForm::AJawsToExecute() { SayField(TSpeechOptions::sfTo); }
void TSpeakForm::AJawsSubjectExecute() { SayField(TSpeechOptions::sfSubject); }

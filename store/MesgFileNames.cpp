#include "store/MesgFileNames.h"

#include "applib/FileUtils.h"
#include "applib/GlobStrings.h"

#include <QSet>

namespace {

// Room left in a file name for the counter and the extension.
constexpr int kMaxStemBytes = 255 - 3 - 4;

QString FitStem(const QString &Stem)
{
    QString S = MakeValidFileName(Stem);
    while (!S.isEmpty() && S.toUtf8().size() > kMaxStemBytes)
        S.chop(S.size() > 1 && S.at(S.size() - 1).isLowSurrogate() ? 2 : 1);
    return S;
}

} // namespace

QString MesgFileStem(const QString &Subject)
{
    QString S = Subject.trimmed();
    S.replace(QLatin1String("re:"), QLatin1String("re "), Qt::CaseInsensitive);
    return FitStem(S.trimmed());
}

QStringList MakeUniqueMesgFileNames(const QStringList &Names)
{
    QString NoSubject = LangText(QStringLiteral("MesgFileNames"), QStringLiteral("NoSubject"));
    if (NoSubject.isEmpty())
        NoSubject = QStringLiteral("no subject");
    QStringList Result;
    Result.reserve(Names.size());
    for (const QString &Name : Names)
        Result << (Name.isEmpty() ? FitStem(NoSubject) : FitStem(Name));

    QSet<QString> Taken; // lower-cased names given out so far
    for (const QString &Name : Result)
        Taken.insert(Name.toLower());
    // A counted name never meets a name of the input (those are all taken), so each pass leaves
    // no duplicate of First behind.
    for (qsizetype I = 0; I < Result.size(); ++I) {
        const QString First = Result[I];
        int Counter = 2;
        for (qsizetype J = I + 1; J < Result.size(); ++J) {
            if (Result[J].compare(First, Qt::CaseInsensitive) != 0)
                continue;
            QString Candidate;
            do
                Candidate = First + QString::asprintf("%.3d", Counter++);
            while (Taken.contains(Candidate.toLower()));
            Taken.insert(Candidate.toLower());
            Result[J] = Candidate;
        }
    }
    for (QString &Name : Result)
        Name += QStringLiteral(".eml");
    return Result;
}

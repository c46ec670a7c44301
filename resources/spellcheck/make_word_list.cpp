// Build step: makes the spell checker's word list from system word lists (one word a line), all
// of them together: American and British spellings are both right.
//   make_word_list IN... OUT
// Words holding an apostrophe are left out (the checker reads the word before one), duplicates
// go, and the rest is sorted in the checker's own order, so the list loads without sorting.
#include "applib/WordList.h"

#include <QFile>
#include <QSaveFile>
#include <QString>

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s IN... OUT\n", argv[0]);
        return 2;
    }
    QString all;
    for (int i = 1; i < argc - 1; ++i) {
        QFile in(QString::fromLocal8Bit(argv[i]));
        if (!in.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read %s: %s\n", argv[i], qPrintable(in.errorString()));
            return 1;
        }
        all += QString::fromUtf8(in.readAll());
        all += u'\n';
    }
    const QStringList words = PrepareWordList(all);
    const char *outName = argv[argc - 1];
    QSaveFile out(QString::fromLocal8Bit(outName));
    if (!out.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "cannot write %s: %s\n", outName, qPrintable(out.errorString()));
        return 1;
    }
    out.write(words.join(u'\n').toUtf8());
    out.write("\n");
    if (!out.commit()) {
        std::fprintf(stderr, "cannot write %s: %s\n", outName, qPrintable(out.errorString()));
        return 1;
    }
    std::printf("%lld words in %s\n", static_cast<long long>(words.size()), outName);
    return 0;
}

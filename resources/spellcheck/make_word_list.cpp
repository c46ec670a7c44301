// Build step: makes the spell checker's word list from a system word list (one word a line).
//   make_word_list IN OUT
// Words holding an apostrophe are left out (the checker reads the word before one), duplicates
// go, and the rest is sorted in the checker's own order, so the list loads without sorting.
#include "applib/WordList.h"

#include <QFile>
#include <QSaveFile>
#include <QString>

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s IN OUT\n", argv[0]);
        return 2;
    }
    QFile in(QString::fromLocal8Bit(argv[1]));
    if (!in.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s: %s\n", argv[1], qPrintable(in.errorString()));
        return 1;
    }
    const QStringList words = PrepareWordList(QString::fromUtf8(in.readAll()));
    QSaveFile out(QString::fromLocal8Bit(argv[2]));
    if (!out.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "cannot write %s: %s\n", argv[2], qPrintable(out.errorString()));
        return 1;
    }
    out.write(words.join(u'\n').toUtf8());
    out.write("\n");
    if (!out.commit()) {
        std::fprintf(stderr, "cannot write %s: %s\n", argv[2], qPrintable(out.errorString()));
        return 1;
    }
    std::printf("%lld words in %s\n", static_cast<long long>(words.size()), argv[2]);
    return 0;
}

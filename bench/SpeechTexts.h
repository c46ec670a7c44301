#pragma once
// The texts the speech benches speak: sentences drawn from a small mail vocabulary by a seeded
// generator, so that both benches (and the command-line peers beside them) speak the same words.
#include <QString>

#include <iterator>
#include <random>

namespace benchtexts {

inline const char *const Words[] = {
    "report", "meeting", "tomorrow", "budget", "draft", "please", "review", "attached",
    "update", "project", "schedule", "minutes", "release", "question", "thanks", "regards",
    "agenda", "invoice", "summary", "notes", "the", "and", "for", "with", "from", "this",
    "that", "will", "about", "next", "week", "team", "plan", "customer", "numbers", "quarter"};

// About Bytes characters of sentences of 6-18 words, some ending their line.
inline QString MakeText(std::mt19937 &Random, int Bytes)
{
    QString Text;
    std::uniform_int_distribution<int> Pick(0, int(std::size(Words)) - 1);
    std::uniform_int_distribution<int> SentenceLength(6, 18);
    while (Text.size() < Bytes) {
        const int Length = SentenceLength(Random);
        for (int I = 0; I < Length; ++I) {
            QString Word = QString::fromLatin1(Words[Pick(Random)]);
            if (I == 0)
                Word[0] = Word[0].toUpper();
            Text += Word + (I + 1 < Length ? QStringLiteral(" ") : QStringLiteral(". "));
        }
        if (Random() % 5 == 0)
            Text += QLatin1Char('\n');
    }
    return Text;
}

} // namespace benchtexts

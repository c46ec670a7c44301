#pragma once
// A box runner for tests that expect message boxes: while it lives, every box is answered
// instead of shown and its text kept; the runner before it is put back when it goes.
#include "applib/MyBoxes.h"

#include <QList>
#include <QPushButton>
#include <QStringList>

#include <functional>
#include <utility>

namespace testenv {

class TBoxAnswers {
public:
    using TAnswer = std::function<int(TTntMessageForm &)>;

    // Every box answered with Answer.
    explicit TBoxAnswers(int Answer = mrOk) : TBoxAnswers(TAnswer([Answer](TTntMessageForm &) { return Answer; })) {}
    // The boxes answered in turn with Answers, any further ones with OK.
    explicit TBoxAnswers(QList<int> Answers)
        : TBoxAnswers(TAnswer([Answers = std::move(Answers)](TTntMessageForm &) mutable {
              return Answers.isEmpty() ? int(mrOk) : Answers.takeFirst();
          }))
    {
    }
    // Every box answered by Answer, which may also press its keys or buttons.
    explicit TBoxAnswers(TAnswer Answer)
    {
        FPrevious = SetBoxRunner([this, Answer = std::move(Answer)](TTntMessageForm &Box) {
            Texts << Box.Text();
            return Answer(Box);
        });
    }
    ~TBoxAnswers() { SetBoxRunner(FPrevious); }
    TBoxAnswers(const TBoxAnswers &) = delete;
    TBoxAnswers &operator=(const TBoxAnswers &) = delete;

    QStringList Texts;

private:
    TBoxRunner FPrevious;
};

// An answer that presses the box's default button.
inline int PressDefaultButton(TTntMessageForm &Box)
{
    Box.DefaultButton()->click();
    return Box.result();
}

} // namespace testenv

#include "applib/MessageBeep.h"

#include <gtest/gtest.h>
#include <vector>

TEST(MessageBeep, GoesThroughTheHookUntilItIsRemoved)
{
    std::vector<TBeepKind> heard;
    SetBeepHook([&heard](TBeepKind kind) { heard.push_back(kind); });
    MessageBeep();
    MessageBeep(bkError);
    const TBeepHook previous = SetBeepHook({});
    MessageBeep(); // the default bell: must not reach the removed hook
    EXPECT_TRUE(previous);
    EXPECT_EQ(heard, (std::vector<TBeepKind>{bkDefault, bkError}));
}

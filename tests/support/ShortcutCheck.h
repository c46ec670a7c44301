#pragma once
// For window tests: fails the test when two actions or shortcuts of a window share a key
// sequence (Qt would then fire neither of them). Call it on every window a module builds:
//     EXPECT_NO_SHORTCUT_CLASHES(window);
#include "applib/ActsEdit.h"

#include <gtest/gtest.h>

#define EXPECT_NO_SHORTCUT_CLASHES(window)                                                          \
    do {                                                                                           \
        const auto voxtrailClashes_ = FindShortcutClashes(window);                                 \
        EXPECT_TRUE(voxtrailClashes_.empty())                                                      \
            << "keys given twice in one window:\n"                                                 \
            << ShortcutClashText(voxtrailClashes_).toStdString();                                  \
    } while (0)

/*
 * Checks that ExceptionText turns each kind of thrown value into its message, with fixed text for
 * a non-exception and an empty string for none, and that the program's own errors give UTF-8 from
 * what().
 */
#include "platform/Exceptions.h"

#include <gtest/gtest.h>
#include <stdexcept>

TEST(ExceptionsTest, TextOfEachKindOfException)
{
    EXPECT_EQ(ExceptionText(std::make_exception_ptr(EVoxtrailError(QStringLiteral("Grüße")))),
              QStringLiteral("Grüße"));
    EXPECT_EQ(ExceptionText(std::make_exception_ptr(EListError::IndexError(-1))),
              QStringLiteral("List index out of bounds (-1)"));
    EXPECT_EQ(ExceptionText(std::make_exception_ptr(std::runtime_error("disk full"))),
              QStringLiteral("disk full"));
    EXPECT_EQ(ExceptionText(std::make_exception_ptr(42)), QStringLiteral("Unknown exception"));
    EXPECT_EQ(ExceptionText(nullptr), QString());
}

TEST(ExceptionsTest, WhatIsTheMessageInUtf8)
{
    const EVoxtrailError e(QStringLiteral("Grüße"));
    EXPECT_STREQ(e.what(), "Gr\xc3\xbc\xc3\x9f" "e");
    try {
        // The handler takes EVoxtrailError, so an EListError must reach it as that base with its
        // message kept.
        throw EListError(QStringLiteral("x"));
    } catch (const EVoxtrailError &caught) {
        EXPECT_EQ(caught.Message(), QStringLiteral("x"));
    }
}

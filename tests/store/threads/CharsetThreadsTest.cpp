// The charset layer is called from the parser thread and the GUI thread at once: its lazily
// built tables, the iconv name cache, the system code page default and the MIME library's
// initialisation must all be safe when first touched by several threads together.
#include "store/MesgUtils.h"
#include "store/MimeCoders.h"
#include "store/MimeMessage.h"
#include "store/Utf16Funcs.h"

#include <QString>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

TEST(CharsetThreads, FirstUseFromManyThreadsAtOnce)
{
    const QByteArray message("From: =?koi8-r?B?8NLJ18XU?= <a@x>\r\n"
                             "Subject: =?utf-8?B?0J/RgNC40LLQtdGC?=\r\n"
                             "Content-Type: text/plain; charset=koi8-r\r\n\r\n"
                             "\xF0\xD2\xC9\xD7\xC5\xD4\r\n");
    const QString hello = QString::fromUtf8("Привет");
    std::atomic<int> failures{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < 50; ++i) {
                bool ok = true;
                ok &= CharsetStrToWide("\xC4\xE3", QStringLiteral("GB2312")) == QString::fromUtf8("你");
                ok &= CharsetStrToWide("\x80", QStringLiteral("IBM866")) == QString::fromUtf8("А");
                ok &= CharsetStrToWide("\xF0\xD2\xC9\xD7\xC5\xD4", QStringLiteral("koi8-r")) == hello;
                ok &= DecodeHeaderWide("=?windows-1251?Q?=CF=F0=E8=E2=E5=F2?=") == hello;
                ok &= RepairRussianWide(hello) == hello;
                ok &= SystemCodePage() != TIdCharSet::csNone;
                if ((i + t) % 5 == 0) {
                    auto msg = TMimeMessage::Parse(message);
                    QByteArray text;
                    QString charset;
                    ok &= msg != nullptr;
                    if (msg) {
                        GetMesgBodyText(*msg, text, charset);
                        ok &= CharsetStrToWide(text, charset).trimmed() == hello;
                        ok &= DecodeHeaderWide(msg->RawHeader("Subject")) == hello;
                    }
                }
                if (!ok)
                    ++failures;
            }
        });
    }
    go = true;
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
}

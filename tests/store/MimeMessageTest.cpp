#include "store/MimeMessage.h"

#include "store/MesgUtils.h"
#include "store/Utf16Funcs.h"
#include "store/WideIdEMailAddress.h"

#include "CharsetTestSupport.h"
#include "support/TestEnv.h"

#include <QFile>

#include <gtest/gtest.h>

namespace {

std::unique_ptr<TMimeMessage> Load(const char *name)
{
    QFile file(testenv::dataPath(QStringLiteral("charsets/") + QString::fromLatin1(name)));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    auto msg = TMimeMessage::Parse(file.readAll());
    EXPECT_NE(msg, nullptr) << name;
    return msg;
}

QString U(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

} // namespace

// The headers of a real message, read raw and decoded by the program's own rules.
TEST(MimeMessage, HeadersAreReadRawAndDecodedByOurRules)
{
    auto msg = Load("multipart-koi8.eml");
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->RawHeader("Subject"), QByteArray("=?koi8-r?B?8NLJ18XU?= =?koi8-r?B?7cnS?="));
    EXPECT_EQ(DecodeHeaderValue(msg->RawHeader("subject"), TIdCharSet::csNone), U("ПриветМир"));

    TWideIdEMailAddressList from;
    from.SetEMailAddresses(DecodeHeaderValue(msg->RawHeader("From"), TIdCharSet::csNone));
    ASSERT_EQ(from.Count(), 1);
    EXPECT_EQ(from.Items(0).Name(), U("Привет"));
    EXPECT_EQ(from.Items(0).Address(), U("ivan@example.ru"));

    TWideIdEMailAddressList to;
    to.SetEMailAddresses(DecodeHeaderValue(msg->RawHeader("To"), TIdCharSet::csNone));
    ASSERT_EQ(to.Count(), 1);
    EXPECT_EQ(to.Items(0).Name(), U("Smith, John"));
    EXPECT_TRUE(msg->RawHeader("No-Such-Header").isEmpty());
}

// The body is the first text/plain part that is not an attachment, with its own charset.
TEST(MimeMessage, BodyTextSkipsAttachmentsAndPrefersPlainText)
{
    auto msg = Load("multipart-koi8.eml");
    ASSERT_TRUE(msg);
    QByteArray text;
    QString charset;
    GetMesgBodyText(*msg, text, charset);
    EXPECT_EQ(charset, QStringLiteral("koi8-r"));
    EXPECT_EQ(CharsetStrToWide(text, charset).trimmed(), U("Привет! Отчёт готов, я пришлю его завтра."));
}

TEST(MimeMessage, BodyTextFallsBackToTheFirstPartThatIsNoAttachment)
{
    auto msg = Load("html-and-attachment.eml");
    ASSERT_TRUE(msg);
    QByteArray text;
    QString charset;
    GetMesgBodyText(*msg, text, charset);
    EXPECT_EQ(charset, QStringLiteral("windows-1251"));
    EXPECT_EQ(CharsetStrToWide(text, charset).trimmed(), U("<p>Привет</p>"));
}

// A base64 body damaged at its end still shows what is valid instead of nothing.
TEST(MimeMessage, DamagedBase64BodyKeepsWhatIsValid)
{
    auto msg = Load("damaged-base64.eml");
    ASSERT_TRUE(msg);
    QByteArray text;
    QString charset;
    GetMesgBodyText(*msg, text, charset);
    EXPECT_EQ(charset, QStringLiteral("utf-8"));
    EXPECT_EQ(msg->Charset(), QStringLiteral("utf-8"));
    EXPECT_TRUE(CharsetStrToWide(text, charset).startsWith(U("Привет, мир! Это тело"))) << text.toStdString();
}

TEST(MimeMessage, UnsentMarker)
{
    EXPECT_FALSE(IsUnsentMessage(nullptr));
    auto sent = Load("multipart-koi8.eml");
    auto unsent = Load("html-and-attachment.eml");
    EXPECT_FALSE(IsUnsentMessage(sent.get()));
    EXPECT_TRUE(IsUnsentMessage(unsent.get()));
}

// The mailer header replaces an existing one and survives writing and reading back.
TEST(MimeMessage, SetMailerHeaderReplacesTheOldOne)
{
    auto msg = Load("multipart-koi8.eml");
    ASSERT_TRUE(msg);
    const QString mailer = MailerText(QStringLiteral("1.02.00.15"));
    EXPECT_EQ(mailer, QStringLiteral("Quenby Mailer (v 1.02.00.15)"));
    SetMailerHeader(*msg, mailer);
    EXPECT_EQ(msg->RawHeader("X-Mailer"), mailer.toUtf8());

    const QByteArray written = msg->ToBytes();
    EXPECT_EQ(written.count("X-Mailer:"), 1);
    auto again = TMimeMessage::Parse(written);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->RawHeader("X-Mailer"), mailer.toUtf8());
    QByteArray text;
    QString charset;
    GetMesgBodyText(*again, text, charset);
    EXPECT_EQ(CharsetStrToWide(text, charset).trimmed(), U("Привет! Отчёт готов, я пришлю его завтра."));
}

TEST(MimeMessage, NewMessageHeaders)
{
    TMimeMessage msg;
    EXPECT_FALSE(msg.HasHeader("Unsent"));
    msg.SetHeader("Unsent", QStringLiteral("1"));
    EXPECT_TRUE(IsUnsentMessage(&msg));
    msg.RemoveHeader("Unsent");
    EXPECT_FALSE(IsUnsentMessage(&msg));
}

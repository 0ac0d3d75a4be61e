#include "AppUiFixture.h"

#include "app/LegalDocumentView.h"
#include "core/ui/Theme.h"

#include <QDirIterator>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTextEdit>
#include <gtest/gtest.h>

namespace tarnwick {
namespace {

using Kind = LegalBlock::Kind;
using test::AppUiFixture;

std::string describe(const QList<LegalBlock>& blocks)
{
    std::string out;
    for (const LegalBlock& b : blocks)
        out += std::to_string(b.id) + ":" + std::to_string(int(b.kind)) + ":[" + b.text.toStdString() + "] ";
    return out;
}

TEST(LegalBlocks, ParseByLineFormat)
{
    struct Case {
        QString text;
        QList<LegalBlock> blocks;
    };
    const std::vector<Case> cases = {
        {"# x", {{0, Kind::title, "x"}}},
        {"#x", {{0, Kind::paragraph, "#x"}}},
        {"#", {{0, Kind::paragraph, "#"}}},
        {"# ", {{0, Kind::paragraph, "#"}}},
        {"### x", {{0, Kind::paragraph, "### x"}}},
        {"## x", {{0, Kind::heading, "x"}}},
        {"##  x", {{0, Kind::heading, " x"}}},
        {"  - x", {{0, Kind::bullet, "x"}}},
        {"-x", {{0, Kind::paragraph, "-x"}}},
        {"1. x", {{0, Kind::paragraph, "1. x"}}},
        {"a\n\n  \n\tb\n\nc\n", {{0, Kind::paragraph, "a"}, {1, Kind::paragraph, "b"}, {2, Kind::paragraph, "c"}}},
        {"one\ntwo", {{0, Kind::paragraph, "one"}, {1, Kind::paragraph, "two"}}},
        // Windows line endings: the "\r" goes before trimming, so prefixes still match.
        {"# T\r\n- b\r\n\r\np\r", {{0, Kind::title, "T"}, {1, Kind::bullet, "b"}, {2, Kind::paragraph, "p"}}},
        {"x\r\r\n", {{0, Kind::paragraph, "x\r"}}},
        // Space separators are trimmed; a line separator is a line break, not space.
        {QString::fromUtf8("\u00a0# t\u3000"), {{0, Kind::title, "t"}}},
        {QString::fromUtf8("\u2028p"), {{0, Kind::paragraph, QString::fromUtf8("\u2028p")}}},
        {QString::fromUtf8("\u2003\u2028"), {{0, Kind::paragraph, QString::fromUtf8("\u2028")}}},
        {"<b>bold</b> <img src=x>", {{0, Kind::paragraph, "<b>bold</b> <img src=x>"}}},
        {"", {}},
        {"\n \n\t\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const QList<LegalBlock> blocks = parseBlocks(c.text);
        EXPECT_EQ(blocks, c.blocks) << describe(blocks);
    }
}

TEST(LegalBlocks, DocumentsAndNames)
{
    EXPECT_EQ(rawValue(LegalDocument::privacy), "privacy");
    EXPECT_EQ(titleKey(LegalDocument::terms), "legal.terms");
    EXPECT_EQ(baseName(LegalDocument::privacy), "legal-privacy");
}

TEST(LegalBlocks, LoadChoosesLanguageAndFallsBack)
{
    AppUiFixture f;
    const QByteArray en = "# English", zh = "# \xe4\xb8\xad\xe6\x96\x87";
    const QString full = f.legalRoot({{"legal-terms-en.txt", en}, {"legal-terms-zh-Hans.txt", zh}});
    const QString onlyEn = f.legalRoot({{"legal-terms-en.txt", en}});
    const QString badZh = f.legalRoot({{"legal-terms-en.txt", en}, {"legal-terms-zh-Hans.txt", "# \xff\xfe bad"}});
    const QString emptyZh = f.legalRoot({{"legal-terms-en.txt", en}, {"legal-terms-zh-Hans.txt", ""}});
    const QString blankZh = f.legalRoot({{"legal-terms-en.txt", en}, {"legal-terms-zh-Hans.txt", "\n  \r\n\t\n"}});
    const QString none = f.legalRoot({});
    const QString badBoth = f.legalRoot({{"legal-terms-en.txt", "\xc3("}, {"legal-terms-zh-Hans.txt", "\xc3("}});

    const QString chinese = QString::fromUtf8("中文");
    const QString unavailable = f.languages->bundle().text("legal.unavailable");
    ASSERT_NE(unavailable, "legal.unavailable");
    struct Case {
        QString root;
        QString language;
        QList<LegalBlock> blocks;
    };
    const std::vector<Case> cases = {
        {full, "zh-Hans", {{0, Kind::title, chinese}}},
        {full, "zh-Hant", {{0, Kind::title, chinese}}},
        {full, "zh-Hans-CN", {{0, Kind::title, chinese}}},
        {full, "zh", {{0, Kind::title, chinese}}},
        {full, "ja", {{0, Kind::title, "English"}}},
        {full, "de", {{0, Kind::title, "English"}}},
        {full, "en-GB", {{0, Kind::title, "English"}}},
        {full, "", {{0, Kind::title, "English"}}},
        {onlyEn, "zh-Hans", {{0, Kind::title, "English"}}},
        {badZh, "zh-Hant", {{0, Kind::title, "English"}}},
        {emptyZh, "zh-Hans", {}},
        {blankZh, "zh-Hans", {}},
        {none, "zh-Hans", {{0, Kind::paragraph, unavailable}}},
        {none, "en", {{0, Kind::paragraph, unavailable}}},
        {badBoth, "zh-Hans", {{0, Kind::paragraph, unavailable}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.root + " " + c.language).toStdString());
        const QList<LegalBlock> blocks = loadBlocks(LegalDocument::terms, c.language, *f.languages, c.root);
        EXPECT_EQ(blocks, c.blocks) << describe(blocks);
    }
}

TEST(LegalBlocks, ShippedTextsStartWithTitleAndHoldNoCarriageReturn)
{
    AppUiFixture f;
    for (LegalDocument document : {LegalDocument::privacy, LegalDocument::terms}) {
        for (const QString language : {"en", "zh-Hans"}) {
            SCOPED_TRACE((rawValue(document) + " " + language).toStdString());
            QFile file(kDefaultLegalRoot + u'/' + baseName(document) + u'-' + language + ".txt");
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            EXPECT_FALSE(file.readAll().contains('\r'));
            const QList<LegalBlock> blocks = loadBlocks(document, language, *f.languages);
            ASSERT_GT(blocks.size(), 3);
            EXPECT_EQ(blocks.first().kind, Kind::title);
            EXPECT_EQ(std::count_if(blocks.begin(), blocks.end(), [](auto& b) { return b.kind == Kind::title; }), 1);
            for (const LegalBlock& b : blocks)
                EXPECT_FALSE(b.text.contains(u'\r') || b.text.startsWith(u'#')) << b.text.toStdString();
        }
    }
}

TEST(LegalSheet, EscapeClosesAndPresenterForgetsIt)
{
    AppUiFixture f;
    f.mainWindow.show();
    LegalSheetPresenter presenter(*f.languages, &f.mainWindow);
    presenter.present(LegalDocument::privacy);
    auto* sheet = f.find<LegalDocumentView>("legal.privacy");
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(presenter.current(), LegalDocument::privacy);
    EXPECT_EQ(sheet->size(), QSize(560, 520));
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->parentWidget(), &f.mainWindow);
    EXPECT_EQ(sheet->findChild<QLabel*>("legal.title")->text(), f.languages->bundle().text("legal.privacy"));
    EXPECT_EQ(sheet->findChild<QPushButton*>("legal.close")->text(), f.languages->bundle().text("common.close"));

    QTest::keyClick(sheet, Qt::Key_Escape);
    EXPECT_FALSE(presenter.current().has_value());
    EXPECT_EQ(f.find<LegalDocumentView>("legal.privacy"), nullptr);

    presenter.present(LegalDocument::terms);
    sheet = f.find<LegalDocumentView>("legal.terms");
    ASSERT_NE(sheet, nullptr);
    sheet->findChild<QPushButton*>("legal.close")->click();
    EXPECT_FALSE(presenter.current().has_value());
}

TEST(LegalSheet, FollowsLanguageWhileOpen)
{
    AppUiFixture f("en");
    const QString root =
        f.legalRoot({{"legal-privacy-en.txt", "# Policy\nEnglish text"},
                     {"legal-privacy-zh-Hans.txt", "# \xe6\x94\xbf\xe7\xad\x96\n\xe4\xb8\xad\xe6\x96\x87"}});
    f.mainWindow.show();
    LegalDocumentView sheet(LegalDocument::privacy, *f.languages, &f.mainWindow, root);
    sheet.show();
    auto* body = sheet.findChild<QTextEdit*>("legal.body");
    auto* title = sheet.findChild<QLabel*>("legal.title");
    EXPECT_EQ(body->toPlainText(), "Policy\nEnglish text");
    EXPECT_EQ(title->text(), "Privacy Policy");

    f.setLanguage("zh-Hans");
    EXPECT_EQ(body->toPlainText(), QString::fromUtf8("政策\n中文"));
    EXPECT_EQ(title->text(), QString::fromUtf8("隐私政策"));
    f.setLanguage("ja");
    EXPECT_EQ(body->toPlainText(), "Policy\nEnglish text");
}

TEST(LegalSheet, MarkupIsShownLiterallyAndLongTextsOpen)
{
    AppUiFixture f;
    QByteArray huge;
    while (huge.size() < (1 << 20))
        huge += "- A long line of legal text that repeats itself to fill a megabyte of the document.\n";
    const QString root = f.legalRoot(
        {{"legal-terms-en.txt", "<img src=x onerror=y> <b>b</b>\n# <i>t</i>"}, {"legal-privacy-en.txt", huge}});
    LegalDocumentView sheet(LegalDocument::terms, *f.languages, &f.mainWindow, root);
    auto* body = sheet.findChild<QTextEdit*>("legal.body");
    EXPECT_EQ(body->toPlainText(), "<img src=x onerror=y> <b>b</b>\n<i>t</i>");
    EXPECT_FALSE(body->document()->toHtml().contains("<img"));
    EXPECT_TRUE(body->textInteractionFlags() & Qt::TextSelectableByMouse);

    LegalDocumentView big(LegalDocument::privacy, *f.languages, &f.mainWindow, root);
    big.show();
    QApplication::processEvents();
    EXPECT_EQ(big.blocks().size(), huge.count('\n'));
    EXPECT_EQ(big.blocks().last().kind, Kind::bullet);
}

TEST(LegalSheet, RedrawsInTheNewAppearanceWhereTheReaderIs)
{
    AppUiFixture f;
    Theme::apply(ColorScheme::light);
    LegalDocumentView sheet(LegalDocument::privacy, *f.languages, &f.mainWindow);
    sheet.show();
    QApplication::processEvents();
    auto* body = sheet.findChild<QTextEdit*>("legal.body");
    const auto colourAt = [body](int position) {
        QTextCursor cursor(body->document());
        cursor.setPosition(position + 1);
        return cursor.charFormat().foreground().color();
    };
    EXPECT_EQ(colourAt(0), Theme::primary(Theme::palette(ColorScheme::light)));
    auto* bar = body->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    bar->setValue(bar->maximum() / 2);
    const int position = bar->value();

    Theme::apply(ColorScheme::dark);
    QApplication::processEvents();
    EXPECT_EQ(colourAt(0), Theme::primary(Theme::palette(ColorScheme::dark)));
    EXPECT_EQ(colourAt(body->document()->characterCount() - 3), Theme::primary(Theme::palette(ColorScheme::dark)));
    EXPECT_EQ(bar->value(), position);
    Theme::apply(ColorScheme::light);
}

}  // namespace
}  // namespace tarnwick

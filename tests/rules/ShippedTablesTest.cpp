#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <gtest/gtest.h>

#include "core/PluralRules.h"

#include <algorithm>

namespace tarnwick {
namespace {

TEST(LanguageStoreShipped, BothShippedTablesHaveTheSameKeys)
{
    QJsonObject en, zh;
    for (auto [name, target] : {std::pair{":/i18n/en.json", &en}, std::pair{":/i18n/zh-Hans.json", &zh}}) {
        QFile f(name);
        if (!f.open(QIODevice::ReadOnly))
            FAIL() << "missing resource " << name;
        *target = QJsonDocument::fromJson(f.readAll()).object();
    }
    // A plural variant ("<key>#one") is a table's own: only the texts themselves are shared.
    const auto texts = [](const QJsonObject& table) {
        QStringList keys = table.keys();
        keys.removeIf([](const QString& key) { return key.contains(u'#'); });
        return keys;
    };
    EXPECT_EQ(texts(en), texts(zh));
    EXPECT_TRUE(en.contains("update.rules.checkFailed"));
}

QJsonObject shippedTable(const char* name)
{
    QFile f(QString::fromLatin1(name));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(f.readAll()).object();
}

// The arguments a format text takes, as (position, kind): "%1$@" and the second plain "%d" both name their
// place, so a translation may reorder them but not change what they take. "%%" is no argument.
QList<std::pair<int, QString>> placeholders(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral("%(?:(\\d+)\\$)?(@|lld|ld|d|%)"));
    QList<std::pair<int, QString>> found;
    int next = 1;
    for (auto it = pattern.globalMatch(text); it.hasNext();) {
        const auto match = it.next();
        if (match.captured(2) == u"%")
            continue;
        const int position = match.captured(1).isEmpty() ? next++ : match.captured(1).toInt();
        found.append({position, match.captured(2)});
    }
    std::sort(found.begin(), found.end());
    return found;
}

TEST(LanguageStoreShipped, TranslationsTakeTheSameArgumentsAsEnglish)
{
    using Args = QList<std::pair<int, QString>>;
    const std::pair<const char*, Args> cases[] = {
        {"%@ and %d", {{1, "@"}, {2, "d"}}},
        {"%2$@ before %1$@", {{1, "@"}, {2, "@"}}},
        {"100%% of %lld", {{1, "lld"}}},
        {"no arguments", {}},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(placeholders(QString::fromUtf8(text)), expected) << text;
    const QJsonObject en = shippedTable(":/i18n/en.json"), zh = shippedTable(":/i18n/zh-Hans.json");
    ASSERT_FALSE(en.isEmpty());
    for (auto it = en.constBegin(); it != en.constEnd(); ++it) {
        if (!zh.contains(it.key()))
            continue;  // the key test above reports it, or it is a plural variant
        EXPECT_EQ(placeholders(it.value().toString()), placeholders(zh.value(it.key()).toString()))
            << it.key().toStdString();
    }
}

// A plural variant belongs to a text of its table, names a form its language has, and takes no argument the
// text does not take the same way (it may leave one out: "The file could not be transferred.").
TEST(LanguageStoreShipped, PluralVariantsFitTheirTexts)
{
    const std::pair<const char*, const char*> tables[] = {{":/i18n/en.json", "en"}, {":/i18n/zh-Hans.json", "zh-Hans"}};
    int variants = 0;
    for (const auto& [name, language] : tables) {
        const QJsonObject table = shippedTable(name);
        ASSERT_FALSE(table.isEmpty()) << name;
        QSet<QString> forms;
        for (qint64 n = 0; n < 200; ++n)
            forms.insert(pluralCategory(QString::fromLatin1(language), n));
        for (auto it = table.constBegin(); it != table.constEnd(); ++it) {
            if (!it.key().contains(u'#'))
                continue;
            ++variants;
            const QString base = it.key().section(u'#', 0, 0);
            const QString form = it.key().section(u'#', 1);
            EXPECT_TRUE(table.contains(base)) << it.key().toStdString();
            EXPECT_TRUE(forms.contains(form) && form != u"other") << it.key().toStdString();
            const auto own = placeholders(table.value(base).toString());
            for (const auto& argument : placeholders(it.value().toString()))
                EXPECT_TRUE(own.contains(argument)) << it.key().toStdString();
        }
    }
    EXPECT_GT(variants, 0);
}

// The source files of the program, read as text.
QList<std::pair<QString, QString>> sourceFiles()
{
    QList<std::pair<QString, QString>> files;
    const QString root = QStringLiteral(QT_TESTCASE_SOURCEDIR "/../../src");
    QDirIterator it(root, {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        if (f.open(QIODevice::ReadOnly))
            files.append({f.fileName(), QString::fromUtf8(f.readAll())});
    }
    return files;
}

// Every key the code looks up by name is in both tables, and every text of the tables is named by the code
// (whole, or by the start of a key it builds) or by the built-in rule set: a key missing shows as itself, one
// nothing asks for is a text nobody keeps true.
TEST(LanguageStoreShipped, TheTablesHoldWhatTheCodeAsksForAndNothingElse)
{
    const QJsonObject en = shippedTable(":/i18n/en.json"), zh = shippedTable(":/i18n/zh-Hans.json");
    ASSERT_FALSE(en.isEmpty());
    ASSERT_FALSE(zh.isEmpty());
    const auto files = sourceFiles();
    ASSERT_GT(files.size(), 100) << "the sources are not where the test looks";

    // The lookups that take a key as their first argument.
    static const QRegularExpression lookup(QStringLiteral(
        R"re(\b(?:text|t|tr_|localized|localizedPlural|plural|bundleText|deepCleanText|keyedLabel|columnLabel|)re"
        R"re(secondaryButton|valueLabel)\s*\(\s*(?:QStringLiteral\(\s*|QString::fromLatin1\(\s*|QLatin1String\(\s*)?)re"
        R"re("((?:[A-Za-z0-9_-]+\.)+[A-Za-z0-9_-]+)")re"));
    static const QRegularExpression literal(QStringLiteral(R"re("((?:[A-Za-z0-9_-]+\.)+[A-Za-z0-9_#-]*)")re"));
    QSet<QString> asked, named;
    QStringList starts;
    for (const auto& [path, text] : files) {
        for (auto it = lookup.globalMatch(text); it.hasNext();)
            asked.insert(it.next().captured(1));
        for (auto it = literal.globalMatch(text); it.hasNext();) {
            const QString found = it.next().captured(1);
            if (found.endsWith(u'.'))
                starts << found;
            else
                named.insert(found);
        }
    }
    ASSERT_GT(asked.size(), 300);
    for (const QString& key : asked) {
        EXPECT_TRUE(en.contains(key)) << "not in en.json: " << key.toStdString();
        EXPECT_TRUE(zh.contains(key)) << "not in zh-Hans.json: " << key.toStdString();
    }

    QFile rules(QStringLiteral(":/rules-baseline.json"));
    ASSERT_TRUE(rules.open(QIODevice::ReadOnly));
    const QString ruleText = QString::fromUtf8(rules.readAll());
    for (const QString& key : en.keys()) {
        const QString base = key.section(u'#', 0, 0);
        const bool isNamed =
            named.contains(base) || ruleText.contains(u'"' + base + u'"') ||
            std::any_of(starts.begin(), starts.end(), [&](const QString& s) { return base.startsWith(s); });
        EXPECT_TRUE(isNamed) << "nothing asks for " << key.toStdString();
    }
}

}  // namespace
}  // namespace tarnwick

#include "relocation/RelocationCatalog.h"

#include "core/LanguageStore.h"
#include "relocation/RelocationFixtures.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace tarnwick::test {
namespace {

QStringList ids(const auto& table) {
    QStringList out;
    for (const auto& row : table) out << row.id;
    return out;
}

TEST(RelocationCatalog, TablesKeepTheirOrderAndTheirTextsExist) {
    EXPECT_EQ(ids(RelocationCatalog::apps()),
              (QStringList{"wechat", "qq", "wecom", "dingtalk", "feishu", "telegram"}));
    EXPECT_EQ(ids(RelocationCatalog::browsers()), (QStringList{"chrome", "edge", "brave", "arc", "firefox", "safari"}));

    const auto& wechat = RelocationCatalog::apps()[0];
    EXPECT_TRUE(wechat.isExperimental);
    EXPECT_TRUE(wechat.strategy.isSymlink());
    EXPECT_EQ(wechat.dataPathCandidates.size(), 2);
    const auto& telegram = RelocationCatalog::apps()[5];
    EXPECT_EQ(telegram.strategy, RelocationStrategy::nativeSetting({QStringLiteral("com.tdesktop.Telegram"), std::nullopt,
                                                                     QStringLiteral("relocation.hint.telegram")}));
    EXPECT_NE(telegram.strategy, RelocationStrategy::nativeSetting({QStringLiteral("com.tdesktop.Telegram"),
                                                                     QStringLiteral("x"),
                                                                     QStringLiteral("relocation.hint.telegram")}));
    EXPECT_NE(RelocationStrategy::unsupported(QStringLiteral("a")), RelocationStrategy::unsupported(QStringLiteral("b")));
    EXPECT_EQ(RelocationCatalog::browsers()[3].profileDirectory, QStringLiteral("Arc/User Data"));
    EXPECT_EQ(RelocationCatalog::browsers()[1].instructionKey, QStringLiteral("relocation.hint.chrome"));

    // Every key the tables name has an English and a Chinese text.
    for (const QString& language : {QStringLiteral("en"), QStringLiteral("zh-Hans")}) {
        const auto table = LanguageStore::Table::load(QStringLiteral(":/i18n/%1.json").arg(language), language);
        ASSERT_TRUE(table);
        QStringList keys;
        for (const auto& app : RelocationCatalog::apps()) {
            keys << app.nameKey;
            if (const auto* hint = app.strategy.hint()) keys << hint->instructionKey;
        }
        for (const auto& browser : RelocationCatalog::browsers()) keys << browser.nameKey << browser.instructionKey;
        for (const QString& key : keys) EXPECT_NE(table->text(key), key) << language.toStdString();
    }
}

class CatalogueHome : public ::testing::Test {
protected:
    TempHome home_;
    const RelocationRule& wechat_ = RelocationCatalog::apps()[0];
    QString first_ = home_.path(wechat_.dataPathCandidates[0]);
    QString second_ = home_.path(wechat_.dataPathCandidates[1]);
};

TEST_F(CatalogueHome, ExistingDataFolderIsARealFolderAndTheLargerOfTwo) {
    EXPECT_EQ(wechat_.existingDataURL(home_.home()), std::nullopt);

    // A migrated folder is a link: it is no data folder, nor is a plain file.
    QDir().mkpath(QFileInfo(first_).absolutePath());
    QDir().mkpath(home_.root() + QStringLiteral("/external"));
    ASSERT_EQ(::symlink(QFile::encodeName(home_.root() + QStringLiteral("/external")).constData(),
                        QFile::encodeName(first_).constData()),
              0);
    writeFile(second_);
    EXPECT_EQ(wechat_.existingDataURL(home_.home()), std::nullopt);
    QFile::remove(second_);
    QDir().mkpath(second_);
    EXPECT_EQ(wechat_.existingDataURL(home_.home()), second_);

    // Two real folders: the larger by allocated size, the first on a tie.
    QFile::remove(first_);
    QDir().mkpath(first_);
    EXPECT_EQ(wechat_.existingDataURL(home_.home()), first_);
    writeFile(second_ + QStringLiteral("/msg.db"), QByteArray(64 * 1024, 'm'));
    EXPECT_EQ(wechat_.existingDataURL(home_.home()), second_);
    writeFile(first_ + QStringLiteral("/msg.db"), QByteArray(64 * 1024, 'n'));
    EXPECT_EQ(wechat_.existingDataURL(home_.home()), first_);
    writeFile(first_ + QStringLiteral("/msg.db"), QByteArray(4 * 1024, 'n'));
    EXPECT_EQ(wechat_.existingDataURL(home_.home()), second_);
}

TEST_F(CatalogueHome, InstalledWhenAnyBundleIdentifierHasAnAppBundle) {
    const QString apps = home_.makeDir(QStringLiteral("Applications"));
    FileSystemInstalledApps installed({apps});
    RelocationRule rule = RelocationCatalog::apps()[1];
    rule.bundleIDs = {QStringLiteral("com.example.absent"), QStringLiteral("com.tencent.qq")};
    EXPECT_FALSE(rule.isInstalled(installed));
    EXPECT_FALSE(RelocationCatalog::browsers()[5].isInstalled(installed));

    writeFile(apps + QStringLiteral("/QQ.app/Contents/Info.plist"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>com.tencent.qq</string></dict></plist>\n");
    EXPECT_TRUE(rule.isInstalled(installed));
    EXPECT_TRUE(RelocationCatalog::apps()[1].isInstalled(installed));
    EXPECT_FALSE(RelocationCatalog::apps()[0].isInstalled(installed));
}

}  // namespace
}  // namespace tarnwick::test

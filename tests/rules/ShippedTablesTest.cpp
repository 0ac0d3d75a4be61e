#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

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
    EXPECT_EQ(en.keys(), zh.keys());
    EXPECT_TRUE(en.contains("update.rules.checkFailed"));
}

}  // namespace
}  // namespace tarnwick

#pragma once
#include "cleanup/CleanupFixture.h"
#include "platform/gui/Launcher.h"
#include "promotions/PromotionStore.h"
#include "promotions/ui/PromotionCardView.h"

#include <QAbstractButton>
#include <QLabel>
#include <QRegularExpression>
#include <QWidget>

#include "core/ui/FittedLabel.h"

namespace tarnwick::test {

// A cleanup store over a fixture home whose texts come from the shipped tables, plus what the screens
// reach besides it: a recording launcher and a promotion store with one item.
class ScreensFixture : public CleanupFixture {
public:
    FakeLauncher launcher;
    std::unique_ptr<PromotionStore> promotions;

    void SetUp() override
    {
        CleanupFixture::SetUp();
        standard->set(LanguageStore::appLanguageKey, QStringLiteral("en"));
        LanguageStore::Configuration config;
        config.tablesFolder = QStringLiteral(":/i18n");
        config.defaults = standard.get();
        config.platform = &platform;
        languages = std::make_unique<LanguageStore>(config);

        PromotionStore::Configuration promo;
        PromotionItem item;
        item.id = QStringLiteral("p1");
        item.icon = QStringLiteral("gift");
        item.title = {{QStringLiteral("en"), QStringLiteral("A friendly tool")},
                      {QStringLiteral("zh-Hans"), QStringLiteral("好用的工具")}};
        item.url = QStringLiteral("https://example.com/tool");
        promo.baseline = PromotionConfig{QStringLiteral("1"), {item}};
        promo.cachePath = scratch.filePath(QStringLiteral("promotions.json"));
        promo.defaults = standard.get();
        promo.platform = &platform;
        promo.launcher = &launcher;
        promo.sendEvent = [](const QString&, const QHash<QString, QString>&) {};
        promo.log = [](const QString&, const QString&) {};
        promotions = std::make_unique<PromotionStore>(promo);
    }

    static CleanupRuleSet rulesOf(QList<RuleCategory> categories)
    {
        CleanupRuleSet rules = CleanupRuleSet::empty();
        rules.categories = std::move(categories);
        return rules;
    }

    // An item that applies on every machine.
    static RuleItem applying(RuleItem made)
    {
        made.detect = DetectRule{std::nullopt, std::nullopt, std::nullopt, 0};
        return made;
    }
};

template <class T = QWidget>
T* child(const QWidget& root, const QString& name)
{
    return root.findChild<T*>(name);
}

// Present and shown (as far as the root is concerned).
inline bool shown(const QWidget& root, const QString& name)
{
    const QWidget* found = root.findChild<QWidget*>(name);
    return found && found->isVisibleTo(&root);
}

inline QString textOf(const QWidget& root, const QString& name)
{
    if (auto* label = root.findChild<QLabel*>(name))
        return label->text();
    if (auto* button = root.findChild<QAbstractButton*>(name))
        return button->text();
    if (auto* fitted = root.findChild<FittedLabel*>(name))
        return fitted->text();
    return {};
}

// Every text the root shows that looks like a table key ("done.emptyTrash"): a lookup that found nothing.
inline QStringList rawKeysShown(const QWidget& root)
{
    static const QRegularExpression key(QStringLiteral("^[a-z][A-Za-z0-9]*(\\.[A-Za-z0-9]+)+$"));
    QStringList found;
    const auto check = [&](const QWidget* widget, const QString& text) {
        if (widget->isVisibleTo(&root) && key.match(text.trimmed()).hasMatch())
            found << widget->objectName() + QStringLiteral(": ") + text;
    };
    for (const QLabel* label : root.findChildren<QLabel*>())
        check(label, label->text());
    for (const QAbstractButton* button : root.findChildren<QAbstractButton*>())
        check(button, button->text());
    for (const FittedLabel* fitted : root.findChildren<FittedLabel*>())
        check(fitted, fitted->text());
    return found;
}

// Labels of the cycle screens that would read their text as markup (the promotion card, built elsewhere,
// shows its own badge text).
inline QStringList labelsReadingMarkup(const QWidget& root)
{
    QStringList found;
    for (const QLabel* label : root.findChildren<QLabel*>()) {
        bool inPromotion = false;
        for (const QWidget* up = label; up && up != &root; up = up->parentWidget())
            inPromotion = inPromotion || qobject_cast<const PromotionCard*>(up);
        if (!inPromotion && !label->text().isEmpty() && label->textFormat() != Qt::PlainText)
            found << label->objectName();
    }
    return found;
}

}  // namespace tarnwick::test

#include "core/LanguageStore.h"

#include "core/PluralRules.h"
#include "platform/home/Defaults.h"
#include "platform/system/PlatformInfo.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QThread>

namespace tarnwick {

LanguageStore::Table::Table(QString language, QHash<QString, QString> texts)
    : language_(std::move(language)), texts_(std::move(texts))
{
    for (auto it = texts_.cbegin(); it != texts_.cend(); ++it)
        keysByText_.insert(it.value(), it.key());
}

std::optional<QString> LanguageStore::Table::keyOf(const QString& text) const
{
    if (const auto key = keysByText_.constFind(text); key != keysByText_.cend())
        return *key;
    return std::nullopt;
}

std::optional<LanguageStore::Table> LanguageStore::Table::load(const QString& path, const QString& language)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    if (!document.isObject())
        return std::nullopt;
    QHash<QString, QString> texts;
    const QJsonObject object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it)
        if (it.value().isString())
            texts.insert(it.key(), it.value().toString());
    return Table(language, std::move(texts));
}

QString LanguageStore::Table::text(const QString& key) const
{
    return texts_.value(key, key);
}

QString LanguageStore::Table::textFor(const QString& key, const QVariantList& args) const
{
    for (const QVariant& arg : args) {
        switch (arg.typeId()) {
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong: return plural(key, arg.toLongLong());
        default: break;
        }
    }
    return text(key);
}

QString LanguageStore::Table::plural(const QString& key, qint64 count) const
{
    const QString form = pluralCategory(language_, count);
    if (const auto variant = texts_.constFind(key + u'#' + form); variant != texts_.cend())
        return *variant;
    return text(key);
}

LanguageStore::LanguageStore() : LanguageStore(Configuration{}) {}

LanguageStore::LanguageStore(Configuration configuration, QObject* parent)
    : QObject(parent), config_(std::move(configuration))
{
    const QDir folder(config_.tablesFolder);
    for (const QString& name : folder.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name)) {
        const QString language = name.chopped(5);
        if (auto table = Table::load(folder.filePath(name), language))
            tables_.insert(language, std::make_shared<const Table>(std::move(*table)));
    }
    english_ = tables_.value(QStringLiteral("en"));
    applyChoiceToPlatform(storedChoice());
    reloadBundle();
}

LanguageStore& LanguageStore::shared()
{
    static LanguageStore* store = [] {
        auto* created = new LanguageStore();
        if (QCoreApplication* app = QCoreApplication::instance(); app && created->thread() != app->thread())
            created->moveToThread(app->thread());
        return created;
    }();
    return *store;
}

Defaults& LanguageStore::defaults() const
{
    return config_.defaults ? *config_.defaults : Defaults::standard();
}

const QStringList& LanguageStore::pickerLanguages()
{
    static const QStringList codes = {"en",    "zh-Hans", "zh-Hant", "ja", "ko", "ar", "de", "es", "fr", "it",
                                      "pt-BR", "ru",      "hi",      "vi", "th", "id", "tr", "uk", "pl", "nl"};
    return codes;
}

QString LanguageStore::storedChoice() const
{
    // Only a code the picker offers counts, so a stale or foreign value cannot pin an odd language.
    const std::optional<QString> stored = defaults().string(appLanguageKey);
    if (!stored || !pickerLanguages().contains(*stored))
        return system;
    return *stored;
}

QString LanguageStore::selectedLanguage() const
{
    return storedChoice();
}

void LanguageStore::applyChoiceToPlatform(const QString& choice)
{
    if (choice == system)
        defaults().remove(appleLanguagesKey);
    else
        defaults().set(appleLanguagesKey, QStringList{choice});
}

void LanguageStore::setSelectedLanguage(const QString& language)
{
    defaults().set(appLanguageKey, language);
    applyChoiceToPlatform(storedChoice());
    reloadBundle();
    setToken(token_ + 1);
    QMetaObject::invokeMethod(this, &LanguageStore::languageChanged, Qt::QueuedConnection);
}

std::shared_ptr<const LanguageStore::Table> LanguageStore::systemTable() const
{
    // The application's own pick for the system setting: the first preferred language we ship,
    // by its full tag, its language and script, or its language alone.
    const PlatformInfo& platform = config_.platform ? *config_.platform : PlatformInfo::system();
    for (const QString& tag : platform.preferredLanguages()) {
        const QLocale locale(tag);
        const QString language = QLocale::languageToCode(locale.language());
        const QStringList candidates = {tag, language + u'-' + QLocale::scriptToCode(locale.script()), language};
        for (const QString& candidate : candidates)
            if (auto it = tables_.constFind(candidate); it != tables_.cend())
                return *it;
    }
    return english_;
}

void LanguageStore::reloadBundle()
{
    // A choice we ship no table for reads the main table, as the system setting would.
    if (auto own = tables_.constFind(storedChoice()); own != tables_.cend()) {
        bundle_.store(*own);
        return;
    }
    static const auto none = std::make_shared<const Table>();
    const std::shared_ptr<const Table> table = systemTable();
    bundle_.store(table ? table : none);
}

QString LanguageStore::effectiveLanguage() const
{
    const QString choice = storedChoice();
    if (choice != system)
        return choice;
    const PlatformInfo& platform = config_.platform ? *config_.platform : PlatformInfo::system();
    const QStringList preferred = platform.preferredLanguages();
    return preferred.isEmpty() ? QStringLiteral("en") : preferred.first();
}

bool LanguageStore::isRightToLeft() const
{
    const QString& language = bundle().language();
    return !language.isEmpty() && QLocale(language).textDirection() == Qt::RightToLeft;
}

QString LanguageStore::localized(const QString& key) const
{
    const QString text = bundle().text(key);
    if (text != key)
        return text;
    return english_ ? english_->text(key) : key;
}

QString LanguageStore::localeName() const
{
    const QString shown = bundle().language();
    const QString language = shown.isEmpty() ? QStringLiteral("en") : shown;
    const PlatformInfo& platform = config_.platform ? *config_.platform : PlatformInfo::system();
    const QString region = platform.regionCode();
    const bool named = region.size() == 2 && region.front().isLetter() && region.back().isLetter();
    return named ? language + u'-' + region.toUpper() : language;
}

std::optional<QString> LanguageStore::sayAgain(const QString& text) const
{
    const Table& current = bundle();
    if (current.holdsText(text))
        return text;
    for (const auto& table : tables_) {
        if (const auto key = table->keyOf(text); key && current.contains(*key))
            return current.text(*key);
    }
    return std::nullopt;
}

QString LanguageStore::localizedPlural(const QString& key, qint64 count) const
{
    const Table& table = bundle();
    if (table.contains(key))
        return table.plural(key, count);
    return english_ ? english_->plural(key, count) : key;
}

QString LanguageStore::siteLanguage(const QString& code)
{
    static const QStringList siteCodes = {"en",    "zh", "zh-hant", "ja", "ko", "ar", "de", "es", "fr", "it",
                                          "pt-br", "ru", "hi",      "vi", "th", "id", "tr", "uk", "pl", "nl"};
    const QStringList parts = code.toLower().split(u'-', Qt::SkipEmptyParts);
    for (qsizetype n = parts.size(); n >= 1; --n) {
        const QString candidate = parts.first(n).join(u'-');
        if (siteCodes.contains(candidate))
            return candidate;
    }
    return QStringLiteral("en");
}

QString LanguageStore::appDisplayName() const
{
    const QString key = QStringLiteral("InfoPlist.CFBundleDisplayName");
    const QString text = bundle().text(key);
    return text != key ? text : QStringLiteral("Tarnwick");
}

void LanguageStore::setToken(int token)
{
    if (token_ == token)
        return;
    token_ = token;
    emit tokenChanged(token_);
}

}  // namespace tarnwick

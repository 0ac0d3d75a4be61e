#pragma once
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <atomic>
#include <memory>
#include <optional>

namespace tarnwick {

class Defaults;
class PlatformInfo;

// The language of the user interface, chosen independently of the system's, and the look-up of
// interface texts in the tables resources/i18n/<language>.json.
class LanguageStore : public QObject {
    Q_OBJECT
    Q_PROPERTY(int token READ token WRITE setToken NOTIFY tokenChanged)
public:
    // One language's texts (dotted key -> text).
    class Table {
    public:
        Table() = default;
        Table(QString language, QHash<QString, QString> texts);
        static std::optional<Table> load(const QString& path, const QString& language);

        const QString& language() const { return language_; }
        // The text, or the key itself when the table lacks it (the plain look-up).
        QString text(const QString& key) const;
        // The text for `count` things: the variant "<key>#<form>" of the plural form the table's language uses
        // for the count ("#one" in English for 1), else the key's own text (the plain look-up).
        QString plural(const QString& key, qint64 count) const;
        // The text to fill with `args`: the plural form of its first whole-number argument, where it has one.
        QString textFor(const QString& key, const QVariantList& args) const;
        bool contains(const QString& key) const { return texts_.contains(key); }
        QStringList keys() const { return texts_.keys(); }
        // Whether `text` is one of the table's own texts (as written, not filled in), and its key.
        bool holdsText(const QString& text) const { return keysByText_.contains(text); }
        std::optional<QString> keyOf(const QString& text) const;

    private:
        QString language_;
        QHash<QString, QString> texts_;
        QHash<QString, QString> keysByText_;
    };

    struct Configuration {
        QString tablesFolder = QStringLiteral(":/i18n");
        Defaults* defaults = nullptr;            // null: the standard defaults
        const PlatformInfo* platform = nullptr;  // null: the running system
    };

    inline static const QString appLanguageKey = QStringLiteral("appLanguage");
    inline static const QString appleLanguagesKey = QStringLiteral("AppleLanguages");
    inline static const QString system = QStringLiteral("system");

    LanguageStore();
    explicit LanguageStore(Configuration configuration, QObject* parent = nullptr);

    // The process-wide store, created on first use from any thread; it belongs to the main thread.
    static LanguageStore& shared();

    // The codes the language picker offers, in its order; any of them is a valid choice.
    static const QStringList& pickerLanguages();

    // The stored choice, "system" when absent or not one of `pickerLanguages()`.
    QString selectedLanguage() const;
    // Stores the choice, loads its table and announces the change (queued).
    void setSelectedLanguage(const QString& language);
    // The choice, or for "system" the user's first preferred language ("en" when none).
    QString effectiveLanguage() const;

    // The current table's text, else the English text, else the key.
    QString localized(const QString& key) const;
    // The same for `count` things, in the plural form of the table the text comes from.
    QString localizedPlural(const QString& key, qint64 count) const;
    // A text of any shipped table said again in the current one: a failure recorded before the language
    // changed. None when no table holds it or the current one lacks its key.
    std::optional<QString> sayAgain(const QString& text) const;
    // The current language's table: the plain look-up without English fallback. Safe on any thread:
    // a table never changes once loaded and lives as long as the store; a change of language only
    // replaces which table is current.
    const Table& bundle() const { return *bundle_.load(); }
    // The current table, held: work started on another thread keeps the language it started in.
    std::shared_ptr<const Table> snapshot() const { return bundle_.load(); }
    QStringList shippedLanguages() const { return tables_.keys(); }
    // Whether the table shown is of a right-to-left language. A language chosen without a table of its own
    // shows another table's texts, and mirroring those would only scramble them.
    bool isRightToLeft() const;

    // Where dates and numbers are written: the shown table's language with the system's region, as a BCP 47
    // tag ("zh-Hans-US"), so that a date never speaks another language than the texts beside it.
    QString localeName() const;

    // The language of the web site's pages nearest to `code`, "en" when it has none.
    static QString siteLanguage(const QString& code);
    // The app's name in the current table, "Tarnwick" when it has none.
    QString appDisplayName() const;

    // Grows with each change of language; views read it to redraw on the change.
    int token() const { return token_; }
    void setToken(int token);

signals:
    void tokenChanged(int token);
    // After the choice changed: views rebuild, the application menu is re-titled.
    void languageChanged();

private:
    Defaults& defaults() const;
    QString storedChoice() const;
    void applyChoiceToPlatform(const QString& choice);
    void reloadBundle();
    std::shared_ptr<const Table> systemTable() const;

    Configuration config_;
    QHash<QString, std::shared_ptr<const Table>> tables_;
    std::shared_ptr<const Table> english_;
    std::atomic<std::shared_ptr<const Table>> bundle_;
    int token_ = 0;
};

}  // namespace tarnwick

#include "rules/CleanupRuleSet.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <cmath>

namespace tarnwick {
namespace {

// Thrown only inside this file and caught in decode(); the public interface returns a value.
struct DecodeFailure {
    RuleSetError error;
};

QString jsonTypeName(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Null: return QStringLiteral("null");
    case QJsonValue::Bool: return QStringLiteral("a Boolean");
    case QJsonValue::Double: return QStringLiteral("a number");
    case QJsonValue::String: return QStringLiteral("a string");
    case QJsonValue::Array: return QStringLiteral("an array");
    case QJsonValue::Object: return QStringLiteral("an object");
    case QJsonValue::Undefined: break;
    }
    return QStringLiteral("nothing");
}

// Strict reader: every required key present and non-null, every value of its JSON type.
class Decoder {
public:
    CleanupRuleSet ruleSet(const QJsonValue& root)
    {
        const QJsonObject object = asObject(root);
        CleanupRuleSet set;
        set.schemaVersion = requiredString(object, "schemaVersion");
        set.rulesVersion = requiredString(object, "rulesVersion");
        set.generatedAt = requiredString(object, "generatedAt");
        set.categories = requiredList(object, "categories", &Decoder::category);
        {
            const QJsonObject filters = asObject(required(object, "filters"));
            Scope scope(*this, QStringLiteral("filters"));
            for (auto it = filters.begin(); it != filters.end(); ++it) {
                Scope inner(*this, it.key());
                set.filters.insert(it.key(), filter(it.value()));
            }
        }
        {
            const QJsonObject languages = asObject(required(object, "i18n"));
            Scope scope(*this, QStringLiteral("i18n"));
            for (auto lang = languages.begin(); lang != languages.end(); ++lang) {
                Scope langScope(*this, lang.key());
                const QJsonObject table = asObject(lang.value());
                CleanupRuleSet::TextTable texts;
                for (auto text = table.begin(); text != table.end(); ++text) {
                    Scope textScope(*this, text.key());
                    texts.insert(text.key(), asString(text.value()));
                }
                set.i18n.insert(lang.key(), texts);
            }
        }
        return set;
    }

    FilterExpr filterExpr(const QJsonValue& value)
    {
        const QJsonObject object = asObject(value);
        if (present(object, "ref")) {
            Scope scope(*this, QStringLiteral("ref"));
            return FilterExpr::ref(asString(object.value(u"ref")));
        }
        for (const char* key : {"all", "any"}) {
            if (!present(object, key))
                continue;
            std::vector<FilterExpr> members;
            Scope scope(*this, QString::fromLatin1(key));
            const QJsonArray array = asArray(object.value(QLatin1String(key)));
            for (qsizetype i = 0; i < array.size(); ++i) {
                Scope index(*this, i);
                members.push_back(filterExpr(array.at(i)));
            }
            return key[1] == 'l' ? FilterExpr::all(std::move(members)) : FilterExpr::any(std::move(members));
        }
        if (present(object, "not")) {
            Scope scope(*this, QStringLiteral("not"));
            return FilterExpr::not_(filterExpr(object.value(u"not")));
        }
        fail(RuleSetError::Kind::dataCorrupted, QStringLiteral("filterExpr 必须包含 ref/all/any/not 之一"));
    }

private:
    // Keeps the key path of the value being read.
    class Scope {
    public:
        Scope(Decoder& decoder, const QString& key) : decoder_(decoder)
        {
            decoder_.path_.append(decoder_.path_.isEmpty() ? key : QLatin1Char('.') + key);
        }
        Scope(Decoder& decoder, qsizetype index) : decoder_(decoder)
        {
            decoder_.path_.append(QLatin1Char('[') + QString::number(index) + QLatin1Char(']'));
        }
        ~Scope() { decoder_.path_.removeLast(); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        Decoder& decoder_;
    };

    QStringList path_;

    [[noreturn]] void fail(RuleSetError::Kind kind, const QString& description)
    {
        throw DecodeFailure{RuleSetError{kind, path_.join(QString()), description}};
    }

    [[noreturn]] void typeMismatch(const QString& expected, const QJsonValue& found)
    {
        // A null where a value must be (an array element, a table entry) is a missing value, not a wrong type.
        if (found.isNull())
            fail(RuleSetError::Kind::valueNotFound, QStringLiteral("expected %1 but found null").arg(expected));
        fail(RuleSetError::Kind::typeMismatch,
             QStringLiteral("expected %1 but found %2").arg(expected, jsonTypeName(found)));
    }

    static bool present(const QJsonObject& object, const char* key)
    {
        const QJsonValue value = object.value(QLatin1String(key));
        return !value.isUndefined() && !value.isNull();
    }

    QJsonValue required(const QJsonObject& object, const char* key)
    {
        const QJsonValue value = object.value(QLatin1String(key));
        if (value.isUndefined()) {
            Scope scope(*this, QString::fromLatin1(key));
            fail(RuleSetError::Kind::keyNotFound,
                 QStringLiteral("required key \"%1\" is missing").arg(QLatin1String(key)));
        }
        if (value.isNull()) {
            Scope scope(*this, QString::fromLatin1(key));
            fail(RuleSetError::Kind::valueNotFound,
                 QStringLiteral("required key \"%1\" is null").arg(QLatin1String(key)));
        }
        return value;
    }

    QJsonObject asObject(const QJsonValue& value)
    {
        if (!value.isObject())
            typeMismatch(QStringLiteral("an object"), value);
        return value.toObject();
    }
    QJsonArray asArray(const QJsonValue& value)
    {
        if (!value.isArray())
            typeMismatch(QStringLiteral("an array"), value);
        return value.toArray();
    }
    QString asString(const QJsonValue& value)
    {
        if (!value.isString())
            typeMismatch(QStringLiteral("a string"), value);
        return value.toString();
    }
    bool asBool(const QJsonValue& value)
    {
        if (!value.isBool())
            typeMismatch(QStringLiteral("a Boolean"), value);
        return value.toBool();
    }
    qint64 asInteger(const QJsonValue& value)
    {
        if (!value.isDouble())
            typeMismatch(QStringLiteral("an integer"), value);
        // Integers come back exactly; a whole double inside the 64-bit range is accepted as well.
        const qint64 exact = value.toInteger(0);
        if (exact != 0 || value.toDouble() == 0.0)
            return exact;
        fail(RuleSetError::Kind::typeMismatch,
             QStringLiteral("number %1 is not a whole 64-bit integer").arg(value.toDouble(), 0, 'g', 17));
    }
    QStringList asStringList(const QJsonValue& value)
    {
        const QJsonArray array = asArray(value);
        QStringList list;
        for (qsizetype i = 0; i < array.size(); ++i) {
            Scope scope(*this, i);
            list.append(asString(array.at(i)));
        }
        return list;
    }
    template <typename Enum>
    Enum asEnum(const QJsonValue& value)
    {
        const QString raw = asString(value);
        const std::optional<Enum> parsed = enumFromRawValue<Enum>(raw);
        if (!parsed)
            fail(RuleSetError::Kind::dataCorrupted,
                 QStringLiteral("cannot initialize from invalid value \"%1\"").arg(raw));
        return *parsed;
    }

    // Reads a required key with `read`, inside that key's scope.
    template <typename Read>
    auto readRequired(const QJsonObject& object, const char* key, Read read)
    {
        const QJsonValue value = required(object, key);
        Scope scope(*this, QString::fromLatin1(key));
        return (this->*read)(value);
    }
    // Reads an optional key: absent or null gives none.
    template <typename Read>
    auto readOptional(const QJsonObject& object, const char* key, Read read)
        -> std::optional<decltype((this->*read)(QJsonValue()))>
    {
        if (!present(object, key))
            return std::nullopt;
        Scope scope(*this, QString::fromLatin1(key));
        return (this->*read)(object.value(QLatin1String(key)));
    }

    QString requiredString(const QJsonObject& o, const char* key) { return readRequired(o, key, &Decoder::asString); }
    bool requiredBool(const QJsonObject& o, const char* key) { return readRequired(o, key, &Decoder::asBool); }
    qint64 requiredInteger(const QJsonObject& o, const char* key) { return readRequired(o, key, &Decoder::asInteger); }
    template <typename Enum>
    Enum requiredEnum(const QJsonObject& o, const char* key)
    {
        return readRequired(o, key, &Decoder::asEnum<Enum>);
    }

    template <typename T>
    QList<T> requiredList(const QJsonObject& object, const char* key, T (Decoder::*readElement)(const QJsonValue&))
    {
        const QJsonValue value = required(object, key);
        Scope scope(*this, QString::fromLatin1(key));
        const QJsonArray array = asArray(value);
        QList<T> list;
        list.reserve(array.size());
        for (qsizetype i = 0; i < array.size(); ++i) {
            Scope index(*this, i);
            list.append((this->*readElement)(array.at(i)));
        }
        return list;
    }

    RuleCategory category(const QJsonValue& value)
    {
        const QJsonObject o = asObject(value);
        RuleCategory c;
        c.id = requiredString(o, "id");
        c.titleKey = requiredString(o, "titleKey");
        c.tipsKey = requiredString(o, "tipsKey");
        c.order = requiredInteger(o, "order");
        c.channels = readOptional(o, "channels", &Decoder::asStringList);
        c.items = requiredList(o, "items", &Decoder::item);
        return c;
    }

    RuleItem item(const QJsonValue& value)
    {
        const QJsonObject o = asObject(value);
        RuleItem i;
        i.id = requiredString(o, "id");
        i.titleKey = requiredString(o, "titleKey");
        i.tipsKey = requiredString(o, "tipsKey");
        i.recommend = requiredBool(o, "recommend");
        i.fastmode = readOptional(o, "fastmode", &Decoder::asBool);
        i.showActions = readOptional(o, "showActions", &Decoder::asBool);
        i.requires_ = requiredEnum<PermissionTier>(o, "requires");
        i.regions = readOptional(o, "regions", &Decoder::asStringList);
        i.minOS = readOptional(o, "minOS", &Decoder::asString);
        i.maxOS = readOptional(o, "maxOS", &Decoder::asString);
        i.appVersionRegex = readOptional(o, "appVersionRegex", &Decoder::asString);
        i.detect = readOptional(o, "detect", &Decoder::detectRule);
        i.actions = requiredList(o, "actions", &Decoder::action);
        return i;
    }

    DetectRule detectRule(const QJsonValue& value)
    {
        const QJsonObject o = asObject(value);
        DetectRule d;
        d.bundleId = readOptional(o, "bundleId", &Decoder::asString);
        d.bundleIds = readOptional(o, "bundleIds", &Decoder::asStringList);
        d.appPath = readOptional(o, "appPath", &Decoder::asString);
        d.minBytes = readOptional(o, "minBytes", &Decoder::asInteger);
        return d;
    }

    RuleAction action(const QJsonValue& value)
    {
        const QJsonObject o = asObject(value);
        RuleAction a;
        a.id = requiredString(o, "id");
        a.titleKey = requiredString(o, "titleKey");
        a.type = requiredEnum<ActionType>(o, "type");
        a.recommend = requiredBool(o, "recommend");
        a.requires_ = readOptional(o, "requires", &Decoder::asEnum<PermissionTier>);
        a.minOS = readOptional(o, "minOS", &Decoder::asString);
        a.maxOS = readOptional(o, "maxOS", &Decoder::asString);
        a.paths = requiredList(o, "paths", &Decoder::path);
        a.filters = readOptional(o, "filters", &Decoder::filterExpr);
        a.cleanEmptyFolder = readOptional(o, "cleanEmptyFolder", &Decoder::asBool);
        a.cleanHiddenFile = readOptional(o, "cleanHiddenFile", &Decoder::asBool);
        a.keepLanguages = readOptional(o, "keepLanguages", &Decoder::asStringList);
        a.excludedNames = readOptional(o, "excludedNames", &Decoder::asStringList);
        return a;
    }

    RulePath path(const QJsonValue& value)
    {
        const QJsonObject o = asObject(value);
        RulePath p;
        p.type = requiredEnum<PathKind>(o, "type");
        p.value = requiredString(o, "value");
        p.specialKind = readOptional(o, "specialKind", &Decoder::asString);
        p.specialScope = readOptional(o, "specialScope", &Decoder::asString);
        p.value1 = readOptional(o, "value1", &Decoder::asString);
        p.level = requiredInteger(o, "level");
        p.filenameRegex = readOptional(o, "filenameRegex", &Decoder::asString);
        p.filters = readOptional(o, "filters", &Decoder::filterExpr);
        return p;
    }

    RuleFilter filter(const QJsonValue& value)
    {
        const QJsonObject o = asObject(value);
        RuleFilter f;
        f.column = requiredEnum<FilterColumn>(o, "column");
        f.relation = requiredEnum<FilterRelation>(o, "relation");
        f.value = requiredString(o, "value");
        f.action = requiredEnum<FilterDisposition>(o, "action");
        return f;
    }
};

}  // namespace

std::expected<CleanupRuleSet, RuleSetError> CleanupRuleSet::decode(const QByteArray& json)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return std::unexpected(RuleSetError{RuleSetError::Kind::dataCorrupted, QString(),
                                            QStringLiteral("the data is not valid JSON: %1 at offset %2")
                                                .arg(parseError.errorString())
                                                .arg(parseError.offset)});
    const QJsonValue root = document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
    try {
        return Decoder().ruleSet(root);
    } catch (const DecodeFailure& failure) {
        return std::unexpected(failure.error);
    }
}

CleanupRuleSet CleanupRuleSet::empty()
{
    return CleanupRuleSet{QStringLiteral("1.0.0"), QStringLiteral("0.0.0.0"), QString(), {}, {}, {}};
}

QString CleanupRuleSet::localizedText(const QString& key, const QString& language) const
{
    for (const QString& lang : {language, QStringLiteral("en")}) {
        const auto table = i18n.constFind(lang);
        if (table == i18n.cend())
            continue;
        const QString text = table->value(key);
        if (!text.isEmpty())
            return text;
    }
    return key;
}

}  // namespace tarnwick

#include "rules/RulesManifest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace tarnwick {
namespace {

struct Reader {
    QString failure;

    bool fail(const QString& key, const char* what)
    {
        if (failure.isEmpty())
            failure = QStringLiteral("manifest key \"%1\": %2").arg(key, QLatin1String(what));
        return false;
    }

    static bool present(const QJsonObject& o, const char* key)
    {
        const QJsonValue v = o.value(QLatin1String(key));
        return !v.isUndefined() && !v.isNull();
    }

    QString string(const QJsonObject& o, const char* key)
    {
        const QJsonValue v = o.value(QLatin1String(key));
        if (!v.isString())
            fail(QLatin1String(key), v.isUndefined() || v.isNull() ? "missing" : "expected a string");
        return v.toString();
    }
    std::optional<QString> optionalString(const QJsonObject& o, const char* key)
    {
        if (!present(o, key))
            return std::nullopt;
        return string(o, key);
    }
    qint64 integer(const QJsonObject& o, const char* key)
    {
        const QJsonValue v = o.value(QLatin1String(key));
        if (!v.isDouble()) {
            fail(QLatin1String(key), v.isUndefined() || v.isNull() ? "missing" : "expected an integer");
            return 0;
        }
        const qint64 exact = v.toInteger(0);
        if (exact == 0 && v.toDouble() != 0.0)
            fail(QLatin1String(key), "not a whole 64-bit integer");
        return exact;
    }
    QJsonObject object(const QJsonObject& o, const char* key)
    {
        const QJsonValue v = o.value(QLatin1String(key));
        if (!v.isObject())
            fail(QLatin1String(key), v.isUndefined() || v.isNull() ? "missing" : "expected an object");
        return v.toObject();
    }
};

}  // namespace

bool RulesManifest::isPlainFileName(const QString& name)
{
    if (name.isEmpty() || name == u"." || name == u"..")
        return false;
    for (QChar c : name)
        if (c == u'/' || c == u'\\' || c.unicode() < 0x20 || c.unicode() == 0x7f ||
            c.category() == QChar::Other_Control)
            return false;
    return true;
}

std::expected<RulesManifest, QString> RulesManifest::decode(const QByteArray& json)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return std::unexpected(QStringLiteral("manifest is not valid JSON: ") + parseError.errorString());
    if (!document.isObject())
        return std::unexpected(QStringLiteral("manifest is not a JSON object"));
    const QJsonObject root = document.object();
    Reader r;
    RulesManifest m;
    m.version = r.string(root, "version");
    m.minClient = r.optionalString(root, "minClient");
    m.minHelperVersion = r.optionalString(root, "minHelperVersion");
    m.rollout = r.integer(root, "rollout");
    if (Reader::present(root, "regions")) {
        const QJsonValue regions = root.value(u"regions");
        QStringList list;
        if (!regions.isArray())
            r.fail(QStringLiteral("regions"), "expected an array");
        for (const QJsonValue& region : regions.toArray()) {
            if (!region.isString())
                r.fail(QStringLiteral("regions"), "expected strings");
            list.append(region.toString());
        }
        m.regions = list;
    }
    const QJsonObject rules = r.object(r.object(root, "files"), "rules");
    m.files.rules.name = r.string(rules, "name");
    m.files.rules.sha256 = r.string(rules, "sha256");
    m.files.rules.size = r.integer(rules, "size");
    m.sig = r.string(root, "sig");
    if (!r.failure.isEmpty())
        return std::unexpected(r.failure);
    if (!isPlainFileName(m.files.rules.name))
        return std::unexpected(QStringLiteral("manifest key \"files.rules.name\": not a plain file name"));
    return m;
}

}  // namespace tarnwick

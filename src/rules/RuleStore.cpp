#include "rules/RuleStore.h"

#include "core/Integrity.h"
#include "core/OperationLog.h"
#include "platform/home/AppPaths.h"
#include "platform/fs/AtomicWriter.h"
#include "platform/data/Crypto.h"
#include "platform/home/Defaults.h"
#include "platform/fs/StoredFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace tarnwick::RuleStore {
namespace {

const QString kCounterKey = QStringLiteral("rules.consecutiveParseFailures");
const QString kRulesFile = QStringLiteral("rules.json");
const QString kMetadataFile = QStringLiteral("rules.metadata.json");
// A digest and a signature; anything near this size is not a file we wrote.
constexpr qint64 kMaxMetadataBytes = 64 * 1024;

Defaults& defaultsOf(const Context& context)
{
    return context.defaults ? *context.defaults : Defaults::standard();
}

void postLog(const Context& context, const QString& message)
{
    const QString category = QStringLiteral("update");
    if (context.log) {
        context.log(category, message);
        return;
    }
    OperationLog::shared().post(category, message);
}

std::unexpected<RuleSetError> fileError(const QString& description)
{
    return std::unexpected(RuleSetError{RuleSetError::Kind::fileSystem, QString(), description});
}

// The two installed files, read through one descriptor of a regular file and never past what validation
// could accept. Anything larger is no file we wrote; that and anything else in their place (a
// FIFO, a device, a link, a folder) is moved aside unopened, so the next load finds nothing there.
std::optional<QByteArray> readInstalled(const QString& path, qint64 maxBytes)
{
    const auto data = StoredFile::read(path, maxBytes, StoredFile::Links::refuse);
    if (data)
        return *data;
    if (data.error() == StoredFile::ReadError::notRegular || data.error() == StoredFile::ReadError::tooLarge)
        (void)StoredFile::setAside(path);
    return std::nullopt;
}

QString sha256Hex(const QByteArray& bytes)
{
    return SHA256Digest{sha256(bytes)}.hexString();
}

bool verifySignature(const Context& context, const QByteArray& bytes, const QString& signature)
{
    return context.publicKeyBase64.isEmpty() ? verifyEd25519Signature(bytes, signature)
                                             : verifyEd25519Signature(bytes, signature, context.publicKeyBase64);
}

// Puts `from` in place of `to`, replacing it when it exists.
std::expected<void, RuleSetError> replaceItem(const QString& from, const QString& to)
{
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
        return fileError(
            QStringLiteral("cannot move %1 to %2: %3").arg(from, to, QString::fromLocal8Bit(std::strerror(errno))));
    return {};
}

std::optional<CleanupRuleSet> loadActiveChecked(const QString& folder, const Context& context)
{
    const auto rules = readInstalled(folder + u'/' + kRulesFile, maxFileSize);
    if (!rules)
        return std::nullopt;
    const auto metadataBytes = readInstalled(folder + u'/' + kMetadataFile, kMaxMetadataBytes);
    if (!metadataBytes)
        return std::nullopt;
    const auto metadata = DownloadedRuleMetadata::decode(*metadataBytes);
    if (!metadata || sha256Hex(*rules) != metadata->sha256)
        return std::nullopt;
    if (!verifySignature(context, *rules, metadata->signature))
        return std::nullopt;
    auto validated = validate(*rules);
    if (!validated)
        return std::nullopt;
    return std::move(*validated);
}

}  // namespace

QByteArray DownloadedRuleMetadata::encoded() const
{
    return QJsonDocument(QJsonObject{{QStringLiteral("sha256"), sha256}, {QStringLiteral("signature"), signature}})
        .toJson(QJsonDocument::Compact);
}

std::optional<DownloadedRuleMetadata> DownloadedRuleMetadata::decode(const QByteArray& json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const QJsonValue sha = object.value(u"sha256");
    const QJsonValue signature = object.value(u"signature");
    if (!sha.isString() || !signature.isString())
        return std::nullopt;
    return DownloadedRuleMetadata{sha.toString(), signature.toString()};
}

const Context& Context::standard()
{
    static const Context context;
    return context;
}

QString rulesDirectory(const Context& context)
{
    QString folder = context.rulesDirectory;
    if (folder.isEmpty()) {
        // dataFolder() falls back to a private folder of ours, never a shared temporary path.
        const auto data = AppPaths::dataFolder();
        folder = (data ? *data : AppPaths::preferredDataFolder()) + QStringLiteral("/rules");
    }
    QDir().mkpath(folder);
    return folder;
}

std::optional<CleanupRuleSet> loadActive(const Context& context)
{
    const QString folder = rulesDirectory(context);
    // A link in the file's place counts as a file there, even one that leads nowhere.
    struct stat st {};
    if (::lstat(QFile::encodeName(folder + u'/' + kRulesFile).constData(), &st) != 0)
        return std::nullopt;
    if (auto loaded = loadActiveChecked(folder, context))
        return loaded;
    recordParseFailure(context);
    postLog(context, QStringLiteral("rules.downloaded.invalid — fallback to baseline"));
    return std::nullopt;
}

CleanupRuleSet loadBaseline(const Context& context)
{
    QFile file(context.baselinePath);
    if (file.open(QIODevice::ReadOnly)) {
        if (auto decoded = CleanupRuleSet::decode(file.readAll()))
            return std::move(*decoded);
    }
    postLog(context, QStringLiteral("rules.baseline.missing — fallback to empty ruleset"));
    return CleanupRuleSet::empty();
}

std::expected<CleanupRuleSet, RuleSetError> install(const QByteArray& bytes, const QString& signatureBase64,
                                                    const Context& context)
{
    auto validated = validate(bytes);
    if (!validated)
        return validated;
    if (!verifySignature(context, bytes, signatureBase64))
        return std::unexpected(
            RuleSetError{RuleSetError::Kind::readCorrupt, QString(), QStringLiteral("规则签名校验失败")});

    const QByteArray metadata = DownloadedRuleMetadata{sha256Hex(bytes), signatureBase64}.encoded();
    const QString folder = rulesDirectory(context);
    const QString rulesPath = folder + u'/' + kRulesFile;
    const QString metadataPath = folder + u'/' + kMetadataFile;
    const QString suffix = QStringLiteral(".tmp");

    if (auto written = AtomicWriter::write(rulesPath + suffix, bytes); !written)
        return fileError(written.error());
    if (auto written = AtomicWriter::write(metadataPath + suffix, metadata); !written)
        return fileError(written.error());
    if (auto moved = replaceItem(rulesPath + suffix, rulesPath); !moved)
        return std::unexpected(moved.error());
    if (auto moved = replaceItem(metadataPath + suffix, metadataPath); !moved)
        return std::unexpected(moved.error());

    defaultsOf(context).set(kCounterKey, 0);
    return validated;
}

void recordParseFailure(const Context& context)
{
    Defaults& defaults = defaultsOf(context);
    const qint64 n = defaults.integer(kCounterKey) + 1;
    defaults.set(kCounterKey, n);
    if (n < rollbackAfterFailures)
        return;
    const QString folder = rulesDirectory(context);
    QFile::remove(folder + u'/' + kRulesFile);
    QFile::remove(folder + u'/' + kMetadataFile);
    defaults.set(kCounterKey, 0);
    postLog(context, QStringLiteral("rules.rollback.to-baseline after %1 failures").arg(n));
}

}  // namespace tarnwick::RuleStore

/*
 * Translates failure words and errno values into texts of one language table, going by exact
 * wording or number. Fixed lists tie errors, phrases and openings to text keys; knownWords() folds
 * the first two into one hash that said() and known() share. The said() overload taking a store
 * first tries its other languages, then hands over to the one taking a table. That one goes from
 * the surest match to the loosest and ends by quoting the words inside a sentence, while known()
 * gives none instead. A key counts only when the table contains it, so a match without a text
 * falls through to the next step.
 */
#include "core/OutsideWords.h"

#include "helper/allowlist/HelperProtocol.h"
#include "platform/data/Format.h"

#include <QHash>
#include <QSet>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <locale.h>

namespace tarnwick::OutsideWords {
namespace {

// The errors a user meets when files are moved, removed or copied, and when the helper is asked.
const std::pair<int, const char*> kErrors[] = {
    {EACCES, "error.system.eacces"},   {EPERM, "error.system.eperm"},       {ENOENT, "error.system.enoent"},
    {EBUSY, "error.system.ebusy"},     {ENOSPC, "error.system.enospc"},     {EDQUOT, "error.system.edquot"},
    {EROFS, "error.system.erofs"},     {EEXIST, "error.system.eexist"},     {ENOTEMPTY, "error.system.enotempty"},
    {EXDEV, "error.system.exdev"},     {EIO, "error.system.eio"},           {ELOOP, "error.system.eloop"},
    {ENAMETOOLONG, "error.system.enametoolong"},                            {ETXTBSY, "error.system.etxtbsy"},
    {EISDIR, "error.system.eisdir"},   {ENOTDIR, "error.system.enotdir"},   {EINVAL, "error.system.einval"},
    {ENOMEM, "error.system.enomem"},   {ETIMEDOUT, "error.system.etimedout"},
    {ECONNREFUSED, "error.system.econnrefused"},
};

// The helper's and the connection's own words, as they come over the socket.
const std::pair<const char*, const char*> kPhrases[] = {
    {HelperProtocol::kPathNotAllowed, "error.outside.pathNotAllowed"},
    {HelperProtocol::kSymlinkEscapesAllowlist, "error.outside.pathNotAllowed"},
    {HelperProtocol::kFileChanged, "error.outside.fileChanged"},
    {HelperProtocol::kFolderChangedWhileChecked, "error.outside.fileChanged"},
    {HelperProtocol::kSocketInFolder, "error.outside.socketInFolder"},
    {HelperProtocol::kDeviceInFolder, "error.outside.deviceInFolder"},
    {HelperProtocol::kMountPointInItem, "error.outside.mountPointInItem"},
    {HelperProtocol::kNotAuthorized, "error.outside.notAuthorized"},
    {HelperProtocol::kSnapshotNotFound, "error.outside.snapshotNotFound"},
    {HelperProtocol::kInvalidSnapshotName, "error.outside.invalidSnapshotName"},
    {HelperProtocol::kInvalidPayload, "error.outside.invalidRequest"},
    {HelperProtocol::kInvalidTrashDir, "error.outside.invalidRequest"},
    {HelperProtocol::kNoConsoleUser, "error.outside.noConsoleUser"},
    {"no reply from helper", "error.outside.noReply"},
    {"invalid reply from helper", "error.outside.invalidReply"},
    {"connection refused by server", "error.outside.connectionRefused"},
    {"connection invalidated", "error.outside.connectionLost"},
    {"connection interrupted", "error.outside.connectionLost"},
    {"protocol violation", "error.outside.invalidReply"},
    // The helper client's own texts.
    {"特权助手连接中断", "error.outside.connectionLost"},
    {"特权助手未在预期时间内响应", "error.outside.noReply"},
    // The Trash's.
    {"The item changed since it was listed", "error.outside.fileChanged"},
    {"The item is in the Trash already", "error.outside.inTrashAlready"},
    {"The Trash folder itself cannot be moved to the Trash", "error.outside.trashItself"},
    // The network's, as the platform words them.
    {"The connection was refused", "error.network.refused"},
    {"The server closed the connection", "error.network.closed"},
    {"The server could not be found", "error.network.hostNotFound"},
    {"The server did not answer in time", "error.network.timeout"},
    {"The secure connection could not be set up", "error.network.tls"},
    {"The proxy refused the connection", "error.network.proxyRefused"},
    {"The proxy could not be used", "error.network.proxy"},
    {"The network is not available", "error.network.unavailable"},
    {"The server sent the request elsewhere (a redirect not followed)", "error.network.redirect"},
    {"The server's answer could not be used", "error.network.other"},
};

// Words with a part of their own: the key's text takes that part, itself said again.
const std::pair<const char*, const char*> kPrefixes[] = {
    {"The Trash could not be opened: ", "error.outside.trashNotOpened"},
    {"No Trash was found on the file system of ", "error.outside.noTrashOn"},
};

// A null `locale` means the process's current one. The C string is copied into a QString at once,
// so the result outlives both the library's buffer and the locale object.
QString description(int error, locale_t locale)
{
    return QString::fromLocal8Bit(locale ? ::strerror_l(error, locale) : std::strerror(error));
}

// What the system says for each known error, in its own locale and in the C locale the helper speaks.
const QHash<QString, QString>& knownWords()
{
    // Built once, on the first call, and never changed after. The system's descriptions are
    // therefore those of the process locale at that moment.
    static const QHash<QString, QString> words = [] {
        QHash<QString, QString> made;
        // When this fails `c` is null, and description() then falls back to the process locale, so
        // the table is still filled.
        const locale_t c = ::newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
        for (const auto& [error, key] : kErrors) {
            // Both wordings lead to the same key: "Permission denied" from the C locale and its
            // counterpart in the process locale both find "error.system.eacces". Where the two are
            // equal, the second insert changes nothing.
            made.insert(description(error, c), QString::fromLatin1(key));
            made.insert(description(error, nullptr), QString::fromLatin1(key));
        }
        // Only after the loop, since description() uses `c` for every error.
        if (c)
            ::freelocale(c);
        // Added last, so a phrase spelled like an error description takes over its entry. Look-ups
        // compare the whole text and its case, so each phrase must match its sender's wording
        // exactly.
        for (const auto& [phrase, key] : kPhrases)
            made.insert(QString::fromUtf8(phrase), QString::fromLatin1(key));
        return made;
    }();
    return words;
}

}  // namespace

QString said(const QString& words, const LanguageStore::Table& texts)
{
    // Tools often end their output with a newline, which would defeat the exact look-ups below.
    // Empty words and the table's own texts go back untrimmed, just as they came; wrapping the
    // latter would quote our own sentence inside another.
    const QString trimmed = words.trimmed();
    if (trimmed.isEmpty() || texts.holdsText(trimmed))
        return words;
    if (const auto key = knownWords().constFind(trimmed); key != knownWords().cend() && texts.contains(*key))
        return texts.text(*key);
    // Reached only when the whole text is unknown. "The Trash could not be opened: Permission
    // denied" leaves "Permission denied", which becomes the text of "error.system.eacces" and then
    // fills the sentence of "error.outside.trashNotOpened".
    for (const auto& [prefix, key] : kPrefixes) {
        const QString start = QString::fromUtf8(prefix);
        if (trimmed.startsWith(start) && texts.contains(QString::fromLatin1(key))) {
            // Never empty: the prefixes end in a space and `trimmed` does not. It is also shorter
            // than `trimmed`, so the recursion below comes to an end.
            const QString rest = trimmed.mid(start.size());
            // A path stays as it is; an error is said too.
            const QString part = rest.startsWith(u'/') ? rest : said(rest, texts);
            return formatLocalized(texts.text(QString::fromLatin1(key)), {part});
        }
    }
    // Nothing matched: the words are kept in full as the argument, so no detail of the failure is
    // lost.
    return formatLocalized(texts.text(QStringLiteral("error.outside.said")), {trimmed});
}

std::optional<QString> known(const QString& words, const LanguageStore::Table& texts)
{
    // Whole phrases only: words that merely begin with one of kPrefixes give none here, though
    // said() would translate them.
    const auto key = knownWords().constFind(words.trimmed());
    if (key == knownWords().cend() || !texts.contains(*key))
        return std::nullopt;
    return texts.text(*key);
}

QString said(const QString& words, const LanguageStore& languages)
{
    // Comes first because the table's own check knows one language only: a failure recorded before
    // a change of language would otherwise be quoted as foreign words.
    if (const auto again = languages.sayAgain(words.trimmed()))
        return *again;
    return said(words, languages.bundle());
}

QString errorText(int error, const LanguageStore::Table& texts)
{
    // Compares numbers, not wording, so the result for a listed error does not depend on the
    // locale.
    for (const auto& [known, key] : kErrors)
        if (known == error && texts.contains(QString::fromLatin1(key)))
            return texts.text(QString::fromLatin1(key));
    // An error outside kErrors, or one whose key the table lacks, is quoted in the system's words
    // for the current process locale.
    return formatLocalized(texts.text(QStringLiteral("error.outside.said")), {description(error, nullptr)});
}

}  // namespace tarnwick::OutsideWords

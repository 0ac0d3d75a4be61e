/*
 * Lists the localisation folders inside application bundles whose language is not to be kept.
 * scanLanguages() goes from rule path to location to bundle, tests the filters on the bundle, then
 * opens its resources folder through descriptors and measures the language folders that remain.
 * Entries are checked relative to the opened folder but reported by path. A folder that exists but
 * cannot be opened or read marks the output incomplete, and the scan goes on with the next bundle.
 */
#include "scan/LanguageScanner.h"

#include "scan/FilterEvaluator.h"
#include "scan/SpecialScanSupport.h"

#include "platform/fs/FolderFd.h"

#include <QFile>
#include <QSet>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace tarnwick::LanguageScanner {

namespace {

QString lastComponent(const QString& path)
{
    return path.section(u'/', -1);
}

// The text after the last "." of a name, as written; empty without one.
QString extensionOf(const QString& name)
{
    // A dot in first place starts a hidden name and no extension: "Foo.app" gives "app", ".app"
    // gives nothing.
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot > 0 ? name.mid(dot + 1) : QString();
}

bool isRealFolderAt(int dirFd, const QByteArray& name)
{
    // Without AT_SYMLINK_NOFOLLOW a link to a folder would pass as a folder. The raw bytes are
    // looked up below dirFd, so the answer concerns the folder that was actually opened.
    struct stat st {};
    return ::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// "Contents/Resources" of a bundle, entered through descriptors: a bundle, Contents or Resources
// that is a link is never followed. Anything on the way that exists but cannot be opened as a
// folder (a link included) makes the scan incomplete.
std::optional<UniqueFd> openResources(const QString& bundle, bool& incomplete)
{
    // Reads errno, so it must run directly after the failed call. A missing folder is normal for a
    // bundle without resources and leaves the scan complete.
    const auto failed = [&incomplete]() -> std::optional<UniqueFd> {
        if (errno != ENOENT)
            incomplete = true;
        return std::nullopt;
    };
    UniqueFd fd(FolderFd::openFolder(QFile::encodeName(bundle)));
    if (!fd.isOpen())
        return failed();
    for (const char* name : {"Contents", "Resources"}) {
        const int next = FolderFd::openFolderAt(fd.get(), name);
        // Saved because reset() closes the parent folder, which may change errno before failed()
        // reads it. The parent can be closed only after the next folder has been opened through
        // it.
        const int error = errno;
        fd.reset(next);
        if (!fd.isOpen()) {
            errno = error;
            return failed();
        }
    }
    return fd;
}

bool accepts(const ScanEngine& engine, const std::optional<FilterExpr>& filters, const FileCandidate& candidate)
{
    // Undetermined counts as a refusal; only an absent filter accepts without a test.
    return !filters || engine.evaluator().evaluate(*filters, candidate) == FilterOutcome::yes;
}

}  // namespace

ScanEngine::ScannerOutput scanLanguages(const ScanEngine& engine, const RuleAction& action,
                                        const QStringList& preferredLanguages)
{
    // The default applies only when the action gives no list. A list that is given but empty stays
    // empty and keeps nothing.
    const QStringList keepList =
        action.keepLanguages.value_or(QStringList{QStringLiteral("en"), QStringLiteral("system")});
    const QSet<QString> keep(keepList.begin(), keepList.end());
    QSet<QString> preferred;
    // Cut to two characters so that regional forms compare alike: "zh-Hans-CN" becomes "zh".
    for (const QString& language : preferredLanguages)
        preferred.insert(language.left(2));
    ScanEngine::ScannerOutput output;
    const auto markIncomplete = [&output] { output.isIncomplete = true; };

    for (const RulePath& rulePath : action.paths) {
        for (const QString& location : engine.resolve(rulePath, &output.unreadFolders)) {
            for (const QString& bundle : engine.enumerate(location, rulePath.level, false, markIncomplete)) {
                if (extensionOf(lastComponent(bundle)).toLower() != QLatin1String("app"))
                    continue;
                const std::optional<FileCandidate> candidate = engine.makeCandidate(bundle, false);
                // Both sets of filters judge the bundle, not the language folders inside it, and
                // both must say yes.
                if (!candidate || !accepts(engine, rulePath.filters, *candidate) ||
                    !accepts(engine, action.filters, *candidate))
                    continue;
                const QString resources = bundle + QStringLiteral("/Contents/Resources");
                const std::optional<UniqueFd> folder = openResources(bundle, output.isIncomplete);
                if (!folder)
                    continue;
                const auto entries = FolderFd::readEntries(folder->get());
                if (!entries) {
                    output.isIncomplete = true;
                    continue;
                }
                for (const FolderFd::RawEntry& raw : *entries) {
                    // Hidden entries are passed over before decoding, so an undecodable hidden
                    // name does not make the scan incomplete.
                    if (raw.name.startsWith('.'))
                        continue;
                    // A name that does not decode exactly could not be named again.
                    const std::optional<QString> entryName = FolderFd::decodeExactly(raw.name);
                    if (!entryName) {
                        output.isIncomplete = true;
                        continue;
                    }
                    // The cheap name test comes first, which spares a system call for other
                    // entries. Unlike the "app" test above, it depends on case.
                    if (extensionOf(*entryName) != QLatin1String("lproj") || !isRealFolderAt(folder->get(), raw.name))
                        continue;
                    const QString entry = resources + u'/' + *entryName;
                    // Removes the 6 characters of ".lproj": "de.lproj" has 8 and leaves "de".
                    const QString language = entryName->left(entryName->size() - 6);
                    // An exact match: "en" in the list keeps "en.lproj" but not "en_GB.lproj",
                    // which only the next test can keep.
                    if (keep.contains(language))
                        continue;
                    // Applies only when the list holds "system". A preferred "zh-Hans" then keeps
                    // both "zh_CN" and "zh_TW", since only the first two characters count.
                    if (keep.contains(QStringLiteral("system")) && preferred.contains(language.left(2)))
                        continue;
                    output.matches.append(SpecialScanSupport::measuredMatch(entry, true));
                }
            }
        }
    }
    return output;
}

}  // namespace tarnwick::LanguageScanner

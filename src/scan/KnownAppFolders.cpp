/*
 * Collects apps and their data folders from two sources, the rule items that name bundle ids and a
 * fixed table of Linux builds, and resolves those folders for a given home. knownApps() keeps the
 * folders as unexpanded texts, and nativeFolders() later turns them into absolute paths and drops
 * those that cleaning must not touch. isKnownAs() links an entry to the identifiers of an
 * installed app. Because expansion waits until nativeFolders(), one list can serve several homes.
 */
#include "scan/KnownAppFolders.h"

#include "platform/home/UserDirs.h"
#include "platform/home/XdgDirs.h"
#include "rules/RuleStore.h"
#include "scan/ScanPaths.h"

#include <QDir>

#include <algorithm>

namespace tarnwick {

namespace {

// The final slash is part of the prefix: nativeFolders() cuts the whole prefix off and puts the
// slash back itself.
const QString kDocumentsPrefix = QStringLiteral("$XDG_DOCUMENTS_DIR/");
const QString kCataloguePrefix = QStringLiteral("catalogue:");

LinuxBuilds builds(QString id, LinuxAppIDs ids, QStringList folders)
{
    return LinuxBuilds{std::move(id), std::move(ids), std::move(folders)};
}

// Only these three characters count; a brace, for example, is taken as ordinary text.
bool hasWildcard(QStringView component)
{
    return component.contains(u'*') || component.contains(u'?') || component.contains(u'[');
}

// Keeps the order of first appearance, so the first folder named for an app stays first.
void appendOnce(QStringList& list, const QString& value)
{
    if (!value.isEmpty() && !list.contains(value))
        list << value;
}

}  // namespace

bool KnownApp::isKnownAs(const QStringList& appIds) const
{
    for (const QString& id : appIds) {
        if (id.isEmpty())
            continue;
        if (ids.contains(id))
            return true;
        // Something must follow the prefix: "org.telegram.desktop._ab12" matches
        // "org.telegram.desktop.", but the bare prefix does not.
        for (const QString& prefix : idPrefixes)
            if (id.startsWith(prefix) && id.size() > prefix.size())
                return true;
    }
    return false;
}

namespace KnownAppFolders {

// The apps' makers document these folders; a build whose folders are not documented is found, not measured.
const std::vector<LinuxBuilds>& linuxBuilds()
{
    // Built once, on the first call, and kept for the life of the process, so references into it
    // stay valid. The inner lists are positional: Flatpak ids, desktop ids, desktop id prefixes,
    // programs. An entry without folders can still be looked up through linuxBuildsOf(), but
    // knownApps() leaves it out.
    static const std::vector<LinuxBuilds> table = {
        builds(QStringLiteral("wechat"), {{QStringLiteral("com.tencent.WeChat")}, {QStringLiteral("wechat")}},
               {QStringLiteral("$XDG_DOCUMENTS_DIR/xwechat_files"),
                QStringLiteral(".var/app/com.tencent.WeChat/xwechat_files")}),
        builds(QStringLiteral("qq"), {{QStringLiteral("com.qq.QQ")}, {QStringLiteral("qq")}},
               {QStringLiteral(".config/QQ"), QStringLiteral(".var/app/com.qq.QQ/config/QQ")}),
        builds(QStringLiteral("dingtalk"), {{}, {QStringLiteral("com.alibabainc.dingtalk")}}, {}),
        builds(QStringLiteral("feishu"), {{QStringLiteral("cn.feishu.Feishu")}, {}}, {}),
        builds(QStringLiteral("telegram"),
               {{QStringLiteral("org.telegram.desktop")},
                {QStringLiteral("org.telegram.desktop"), QStringLiteral("telegramdesktop")},
                {QStringLiteral("org.telegram.desktop.")},
                {QStringLiteral("Telegram")}},
               {QStringLiteral(".local/share/TelegramDesktop"),
                QStringLiteral(".var/app/org.telegram.desktop/data/TelegramDesktop")}),
        builds(QStringLiteral("chrome"), {{QStringLiteral("com.google.Chrome")}, {QStringLiteral("google-chrome")}},
               {QStringLiteral(".config/google-chrome"), QStringLiteral(".var/app/com.google.Chrome/config/google-chrome")}),
        builds(QStringLiteral("chromium"),
               {{QStringLiteral("org.chromium.Chromium")},
                {QStringLiteral("chromium"), QStringLiteral("chromium-browser")}},
               {QStringLiteral(".config/chromium"), QStringLiteral(".var/app/org.chromium.Chromium/config/chromium")}),
        builds(QStringLiteral("edge"), {{QStringLiteral("com.microsoft.Edge")}, {QStringLiteral("microsoft-edge")}},
               {QStringLiteral(".config/microsoft-edge"),
                QStringLiteral(".var/app/com.microsoft.Edge/config/microsoft-edge")}),
        builds(QStringLiteral("brave"), {{QStringLiteral("com.brave.Browser")}, {QStringLiteral("brave-browser")}},
               {QStringLiteral(".config/BraveSoftware/Brave-Browser"),
                QStringLiteral(".var/app/com.brave.Browser/config/BraveSoftware/Brave-Browser")}),
        builds(QStringLiteral("firefox"),
               {{QStringLiteral("org.mozilla.firefox")}, {QStringLiteral("firefox"), QStringLiteral("firefox-esr")}},
               {QStringLiteral(".mozilla/firefox"), QStringLiteral(".var/app/org.mozilla.firefox/.mozilla/firefox")}),
    };
    return table;
}

const LinuxBuilds& linuxBuildsOf(const QString& id)
{
    // Static because the function returns a reference; a local object would be gone by the time
    // the caller reads it.
    static const LinuxBuilds none;
    const auto& table = linuxBuilds();
    const auto found = std::find_if(table.begin(), table.end(), [&](const LinuxBuilds& b) { return b.id == id; });
    return found == table.end() ? none : *found;
}

QString beforeWildcards(const QString& text)
{
    QStringList kept;
    for (const QString& component : text.split(u'/')) {
        if (hasWildcard(component))
            break;
        kept << component;
    }
    return kept.join(u'/');
}

QList<KnownApp> knownApps(const CleanupRuleSet& rules)
{
    QList<KnownApp> apps;
    for (const RuleCategory& category : rules.categories)
        for (const RuleItem& item : category.items) {
            KnownApp app;
            app.source = item.id;
            app.ids = item.bundleIds();
            if (app.ids.isEmpty())
                continue;
            for (const RuleAction& action : item.actions)
                for (const RulePath& path : action.paths)
                    if (path.type == PathKind::abs && path.value.startsWith(QLatin1String("~/")))
                        if (const QString folder = beforeWildcards(path.value); folder.size() > 2)
                            appendOnce(app.folders, folder);
            if (!app.folders.isEmpty())
                apps << app;
        }
    for (const LinuxBuilds& build : linuxBuilds()) {
        KnownApp app;
        app.source = kCataloguePrefix + build.id;
        // Exact identifiers of all three sorts share one list, while prefixes stay apart because
        // isKnownAs() compares them differently.
        app.ids = build.ids.flatpakIDs + build.ids.desktopIDs + build.ids.programs;
        app.idPrefixes = build.ids.desktopIDPrefixes;
        // ".config/QQ" becomes "~/.config/QQ". Texts with the documents prefix stay unchanged,
        // since only a given home can tell where that folder lies.
        for (const QString& folder : build.folders)
            appendOnce(app.folders, folder.startsWith(kDocumentsPrefix) ? folder : QStringLiteral("~/") + folder);
        if (!app.folders.isEmpty())
            apps << app;
    }
    return apps;
}

QStringList nativeFolders(const KnownApp& app, const QString& home)
{
    // Removes a trailing slash, on which the cut by base.size() further down relies.
    const QString base = QDir::cleanPath(home);
    // The user's own folders where cleaning never reaches, Downloads apart, as this home names them.
    QStringList protectedFolders;
    const QMap<QString, QString> userFolders = UserDirs::folders(base);
    // Leaving Downloads out of this list means that a folder below it is not refused on that
    // account.
    for (auto it = userFolders.cbegin(); it != userFolders.cend(); ++it)
        if (it.key() != QLatin1String("XDG_DOWNLOAD_DIR"))
            protectedFolders << *it;
    QStringList folders;
    for (const QString& text : app.folders) {
        if (text.startsWith(QLatin1String("~/.var/app/")))
            continue;
        QString path;
        // Without a configured documents folder, "Documents" below the home is used: for
        // "/home/u", "$XDG_DOCUMENTS_DIR/xwechat_files" becomes "/home/u/Documents/xwechat_files".
        if (text.startsWith(kDocumentsPrefix))
            path = UserDirs::folder(base, QStringLiteral("XDG_DOCUMENTS_DIR")).value_or(base + QStringLiteral("/Documents")) +
                   u'/' + text.mid(kDocumentsPrefix.size());
        else
            path = ScanPaths::expandTilde(text, base);
        // Folds ".." by text alone, so that "~/../x" is seen to leave the home in the next test.
        // Links are not resolved.
        path = QDir::cleanPath(path);
        // Being inside the home is tested first, because the cut after it makes sense only then:
        // with base "/home/u", "/home/u/.config/QQ" loses 7 characters and is checked as
        // "~/.config/QQ".
        if (!isStrictlyWithin(path, base) || RuleStore::isDangerousPath(u'~' + path.mid(base.size())) ||
            std::any_of(protectedFolders.begin(), protectedFolders.end(),
                        [&](const QString& folder) { return isWithin(path, folder); }))
            continue;
        // Compared after cleaning, so two spellings of one folder end up as a single entry.
        appendOnce(folders, path);
    }
    return folders;
}

}  // namespace KnownAppFolders

}  // namespace tarnwick

#include "relocation/RelocationCatalog.h"

#include "platform/home/UserDirs.h"
#include "scan/SizeAccountant.h"

#include <QFile>
#include <QHash>

#include <sys/stat.h>

namespace tarnwick {
namespace {

bool anyInstalled(const QStringList& bundleIDs, const LinuxAppIDs& linux, const InstalledApps& apps)
{
    for (const QString& id : bundleIDs + linux.flatpakIDs + linux.desktopIDs) {
        if (!apps.applicationPaths(id).isEmpty())
            return true;
    }
    if (linux.desktopIDPrefixes.isEmpty())
        return false;
    const QHash<QString, QStringList> known = apps.applicationPathsByIdentifier();
    for (auto it = known.cbegin(); it != known.cend(); ++it) {
        if (it->isEmpty())
            continue;
        for (const QString& prefix : linux.desktopIDPrefixes)
            if (it.key().startsWith(prefix) && it.key().size() > prefix.size())
                return true;
    }
    return false;
}

QStringList identifiers(const QStringList& bundleIDs, const LinuxAppIDs& linux)
{
    return bundleIDs + linux.flatpakIDs + linux.desktopIDs + linux.programs;
}

const QString kDocumentsPrefix = QStringLiteral("$XDG_DOCUMENTS_DIR/");

QString linuxCandidatePath(const QString& home, const QString& candidate)
{
    if (!candidate.startsWith(kDocumentsPrefix))
        return home + u'/' + candidate;
    const QString documents =
        UserDirs::folder(home, QStringLiteral("XDG_DOCUMENTS_DIR")).value_or(home + QStringLiteral("/Documents"));
    return documents + u'/' + candidate.mid(kDocumentsPrefix.size());
}

// The Linux builds and their folders come from the one table the scans know them by too.
RelocationRule withLinux(RelocationRule rule)
{
    const LinuxBuilds& builds = KnownAppFolders::linuxBuildsOf(rule.id);
    rule.linuxIDs = builds.ids;
    rule.linuxDataPathCandidates = builds.folders;
    return rule;
}

BrowserRule withLinux(BrowserRule rule)
{
    const LinuxBuilds& builds = KnownAppFolders::linuxBuildsOf(rule.id);
    rule.linuxIDs = builds.ids;
    rule.linuxProfileFolders = builds.folders;
    return rule;
}

RelocationRule app(QString id, QString bundleID, QStringList candidates, RelocationStrategy strategy,
                   bool experimental = false)
{
    return RelocationRule{id,
                          {std::move(bundleID)},
                          QStringLiteral("relocation.app.") + id,
                          std::move(candidates),
                          std::move(strategy),
                          experimental};
}

RelocationStrategy nativeHint(const QString& bundleID, const QString& id)
{
    return RelocationStrategy::nativeSetting({bundleID, std::nullopt, QStringLiteral("relocation.hint.") + id});
}

BrowserRule browser(QString id, QString bundleID, BrowserRule::Kind kind, QString settingsURL, QString hintID,
                    std::optional<QString> profileDirectory)
{
    return BrowserRule{id,
                       {std::move(bundleID)},
                       QStringLiteral("relocation.app.") + id,
                       kind,
                       std::move(settingsURL),
                       QStringLiteral("relocation.hint.") + hintID,
                       std::move(profileDirectory)};
}

}  // namespace

QStringList RelocationRule::candidatePaths(const QString& home) const
{
    QStringList paths;
    for (const QString& candidate : dataPathCandidates)
        paths << home + u'/' + candidate;
    for (const QString& candidate : linuxDataPathCandidates)
        paths << linuxCandidatePath(home, candidate);
    return paths;
}

std::optional<QString> RelocationRule::existingDataURL(const QString& home) const
{
    std::vector<QString> folders;
    for (const QString& path : candidatePaths(home)) {
        struct stat st {};
        if (::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode))
            folders.push_back(path);
    }
    if (folders.empty())
        return std::nullopt;
    if (folders.size() == 1)
        return folders.front();
    QString best = folders.front();
    qint64 bestSize = SizeAccountant::measure(best).allocatedBytes;
    for (size_t i = 1; i < folders.size(); ++i) {
        const qint64 size = SizeAccountant::measure(folders[i]).allocatedBytes;
        if (size > bestSize) {
            best = folders[i];
            bestSize = size;
        }
    }
    return best;
}

QStringList RelocationRule::appIdentifiers() const
{
    return identifiers(bundleIDs, linuxIDs);
}

bool RelocationRule::isInstalled(const InstalledApps& apps) const
{
    return anyInstalled(bundleIDs, linuxIDs, apps);
}

QStringList BrowserRule::appIdentifiers() const
{
    return identifiers(bundleIDs, linuxIDs);
}

bool BrowserRule::isInstalled(const InstalledApps& apps) const
{
    return anyInstalled(bundleIDs, linuxIDs, apps);
}

QString browserKindName(BrowserRule::Kind kind)
{
    switch (kind) {
    case BrowserRule::Kind::chromium: return QStringLiteral("chromium");
    case BrowserRule::Kind::firefox: return QStringLiteral("firefox");
    case BrowserRule::Kind::safari: return QStringLiteral("safari");
    }
    return {};
}

namespace RelocationCatalog {

const std::vector<RelocationRule>& apps()
{
    static const std::vector<RelocationRule> table = {
        withLinux(app(QStringLiteral("wechat"), QStringLiteral("com.tencent.xinWeChat"),
                      {QStringLiteral("Library/Containers/com.tencent.xinWeChat/Data/Documents/xwechat_files"),
                       QStringLiteral("Library/Containers/com.tencent.xinWeChat/Data/Library/Application "
                                      "Support/com.tencent.xinWeChat")},
                      RelocationStrategy::symlink(), true)),
        withLinux(app(QStringLiteral("qq"), QStringLiteral("com.tencent.qq"),
                      {QStringLiteral("Library/Containers/com.tencent.qq/Data/Library/Application Support/QQ")},
                      RelocationStrategy::symlink())),
        // No Linux build.
        app(QStringLiteral("wecom"), QStringLiteral("com.tencent.WeWorkMac"),
            {QStringLiteral(
                "Library/Containers/com.tencent.WeWorkMac/Data/Library/Application Support/com.tencent.WeWorkMac")},
            RelocationStrategy::symlink()),
        // Linux builds whose data folders their makers do not document: found installed, not measured.
        withLinux(app(QStringLiteral("dingtalk"), QStringLiteral("com.alibaba.DingTalkMac"),
                      {QStringLiteral(
                          "Library/Containers/com.alibaba.DingTalkMac/Data/Library/Application Support/DingTalkMac")},
                      nativeHint(QStringLiteral("com.alibaba.DingTalkMac"), QStringLiteral("dingtalk")))),
        withLinux(app(QStringLiteral("feishu"), QStringLiteral("com.bytedance.macos.Feishu"),
                      {QStringLiteral(
                          "Library/Containers/com.bytedance.macos.Feishu/Data/Library/Application Support/Feishu")},
                      nativeHint(QStringLiteral("com.bytedance.macos.Feishu"), QStringLiteral("feishu")))),
        withLinux(app(QStringLiteral("telegram"), QStringLiteral("com.tdesktop.Telegram"),
                      {QStringLiteral("Library/Application Support/Telegram Desktop")},
                      nativeHint(QStringLiteral("com.tdesktop.Telegram"), QStringLiteral("telegram")))),
    };
    return table;
}

const std::vector<BrowserRule>& browsers()
{
    using Kind = BrowserRule::Kind;
    static const std::vector<BrowserRule> table = {
        withLinux(browser(QStringLiteral("chrome"), QStringLiteral("com.google.Chrome"), Kind::chromium,
                          QStringLiteral("chrome://settings/downloads"), QStringLiteral("chrome"),
                          QStringLiteral("Google/Chrome"))),
        // The Chromium that Linux distributions ship; no macOS form.
        withLinux(BrowserRule{QStringLiteral("chromium"),
                              {},
                              QStringLiteral("relocation.app.chromium"),
                              Kind::chromium,
                              QStringLiteral("chrome://settings/downloads"),
                              QStringLiteral("relocation.hint.chrome"),
                              std::nullopt}),
        withLinux(browser(QStringLiteral("edge"), QStringLiteral("com.microsoft.edgemac"), Kind::chromium,
                          QStringLiteral("edge://settings/downloads"), QStringLiteral("chrome"),
                          QStringLiteral("Microsoft Edge"))),
        withLinux(browser(QStringLiteral("brave"), QStringLiteral("com.brave.Browser"), Kind::chromium,
                          QStringLiteral("brave://settings/downloads"), QStringLiteral("chrome"),
                          QStringLiteral("BraveSoftware/Brave-Browser"))),
        // No Linux build.
        browser(QStringLiteral("arc"), QStringLiteral("company.thebrowser.Browser"), Kind::chromium,
                QStringLiteral("arc://settings/downloads"), QStringLiteral("chrome"), QStringLiteral("Arc/User Data")),
        withLinux(browser(QStringLiteral("firefox"), QStringLiteral("org.mozilla.firefox"), Kind::firefox,
                          QStringLiteral("about:preferences"), QStringLiteral("firefox"), std::nullopt)),
        browser(QStringLiteral("safari"), QStringLiteral("com.apple.Safari"), Kind::safari,
                QStringLiteral("x-apple.systempreferences:"), QStringLiteral("safari"), std::nullopt),
    };
    return table;
}

}  // namespace RelocationCatalog
}  // namespace tarnwick

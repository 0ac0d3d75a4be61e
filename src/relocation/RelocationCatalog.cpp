#include "relocation/RelocationCatalog.h"

#include "scan/SizeAccountant.h"

#include <QFile>

#include <sys/stat.h>

namespace tarnwick {
namespace {

bool anyInstalled(const QStringList& bundleIDs, const InstalledApps& apps) {
    for (const QString& id : bundleIDs) {
        if (!apps.applicationPaths(id).isEmpty()) return true;
    }
    return false;
}

RelocationRule app(QString id, QString bundleID, QStringList candidates, RelocationStrategy strategy,
                   bool experimental = false) {
    return RelocationRule{id,           {std::move(bundleID)}, QStringLiteral("relocation.app.") + id,
                          std::move(candidates), std::move(strategy), experimental};
}

RelocationStrategy nativeHint(const QString& bundleID, const QString& id) {
    return RelocationStrategy::nativeSetting({bundleID, std::nullopt, QStringLiteral("relocation.hint.") + id});
}

BrowserRule browser(QString id, QString bundleID, BrowserRule::Kind kind, QString settingsURL, QString hintID,
                    std::optional<QString> profileDirectory) {
    return BrowserRule{id,
                       {std::move(bundleID)},
                       QStringLiteral("relocation.app.") + id,
                       kind,
                       std::move(settingsURL),
                       QStringLiteral("relocation.hint.") + hintID,
                       std::move(profileDirectory)};
}

}  // namespace

std::optional<QString> RelocationRule::existingDataURL(const QString& home) const {
    std::vector<QString> folders;
    for (const QString& candidate : dataPathCandidates) {
        const QString path = home + u'/' + candidate;
        struct stat st {};
        if (::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode)) folders.push_back(path);
    }
    if (folders.empty()) return std::nullopt;
    if (folders.size() == 1) return folders.front();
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

bool RelocationRule::isInstalled(const InstalledApps& apps) const { return anyInstalled(bundleIDs, apps); }

bool BrowserRule::isInstalled(const InstalledApps& apps) const { return anyInstalled(bundleIDs, apps); }

QString browserKindName(BrowserRule::Kind kind) {
    switch (kind) {
    case BrowserRule::Kind::chromium: return QStringLiteral("chromium");
    case BrowserRule::Kind::firefox: return QStringLiteral("firefox");
    case BrowserRule::Kind::safari: return QStringLiteral("safari");
    }
    return {};
}

namespace RelocationCatalog {

const std::vector<RelocationRule>& apps() {
    static const std::vector<RelocationRule> table = {
        app(QStringLiteral("wechat"), QStringLiteral("com.tencent.xinWeChat"),
            {QStringLiteral("Library/Containers/com.tencent.xinWeChat/Data/Documents/xwechat_files"),
             QStringLiteral("Library/Containers/com.tencent.xinWeChat/Data/Library/Application Support/com.tencent.xinWeChat")},
            RelocationStrategy::symlink(), true),
        app(QStringLiteral("qq"), QStringLiteral("com.tencent.qq"),
            {QStringLiteral("Library/Containers/com.tencent.qq/Data/Library/Application Support/QQ")},
            RelocationStrategy::symlink()),
        app(QStringLiteral("wecom"), QStringLiteral("com.tencent.WeWorkMac"),
            {QStringLiteral("Library/Containers/com.tencent.WeWorkMac/Data/Library/Application Support/com.tencent.WeWorkMac")},
            RelocationStrategy::symlink()),
        app(QStringLiteral("dingtalk"), QStringLiteral("com.alibaba.DingTalkMac"),
            {QStringLiteral("Library/Containers/com.alibaba.DingTalkMac/Data/Library/Application Support/DingTalkMac")},
            nativeHint(QStringLiteral("com.alibaba.DingTalkMac"), QStringLiteral("dingtalk"))),
        app(QStringLiteral("feishu"), QStringLiteral("com.bytedance.macos.Feishu"),
            {QStringLiteral("Library/Containers/com.bytedance.macos.Feishu/Data/Library/Application Support/Feishu")},
            nativeHint(QStringLiteral("com.bytedance.macos.Feishu"), QStringLiteral("feishu"))),
        app(QStringLiteral("telegram"), QStringLiteral("com.tdesktop.Telegram"),
            {QStringLiteral("Library/Application Support/Telegram Desktop")},
            nativeHint(QStringLiteral("com.tdesktop.Telegram"), QStringLiteral("telegram"))),
    };
    return table;
}

const std::vector<BrowserRule>& browsers() {
    using Kind = BrowserRule::Kind;
    static const std::vector<BrowserRule> table = {
        browser(QStringLiteral("chrome"), QStringLiteral("com.google.Chrome"), Kind::chromium,
                QStringLiteral("chrome://settings/downloads"), QStringLiteral("chrome"), QStringLiteral("Google/Chrome")),
        browser(QStringLiteral("edge"), QStringLiteral("com.microsoft.edgemac"), Kind::chromium,
                QStringLiteral("edge://settings/downloads"), QStringLiteral("chrome"), QStringLiteral("Microsoft Edge")),
        browser(QStringLiteral("brave"), QStringLiteral("com.brave.Browser"), Kind::chromium,
                QStringLiteral("brave://settings/downloads"), QStringLiteral("chrome"),
                QStringLiteral("BraveSoftware/Brave-Browser")),
        browser(QStringLiteral("arc"), QStringLiteral("company.thebrowser.Browser"), Kind::chromium,
                QStringLiteral("arc://settings/downloads"), QStringLiteral("chrome"), QStringLiteral("Arc/User Data")),
        browser(QStringLiteral("firefox"), QStringLiteral("org.mozilla.firefox"), Kind::firefox,
                QStringLiteral("about:preferences"), QStringLiteral("firefox"), std::nullopt),
        browser(QStringLiteral("safari"), QStringLiteral("com.apple.Safari"), Kind::safari,
                QStringLiteral("x-apple.systempreferences:"), QStringLiteral("safari"), std::nullopt),
    };
    return table;
}

}  // namespace RelocationCatalog
}  // namespace tarnwick

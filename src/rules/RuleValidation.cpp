// Validation of rule sets that arrive from outside the application: fixed limits, safe paths,
// regular expressions without back-references or look-around, and no dangling filter names.
#include "rules/HelperAllowlistGate.h"
#include "rules/RuleStore.h"

#include "platform/home/AppPaths.h"
#include "platform/data/Regex.h"
#include "platform/home/UserDirs.h"

#include <QDir>
#include <QFile>

#include <mutex>
#include <optional>
#include <sys/stat.h>

namespace tarnwick::RuleStore {
namespace {

std::unexpected<RuleSetError> refuse(const QString& message, const QString& value = QString())
{
    return std::unexpected(RuleSetError{RuleSetError::Kind::readCorrupt, QString(), message + value});
}

bool startsWithFolder(const QString& value, const QString& prefix)
{
    return value == prefix ||
           (value.startsWith(prefix) && value.size() > prefix.size() && value.at(prefix.size()) == u'/');
}

bool hasControlCharacter(const QString& text)
{
    for (const QChar c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return true;
    return false;
}

// The value as a message can carry it: control characters spelled out, never raw.
QString visible(const QString& text)
{
    QString shown;
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            shown += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QChar(u'0'));
        else
            shown += c;
    }
    return shown;
}

// A path-like field with NUL or another control character names nothing a rule may mean: a NUL would cut
// the path short where the kernel reads it.
std::expected<void, RuleSetError> checkPathText(const QString& text)
{
    if (hasControlCharacter(text))
        return refuse(QStringLiteral("路径包含控制字符："), visible(text));
    return {};
}

// Columns whose filter value is compared with names and paths of entries.
bool comparesNames(FilterColumn column)
{
    return column != FilterColumn::filesize && column != FilterColumn::subfilecount && column != FilterColumn::time;
}

// `value1` of a special path is joined below a temporary folder, so it must stay below it.
std::expected<void, RuleSetError> checkSpecialSubPath(const QString& value1)
{
    const QStringList parts = value1.split(u'/');
    if (parts.contains(QStringLiteral("..")))
        return refuse(QStringLiteral("路径包含 .. 段："), value1);
    for (const QString& part : parts)
        if (part.isEmpty() || part == u".")
            return refuse(QStringLiteral("special 路径缺少映射参数"));
    return {};
}

}  // namespace

std::expected<void, RuleSetError> checkRegex(const QString& pattern)
{
    if (!Regex::compile(pattern).has_value())
        return refuse(QStringLiteral("正则无法编译："), pattern);
    const qsizetype n = pattern.size();
    qsizetype i = 0;
    while (i < n) {
        const QChar c = pattern.at(i);
        if (c == u'\\' && i + 1 < n) {
            const QChar next = pattern.at(i + 1);
            if (next >= u'1' && next <= u'9')
                return refuse(QStringLiteral("正则包含反向引用："), pattern);
            i += 2;
            if (next == u'k' && i < n && pattern.at(i) == u'<')
                return refuse(QStringLiteral("正则包含反向引用："), pattern);
            continue;
        }
        if (c == u'(' && i + 2 < n && pattern.at(i + 1) == u'?') {
            const QChar kind = pattern.at(i + 2);
            if (kind == u'=' || kind == u'!')
                return refuse(QStringLiteral("正则包含前瞻或后顾断言："), pattern);
            if (kind == u'<' && i + 3 < n && (pattern.at(i + 3) == u'=' || pattern.at(i + 3) == u'!'))
                return refuse(QStringLiteral("正则包含前瞻或后顾断言："), pattern);
        }
        ++i;
    }
    return {};
}

namespace {

const QStringList& fixedDangerousFolders()
{
    static const QStringList folders = {
        QStringLiteral("/System"), QStringLiteral("/usr"), QStringLiteral("/bin"), QStringLiteral("/sbin"),
        QStringLiteral("/private/etc"), QStringLiteral("/etc"), QStringLiteral("/dev"), QStringLiteral("/cores"),
        QStringLiteral("/Volumes"), QStringLiteral("~/Library/Mobile Documents"),
        QStringLiteral("~/Library/CloudStorage"),
        // Linux system roots, other users' homes and the user's secret stores.
        QStringLiteral("/boot"), QStringLiteral("/proc"), QStringLiteral("/sys"), QStringLiteral("/run"),
        QStringLiteral("/root"), QStringLiteral("/home"), QStringLiteral("/lib"), QStringLiteral("/lib32"),
        QStringLiteral("/lib64"), QStringLiteral("/libx32"), QStringLiteral("/opt"), QStringLiteral("/srv"),
        QStringLiteral("/snap"), QStringLiteral("/media"), QStringLiteral("/mnt"), QStringLiteral("/var/lib"),
        QStringLiteral("~/.ssh"), QStringLiteral("~/.gnupg"), QStringLiteral("~/.pki"),
        QStringLiteral("~/.password-store"), QStringLiteral("~/.local/share/keyrings"),
        // The user's own documents: nothing a cleanup rule may reach into.
        QStringLiteral("~/Documents"), QStringLiteral("~/Desktop"), QStringLiteral("~/Pictures"),
        QStringLiteral("~/Music"), QStringLiteral("~/Videos"), QStringLiteral("~/Public"),
        QStringLiteral("~/Templates")};
    return folders;
}

// The folders the user named in ~/.config/user-dirs.dirs inside the home, as "~/" texts; Downloads is
// left out, since rules may clean it. Read again only when the file changes.
QStringList userDocumentFolders()
{
    struct Stamp {
        QString home;
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec changed{};
        bool operator==(const Stamp& o) const
        {
            return home == o.home && exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
                   changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
        }
    };
    Stamp stamp;
    stamp.home = QDir::cleanPath(AppPaths::homeFolder());
    struct stat st {};
    if (::stat(QFile::encodeName(stamp.home + QStringLiteral("/.config/user-dirs.dirs")).constData(), &st) == 0) {
        stamp.exists = true;
        stamp.device = st.st_dev;
        stamp.inode = st.st_ino;
        stamp.size = st.st_size;
        stamp.changed = st.st_mtim;
    }
    static std::mutex mutex;
    static std::optional<Stamp> cachedStamp;
    static QStringList cached;
    const std::lock_guard lock(mutex);
    if (cachedStamp && *cachedStamp == stamp)
        return cached;
    QStringList folders;
    if (stamp.exists) {
        const QMap<QString, QString> named = UserDirs::folders(stamp.home);
        for (auto it = named.cbegin(); it != named.cend(); ++it) {
            if (it.key() != u"XDG_DOWNLOAD_DIR")
                folders.append(u'~' + it->mid(stamp.home.size()));
        }
    }
    cachedStamp = stamp;
    cached = folders;
    return folders;
}

}  // namespace

QStringList dangerousFolders()
{
    return fixedDangerousFolders() + userDocumentFolders();
}

bool isDangerousPath(const QString& value)
{
    if (value == u"/" || value == u"~" || value == u"$HOME")
        return true;
    for (const QString& prefix : dangerousFolders())
        if (startsWithFolder(value, prefix))
            return true;
    return false;
}

std::expected<void, RuleSetError> checkPath(const RulePath& path, const RuleAction& action)
{
    if (auto checked = checkPathText(path.value); !checked)
        return checked;
    if (path.value1)
        if (auto checked = checkPathText(*path.value1); !checked)
            return checked;
    if (action.type == ActionType::uninstallresidue) {
        if (path.type != PathKind::abs || (path.value != u"~/Library/Caches" && path.value != u"~/Library/Logs"))
            return refuse(QStringLiteral("卸载残留仅允许 Caches / Logs 根目录"));
    } else if (path.type == PathKind::special) {
        if (!path.specialKind || !path.value1)
            return refuse(QStringLiteral("special 路径缺少映射参数"));
        // Only the temporary-folder kind joins `value1` below a folder; other kinds do not read it.
        if (*path.specialKind != u"SystemTempDir")
            return {};
        return checkSpecialSubPath(*path.value1);
    }

    const QString& value = path.value;
    if (!value.startsWith(u'/') && !value.startsWith(QLatin1String("~/")))
        return refuse(QStringLiteral("路径必须以 / 或 ~/ 开头："), value);

    const QStringList components = value.split(u'/');
    if (components.contains(QStringLiteral("..")))
        return refuse(QStringLiteral("路径包含 .. 段："), value);
    // After the leading "/" or "~/" every component must name something: "~/", "~//x" or "/./System"
    // would otherwise stand for the whole home or slip past the folder prefixes below.
    for (qsizetype k = 1; k < components.size(); ++k)
        if (components[k].isEmpty() || components[k] == u".")
            return refuse(QStringLiteral("路径命中危险目录："), value);

    if (isDangerousPath(value))
        return refuse(QStringLiteral("路径命中危险目录："), value);

    if (value.contains(u'*')) {
        // "/*" ranges over every system root, so nothing below it can be vetted by prefix.
        if (components.size() > 1 && components[0].isEmpty() && components[1] == u"*")
            return refuse(QStringLiteral("通配路径形态不安全："), value);
        int stars = 0;
        for (const QString& component : components) {
            if (component == u"*")
                ++stars;
            else if (component.contains(u'*'))
                return refuse(QStringLiteral("通配路径形态不安全："), value);
        }
        if (components.last() == u"*" || stars >= 3)
            return refuse(QStringLiteral("通配路径形态不安全："), value);
    }

    const QStringList lowered = value.toLower().split(u'/', Qt::SkipEmptyParts);
    const QString pattern = path.filenameRegex.value_or(QString());
    for (qsizetype k = 0; k < lowered.size(); ++k) {
        if (lowered[k] != u"caches")
            continue;
        const QString next = k + 1 < lowered.size() ? lowered[k + 1] : QString();
        const QString after = k + 2 < lowered.size() ? lowered[k + 2] : QString();
        const bool refused =
            next == u"jetbrains" ||
            (next == u"google" &&
             (after.startsWith(QLatin1String("androidstudio")) ||
              (k + 2 >= lowered.size() && pattern.contains(QLatin1String("androidstudio"), Qt::CaseInsensitive)))) ||
            (k + 1 >= lowered.size() && pattern.contains(QLatin1String("jetbrains"), Qt::CaseInsensitive));
        if (refused)
            return refuse(QStringLiteral("禁止清理 IDE 混合内容目录："), value);
    }
    return {};
}

std::expected<void, RuleSetError> checkFilterReferences(const std::optional<FilterExpr>& expression,
                                                        const QMap<QString, RuleFilter>& filters)
{
    if (!expression)
        return {};
    if (expression->kind == FilterExpr::Kind::ref)
        return filters.contains(expression->name) ? std::expected<void, RuleSetError>()
                                                  : refuse(QStringLiteral("悬空 filter 引用："), expression->name);
    for (const FilterExpr& member : expression->members)
        if (auto checked = checkFilterReferences(member, filters); !checked)
            return checked;
    return {};
}

std::expected<CleanupRuleSet, RuleSetError> validate(const QByteArray& bytes)
{
    if (bytes.size() > maxFileSize)
        return refuse(QStringLiteral("规则文件超过 512KiB 上限"));
    auto decoded = CleanupRuleSet::decode(bytes);
    if (!decoded)
        return std::unexpected(decoded.error());
    const CleanupRuleSet& set = *decoded;
    if (set.schemaVersion != u"1.0.0")
        return refuse(QStringLiteral("schemaVersion 不支持"));
    if (set.categories.size() > maxCategories)
        return refuse(QStringLiteral("类目数量超过 64 上限"));
    if (set.i18n.size() > maxLanguages)
        return refuse(QStringLiteral("语言数量超过 21 上限"));
    qsizetype itemCount = 0;
    for (const RuleCategory& category : set.categories)
        itemCount += category.items.size();
    if (itemCount > maxItems)
        return refuse(QStringLiteral("条目数量超过 1024 上限"));

    for (const RuleCategory& category : set.categories)
        for (const RuleItem& item : category.items) {
            if (item.detect && item.detect->appPath)
                if (auto checked = checkPathText(*item.detect->appPath); !checked)
                    return std::unexpected(checked.error());
            if (item.appVersionRegex)
                if (auto checked = checkRegex(*item.appVersionRegex); !checked)
                    return std::unexpected(checked.error());
            for (const RuleAction& action : item.actions) {
                for (const RulePath& path : action.paths) {
                    if (auto checked = checkPath(path, action); !checked)
                        return std::unexpected(checked.error());
                    if (auto checked = checkFilterReferences(path.filters, set.filters); !checked)
                        return std::unexpected(checked.error());
                    if (path.filenameRegex)
                        if (auto checked = checkRegex(*path.filenameRegex); !checked)
                            return std::unexpected(checked.error());
                }
                if (auto checked = checkFilterReferences(action.filters, set.filters); !checked)
                    return std::unexpected(checked.error());
            }
        }

    for (auto it = set.filters.cbegin(); it != set.filters.cend(); ++it) {
        const RuleFilter& filter = it.value();
        if (comparesNames(filter.column) && hasControlCharacter(filter.value))
            return refuse(QStringLiteral("filter 值包含控制字符："), visible(it.key()));
        if (filter.relation == FilterRelation::match)
            if (auto checked = checkRegex(filter.value); !checked)
                return std::unexpected(checked.error());
    }

    const QList<HelperAllowlistGate::Violation> violations = HelperAllowlistGate::violations(set);
    if (!violations.isEmpty())
        return refuse(QStringLiteral("system 路径不在助手白名单内："), violations.first().description());
    return decoded;
}

}  // namespace tarnwick::RuleStore

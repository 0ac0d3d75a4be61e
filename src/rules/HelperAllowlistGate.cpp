#include "rules/HelperAllowlistGate.h"

#include "helper/allowlist/HelperPathAllowlist.h"

namespace tarnwick::HelperAllowlistGate {

QString Violation::description() const
{
    return itemID + u'/' + actionID + QStringLiteral(" \u2192 ") + samplePath;
}

QString samplePath(const RulePath& path, ActionType actionType)
{
    QString sample = path.value;
    sample.replace(u'~', QStringLiteral("/Users/tester"));
    sample.replace(u'*', QStringLiteral("External"));
    // Every negative level walks the whole tree, so each one gets the recursive sample.
    if (path.level < 0) {
        if (actionType == ActionType::language && sample == u"/Applications")
            return sample + QStringLiteral("/Sample.app/Contents/Resources/fr.lproj");
        return sample + QStringLiteral("/sample-item");
    }
    if (path.level == 0)
        return sample;
    QString name = QStringLiteral("com.example.cache");
    if (sample == u"/private/var/log/cups")
        name = QStringLiteral("access.log.1");
    else if (sample == u"/private/var/log")
        name = QStringLiteral("system.log");
    else if (sample == u"/Library/LaunchAgents" || sample == u"/Library/LaunchDaemons")
        name = QStringLiteral("com.example.job.plist");
    return sample + u'/' + name;
}

QList<Violation> violations(const CleanupRuleSet& ruleSet)
{
    QList<Violation> found;
    for (const RuleCategory& category : ruleSet.categories)
        for (const RuleItem& item : category.items)
            for (const RuleAction& action : item.actions) {
                if (item.effectiveTier(action) != PermissionTier::system)
                    continue;
                for (const RulePath& path : action.paths) {
                    if (path.type != PathKind::abs)
                        continue;
                    const QString sample = samplePath(path, action.type);
                    if (!isHelperPathAllowed(sample))
                        found.append({item.id, action.id, sample});
                }
            }
    return found;
}

}  // namespace tarnwick::HelperAllowlistGate

#include "scan/LanguageScanner.h"

#include "scan/FilterEvaluator.h"
#include "scan/SpecialScanSupport.h"

#include <QSet>

namespace tarnwick::LanguageScanner {

namespace {

QString lastComponent(const QString& path)
{
    return path.section(u'/', -1);
}

// The text after the last "." of a name, as written; empty without one.
QString extensionOf(const QString& name)
{
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot > 0 ? name.mid(dot + 1) : QString();
}

bool accepts(const ScanEngine& engine, const std::optional<FilterExpr>& filters, const FileCandidate& candidate)
{
    return !filters || engine.evaluator().evaluate(*filters, candidate) == FilterOutcome::yes;
}

}  // namespace

ScanEngine::ScannerOutput scanLanguages(const ScanEngine& engine, const RuleAction& action,
                                        const QStringList& preferredLanguages)
{
    const QStringList keepList =
        action.keepLanguages.value_or(QStringList{QStringLiteral("en"), QStringLiteral("system")});
    const QSet<QString> keep(keepList.begin(), keepList.end());
    QSet<QString> preferred;
    for (const QString& language : preferredLanguages)
        preferred.insert(language.left(2));
    ScanEngine::ScannerOutput output;
    const auto markIncomplete = [&output] { output.isIncomplete = true; };

    for (const RulePath& rulePath : action.paths) {
        for (const QString& location : engine.resolve(rulePath)) {
            for (const QString& bundle : engine.enumerate(location, rulePath.level, false, markIncomplete)) {
                if (extensionOf(lastComponent(bundle)).toLower() != QLatin1String("app"))
                    continue;
                const std::optional<FileCandidate> candidate = engine.makeCandidate(bundle, false);
                if (!candidate || !accepts(engine, rulePath.filters, *candidate)
                    || !accepts(engine, action.filters, *candidate))
                    continue;
                const QString resources = bundle + QStringLiteral("/Contents/Resources");
                for (const QString& entry : SpecialScanSupport::listFolder(engine, resources, output.isIncomplete)) {
                    const QString entryName = lastComponent(entry);
                    if (extensionOf(entryName) != QLatin1String("lproj"))
                        continue;
                    const QString language = entryName.left(entryName.size() - 6);
                    if (keep.contains(language))
                        continue;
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

/*
 * Supplies the footprint scan with facts about launchers, user units and apps, kept so that they
 * can be reused. Launchers and units are looked up by file path, with a function that does the
 * reading; match targets are looked up by bundle identifier under a lock. Results are shared
 * pointers to constant data, so a caller can hold one independently of the cache.
 */
#include "uninstaller/FootprintReadings.h"

#include "apps/DesktopEntry.h"
#include "apps/DesktopEntryIndex.h"
#include "apps/LoginItems.h"

namespace tarnwick {

std::shared_ptr<const FootprintReadings::Launcher> FootprintReadings::launcher(const QString& path,
                                                                               const QStringList& searchPath) const
{
    // The path alone is the key; searchPath matters only while the facts are worked out.
    return launchers_.get(path, [&]() -> std::optional<Launcher> {
        const auto entry = DesktopEntries::read(path);
        if (!entry)
            return std::nullopt;
        Launcher facts;
        facts.flatpakApp = entry->flatpakApp;
        // An entry without a usable command still yields its facts, with the program left empty,
        // as it is when the program cannot be located.
        if (const auto arguments = entry->arguments(); arguments && !arguments->isEmpty()) {
            facts.commandFlatpak = LoginItems::flatpakAppOfCommand(*arguments);
            const QString program =
                DesktopEntries::locateProgram(DesktopEntries::commandProgram(*arguments), searchPath);
            if (!program.isEmpty())
                facts.program = resolvedPath(program);
        }
        return facts;
    });
}

std::shared_ptr<const QString> FootprintReadings::unitProgram(const QString& path, const QString& home) const
{
    return units_.get(path, [&]() -> std::optional<QString> {
        // With its drop-ins, as the user manager reads it.
        const QList<QByteArray> texts = LoginItems::userUnitTexts(path, LoginItems::userUnitSearchPath(home));
        const auto program =
            texts.isEmpty() ? std::nullopt : LoginItems::unitProgram(texts, home, path.section(u'/', -1));
        if (!program)
            return std::nullopt;
        return resolvedPath(*program);
    });
}

std::shared_ptr<const footprint_names::Targets> FootprintReadings::targets(const AppInventory::AppRecord& app) const
{
    {
        // Held only for the lookup, so targetsOf runs without blocking other threads. Two threads
        // may then build the same targets; the later insert replaces the earlier, whose holders
        // keep their copy alive.
        const std::lock_guard guard(lock_);
        if (const auto found = targets_.constFind(app.bundleID); found != targets_.cend())
            return *found;
    }
    auto made = std::make_shared<const footprint_names::Targets>(footprint_names::targetsOf(app));
    const std::lock_guard guard(lock_);
    return *targets_.insert(app.bundleID, made);
}

}  // namespace tarnwick

#include "uninstaller/ui/UninstallerView.h"

#include "core/LanguageStore.h"
#include "core/OutsideWords.h"
#include "core/ui/WidgetKit.h"
#include "platform/data/Format.h"
#include "platform/gui/Launcher.h"
#include "uninstaller/SystemPackages.h"
#include "scan/SizeAccountant.h"
#include "uninstaller/ui/UninstallerViewParts.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>
#include <optional>

namespace tarnwick {

using namespace uninstallerui;

namespace {

// Only the GUI thread reads or replaces it.
struct RelativeDateCache {
    std::optional<QString> language;
    std::unique_ptr<icu::DateFormat> format;
    int builds = 0;
};

RelativeDateCache& relativeDateCache()
{
    static RelativeDateCache cache;
    return cache;
}

QString fromIcu(const icu::UnicodeString& text)
{
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

}  // namespace

// Texts and figures

QString UninstallerView::text(const QString& key)
{
    return LanguageStore::shared().bundle().text(key);
}

QString UninstallerView::text(const QString& key, const QVariantList& args)
{
    return formatLocalized(LanguageStore::shared().bundle().textFor(key, args), args);
}

QString UninstallerView::sizeText(qint64 bytes)
{
    return SizeAccountant::format(bytes).text();
}

QString UninstallerView::rowSizeText(const Record& app)
{
    if (app.sizeBytes <= 0)
        return emDash;
    return (app.sizeKnown ? QString() : QStringLiteral("\u2265")) + sizeText(app.sizeBytes);
}

QString UninstallerView::rowSizeTooltip(const Record& app)
{
    if (app.sizeBytes <= 0)
        return {};
    if (!app.sizeKnown)
        return text(QStringLiteral("uninstall.sizeLowerBound"));
    if (app.dataBytes > 0)
        return formatLocalized(text(QStringLiteral("uninstall.sizeBreakdown")),
                               {sizeText(app.appBytes), sizeText(app.dataBytes)});
    return {};
}

QString UninstallerView::relativeDateText(const QDateTime& date)
{
    // The interface's locale: a date speaks the language of the texts beside it.
    const QString language = LanguageStore::shared().localeName();
    RelativeDateCache& cache = relativeDateCache();
    if (cache.language != language) {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale locale = icu::Locale::forLanguageTag(language.toStdString(), status);
        if (U_FAILURE(status))
            locale = icu::Locale::getRoot();
        cache.format.reset(
            icu::DateFormat::createDateTimeInstance(icu::DateFormat::kShortRelative, icu::DateFormat::kShort, locale));
        cache.language = language;
        ++cache.builds;
    }
    if (!cache.format)
        return QLocale(language).toString(date, QLocale::ShortFormat);
    icu::UnicodeString out;
    cache.format->format(static_cast<UDate>(date.toMSecsSinceEpoch()), out);
    return fromIcu(out);
}

int UninstallerView::relativeDateFormatterBuilds()
{
    return relativeDateCache().builds;
}

QList<UninstallerView::KindGroup> UninstallerView::kindGroups(const AppFootprint& footprint)
{
    QList<KindGroup> groups;
    for (const FootprintEntry& entry : footprint.entries) {
        auto it = std::find_if(groups.begin(), groups.end(), [&](const KindGroup& g) {
            return g.kind == entry.kind && g.desktopPlace == entry.desktopPlace;
        });
        if (it == groups.end()) {
            groups.append(KindGroup{entry.kind, entry.desktopPlace, {}});
            it = groups.end() - 1;
        }
        it->entries.append(entry);
    }
    return groups;
}

void UninstallerView::appendRows(const FootprintEntry& entry, int depth, QList<FootprintRow>& rows) const
{
    // A list, not recursion: a tree as deep as the disk allows must not run the stack out.
    struct Pending {
        FootprintEntry entry;
        int depth;
    };
    QList<Pending> stack{{entry, depth}};
    while (!stack.isEmpty()) {
        Pending next = stack.takeLast();
        rows.append(FootprintRow{next.entry, next.depth});
        if (!store_->state().expandedPaths.contains(next.entry.path))
            continue;
        const QList<FootprintEntry> children = store_->children(next.entry);
        for (auto it = children.crbegin(); it != children.crend(); ++it)
            stack.append(Pending{*it, next.depth + 1});
    }
}

QString UninstallerView::sectionTotalText(const KindGroup& group)
{
    qint64 total = 0;
    for (const FootprintEntry& entry : group.entries)
        total += std::max<qint64>(0, entry.sizeBytes);
    return total > 0 && !anyLowerBound(group.entries) ? sizeText(total) : emDash;
}

QString UninstallerView::selectionSummary() const
{
    const QList<FootprintEntry> selected = store_->state().selectedEntries();
    const QString size =
        sizeText(store_->state().selectedBytes()) + (anyLowerBound(selected) ? QStringLiteral("+") : QString());
    return formatLocalized(text(QStringLiteral("uninstall.selected")), {qint64(selected.size()), size});
}

QString UninstallerView::uninstallButtonTitle() const
{
    return text(store_->state().selectionIncludesAppBundle() ? QStringLiteral("uninstall.uninstall")
                                                             : QStringLiteral("uninstall.cleanLeftovers"));
}

QString UninstallerView::confirmationTitle() const
{
    if (store_->state().selectionIncludesAppBundle() && store_->state().footprint)
        return formatLocalized(text(QStringLiteral("uninstall.confirm.title")),
                               {Kit::unbrokenName(store_->state().footprint->app.displayName)});
    return text(QStringLiteral("uninstall.confirmLeftovers.title"));
}

QString UninstallerView::confirmationMessage() const
{
    const QList<FootprintEntry> selected = store_->state().selectedEntries();
    const QString size =
        sizeText(store_->state().selectedBytes()) + (anyLowerBound(selected) ? QStringLiteral("+") : QString());
    QString message =
        text(QStringLiteral("uninstall.confirm.message"), {qint64(selected.size()), size});
    if (store_->isAppRunning())
        message += u'\n' + text(QStringLiteral("uninstall.confirm.runningWarning"));
    if (const int admin = store_->state().selectedAdminCount(); admin > 0)
        message += u'\n' + text(QStringLiteral("uninstall.confirm.adminNote"), {admin});
    // An app the flatpak tool or the package manager removes does not go to the Trash: said before it goes.
    if (store_->state().selectionIncludesAppBundle() && store_->state().footprint) {
        const AppInventory::AppSource& source = store_->state().footprint->app.source;
        if (source.kind == AppInventory::AppKind::flatpak)
            message += u'\n' + text(QStringLiteral("uninstall.confirm.viaFlatpak"));
        else if (source.kind == AppInventory::AppKind::package)
            message += u'\n' + formatLocalized(text(QStringLiteral("uninstall.confirm.viaPackage")),
                                               {Kit::unbrokenName(SystemPackages::nameOf(source.packageId))});
        if (source.kind == AppInventory::AppKind::package && !store_->state().packageDependents.isEmpty())
            message += u'\n' + formatLocalized(text(QStringLiteral("uninstall.confirm.packageNeeded")),
                                               {Kit::unbrokenName(SystemPackages::nameOf(source.packageId)),
                                                store_->state().packageDependents.join(QStringLiteral(", "))});
    }
    return message;
}

QString UninstallerView::appRemovalText() const
{
    if (!store_->state().footprint)
        return {};
    const AppInventory::AppRecord& app = store_->state().footprint->app;
    switch (store_->state().resultAppRemoval) {
    case UninstallStore::AppRemoval::none: return {};
    case UninstallStore::AppRemoval::trash:
    case UninstallStore::AppRemoval::helper:
        return formatLocalized(text(QStringLiteral("uninstall.done.viaTrash")), {Kit::unbrokenName(app.displayName)});
    case UninstallStore::AppRemoval::flatpak:
        return formatLocalized(text(QStringLiteral("uninstall.done.viaFlatpak")), {Kit::unbrokenName(app.displayName)});
    case UninstallStore::AppRemoval::packageManager:
        return formatLocalized(text(QStringLiteral("uninstall.done.viaPackage")),
                               {Kit::unbrokenName(app.displayName),
                                Kit::unbrokenName(SystemPackages::nameOf(app.source.packageId))});
    }
    return {};
}

bool UninstallerView::resultSucceeded() const
{
    return store_->state().resultFailures.isEmpty() && store_->state().resultHelperRequiredCount == 0;
}

QString UninstallerView::resultTitle() const
{
    const bool removed = store_->state().resultRemovedApp;
    if (resultSucceeded())
        return text(removed ? QStringLiteral("uninstall.done.title") : QStringLiteral("done.title"));
    return text(removed ? QStringLiteral("uninstall.done.partialTitle") : QStringLiteral("uninstall.done.failedTitle"));
}

QStringList UninstallerView::shownFailureReasons() const
{
    // The system's and the helper's words, in the interface language.
    QStringList reasons;
    for (const QString& reason : store_->state().failureReasons())
        reasons << OutsideWords::said(reason, LanguageStore::shared());
    return reasons.size() >= 3 ? reasons.mid(0, 2) : reasons;
}

void UninstallerView::revealInFinder(const QString& path)
{
    launcher().revealInFileManager(path);
}

Launcher& UninstallerView::launcher() const
{
    return options_.launcher ? *options_.launcher : Launcher::system();
}

}  // namespace tarnwick

#include "uninstaller/ui/UninstallerView.h"

#include "core/LanguageStore.h"
#include "core/ui/ButtonStyles.h"
#include "core/ui/ElidedLabel.h"
#include "core/ui/LazyColumn.h"
#include "core/ui/RoundedPanel.h"
#include "core/ui/Symbols.h"
#include "core/ui/Theme.h"
#include "core/ui/WidgetKit.h"
#include "core/ui/WrappingLabel.h"
#include "platform/data/Format.h"
#include "platform/gui/Launcher.h"
#include "scan/SizeAccountant.h"
#include "uninstaller/ui/AppIcon.h"
#include "uninstaller/ui/UninstallerViewParts.h"
#include "uninstaller/SystemPackages.h"

#include <QAbstractButton>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QKeyEvent>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>
#include <optional>

namespace tarnwick {

using namespace uninstallerui;

// The footprint page: one app's files by kind, with their sizes and the boxes that choose them.

QWidget* UninstallerView::buildFootprintPage()
{
    footprintPage_ = new QWidget(this);
    auto* column = new QVBoxLayout(footprintPage_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    footprintTop_ = new QWidget(footprintPage_);
    footprintTopLayout_ = new QVBoxLayout(footprintTop_);
    footprintTopLayout_->setContentsMargins(0, 0, 0, 0);
    footprintTopLayout_->setSpacing(0);
    column->addWidget(footprintTop_);

    footprintBody_ = new QStackedWidget(footprintPage_);
    auto* incomplete = new QWidget(footprintBody_);
    QVBoxLayout* incompleteLayout = statusLayout(incomplete);
    incompleteLayout->addWidget(Kit::fixedSymbol(QStringLiteral("exclamationmark.triangle"), 28,
                                                 Theme::orange(Theme::colorScheme(this)), incomplete),
                                0, Qt::AlignHCenter);
    QLabel* incompleteText =
        keyedLabel(QStringLiteral("uninstall.scanIncomplete"), int(TS::subheadline), true, incomplete);
    identify(incompleteText, QStringLiteral("uninstall.scanIncomplete"));
    incompleteText->setWordWrap(true);
    incompleteText->setAlignment(Qt::AlignHCenter);
    // A packed, centred column gives a wrapping label only a guessed narrow width.
    incompleteText->setMinimumWidth(statusTextWidth);
    incompleteLayout->addWidget(incompleteText);
    auto* retry = new StyledButton(StyledButton::Kind::secondary, QString(), incomplete);
    identify(retry, QStringLiteral("uninstall.retryScan"));
    connect(retry, &QAbstractButton::clicked, this, [this] {
        if (const auto& footprint = store_->state().footprint)
            store_->selectApp(footprint->app);
    });
    incompleteLayout->addWidget(retry, 0, Qt::AlignHCenter);
    footprintBody_->addWidget(incomplete);

    auto* empty = new QWidget(footprintBody_);
    QVBoxLayout* emptyLayout = statusLayout(empty);
    emptyLayout->addWidget(Kit::fixedSymbol(QStringLiteral("checkmark.seal"), 28, secondaryColour(this), empty), 0,
                           Qt::AlignHCenter);
    QLabel* emptyText = keyedLabel(QStringLiteral("results.empty.sub"), int(TS::subheadline), true, empty);
    identify(emptyText, QStringLiteral("uninstall.footprintEmpty"));
    emptyLayout->addWidget(emptyText, 0, Qt::AlignHCenter);
    footprintBody_->addWidget(empty);

    footprintList_ = new LazyColumn(footprintBody_);
    identify(footprintList_, QStringLiteral("uninstall.footprintList"));
    footprintBody_->addWidget(footprintList_);
    column->addWidget(footprintBody_, 1);

    // The retry button's title follows the language like the keyed labels.
    connect(&LanguageStore::shared(), &LanguageStore::languageChanged, retry,
            [retry] { retry->setText(text(QStringLiteral("uninstall.retryScan"))); });
    retry->setText(text(QStringLiteral("uninstall.retryScan")));
    return footprintPage_;
}

QWidget* UninstallerView::buildFootprintHeader(const AppFootprint& footprint)
{
    auto* header = new QWidget;
    identify(header, QStringLiteral("uninstall.footprintHeader"));
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(20, 12, 20, 12);
    row->setSpacing(12);
    auto* icon = new QLabel(header);
    const AppIcon image = AppIcon::of(footprint.app, 40, devicePixelRatioF(), secondaryColour(this));
    icon->setPixmap(image.pixmap);
    icon->setProperty("fromBundle", image.fromBundle);
    icon->setFixedSize(40, 40);
    icon->setAlignment(Qt::AlignCenter);
    row->addWidget(icon);
    auto* names = new QVBoxLayout;
    names->setSpacing(2);
    ElidedLabel* name = elided(footprint.app.displayName, TS::headline, header);
    name->setObjectName(QStringLiteral("name"));
    names->addWidget(name);
    auto* details = new QHBoxLayout;
    details->setSpacing(6);
    if (!footprint.app.version.isEmpty())
        details->addWidget(versionLabel(footprint.app.version, TS::caption, header));
    ElidedLabel* path = elided(footprint.app.displayPath, TS::caption, header);
    path->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setTextColour(path, secondaryColour(this));
    details->addWidget(path);
    details->addStretch(1);
    names->addLayout(details);
    row->addLayout(names, 1);
    row->addSpacing(8);
    if (store_->isAppRunning()) {
        auto* running = new QWidget(header);
        running->setObjectName(QStringLiteral("uninstall.runningHint"));
        auto* runningRow = new QHBoxLayout(running);
        runningRow->setContentsMargins(0, 0, 0, 0);
        runningRow->setSpacing(4);
        runningRow->addWidget(Kit::fixedSymbol(QStringLiteral("power"), 12, secondaryColour(this), running));
        runningRow->addWidget(secondaryLabel(text(QStringLiteral("uninstall.runningHint")), TS::caption, running));
        row->addWidget(running);
    }
    return header;
}

QWidget* UninstallerView::buildBanner(const QString& symbol, const QString& message, const QString& buttonKey,
                                      const QString& name, std::function<void()> action)
{
    auto* outer = new QWidget;
    identify(outer, name);
    auto* outerLayout = new QHBoxLayout(outer);
    outerLayout->setContentsMargins(20, 0, 20, 6);
    const QColor orange = Theme::orange(Theme::colorScheme(this));
    auto* panel = new RoundedPanel(Theme::withOpacity(orange, 0.1), Qt::transparent, 10, outer);
    auto* row = new QHBoxLayout(panel);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(8);
    row->addWidget(Kit::fixedSymbol(symbol, 14, orange, panel));
    WrappingLabel* label = wrappingLabel(message, TS::caption, Theme::primary(palette()), panel);
    label->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    label->setObjectName(QStringLiteral("message"));
    row->addWidget(label, 1);
    if (!buttonKey.isEmpty()) {
        row->addSpacing(8);
        auto* button = new StyledButton(StyledButton::Kind::secondary, text(buttonKey), panel);
        button->setObjectName(QStringLiteral("action"));
        connect(button, &QAbstractButton::clicked, this, std::move(action));
        row->addWidget(button);
    }
    outerLayout->addWidget(panel);
    return outer;
}

QWidget* UninstallerView::buildSectionHeader(const KindGroup& group)
{
    auto* header = new QWidget;
    // The desktop's folders have names of their own: ~/.config holds settings, not "Preferences".
    const QString place = group.desktopPlace ? QStringLiteral("desktop.") : QString();
    identify(header, QStringLiteral("uninstall.section.") + place + rawValue(group.kind));
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    QLabel* title = Kit::label(text(QStringLiteral("uninstall.kind.") + place + rawValue(group.kind)),
                               TS::subheadline, QFont::DemiBold, header);
    title->setObjectName(QStringLiteral("title"));
    row->addWidget(title);
    if (group.kind == FootprintKind::groupContainers) {
        QWidget* badge = capsule(text(QStringLiteral("uninstall.shared")), 6, 2, header);
        badge->setObjectName(QStringLiteral("shared"));
        row->addWidget(badge);
    }
    row->addStretch(1);
    QLabel* total = secondaryLabel(sectionTotalText(group), TS::caption, header);
    total->setObjectName(QStringLiteral("total"));
    row->addWidget(total);
    return header;
}

QWidget* UninstallerView::buildLine(const FootprintRow& row)
{
    const FootprintEntry& entry = row.entry;
    auto* line = new QWidget;
    identify(line, QStringLiteral("uninstall.line.") + entry.path);
    line->setProperty("depth", row.depth);
    auto* layout = new QHBoxLayout(line);
    layout->setContentsMargins(row.depth * 16 + 4, 0, 0, 0);
    layout->setSpacing(8);
    const QColor secondary = secondaryColour(this);

    if (entry.isDirectory && entry.kind != FootprintKind::appBundle) {
        const bool expanded = store_->state().expandedPaths.contains(entry.path);
        QToolButton* chevron = symbolButton(expanded ? QStringLiteral("chevron.down") : QStringLiteral("chevron.right"),
                                            9, secondary, line);
        chevron->setObjectName(QStringLiteral("disclosure"));
        chevron->setFixedSize(12, 12);
        const QString tip = text(expanded ? QStringLiteral("uninstall.collapse") : QStringLiteral("uninstall.expand"));
        chevron->setToolTip(tip);
        chevron->setAccessibleName(tip);
        connect(chevron, &QToolButton::clicked, this, [this, entry] { store_->toggleExpansion(entry); });
        layout->addWidget(chevron);
    } else {
        auto* spacer = new QWidget(line);
        spacer->setObjectName(QStringLiteral("noDisclosure"));
        spacer->setFixedSize(12, 12);
        layout->addWidget(spacer);
    }

    const auto state = store_->state().selection.state(entry.path);
    const QString symbol = state == FootprintSelection::State::selected  ? QStringLiteral("checkmark.square.fill")
                           : state == FootprintSelection::State::partial ? QStringLiteral("minus.square.fill")
                                                                         : QStringLiteral("square");
    QToolButton* box =
        symbolButton(symbol, 14, state == FootprintSelection::State::none ? secondary : Theme::brandAccent(this), line);
    box->setObjectName(QStringLiteral("checkbox"));
    box->setFixedSize(16, 16);
    if (state == FootprintSelection::State::partial)
        box->setToolTip(text(QStringLiteral("uninstall.partial")));
    connect(box, &QToolButton::clicked, this, [this, path = entry.path] {
        FootprintSelection selection = store_->state().selection;
        selection.toggle(path, store_->state().childrenCache);
        store_->setSelection(std::move(selection));
    });
    layout->addWidget(box);

    auto* names = new QVBoxLayout;
    names->setSpacing(1);
    auto* name = new ElidedLabel(entry.title.isEmpty() ? lastComponent(entry.path) : entry.title, line);
    {
        QFont f = Theme::font(TS::body);
        f.setPixelSize(12);
        name->setFont(f);
    }
    name->setObjectName(QStringLiteral("name"));
    names->addWidget(name);
    ElidedLabel* shown = elided(entry.displayPath, TS::caption2, line);
    setTextColour(shown, secondary);
    shown->setObjectName(QStringLiteral("path"));
    names->addWidget(shown);
    layout->addLayout(names, 1);
    layout->addSpacing(8);

    // An item another listed app would claim too: shared, like the group containers of a section.
    if (entry.shared && entry.kind != FootprintKind::groupContainers) {
        QWidget* badge = capsule(text(QStringLiteral("uninstall.shared")), 6, 2, line);
        badge->setObjectName(QStringLiteral("shared"));
        layout->addWidget(badge);
    }
    if (entry.needsAdmin || entry.removerAsksAdmin) {
        QLabel* lock = Kit::fixedSymbol(QStringLiteral("lock"), 10, secondary, line);
        lock->setObjectName(QStringLiteral("lock"));
        lock->setToolTip(
            text(entry.needsAdmin ? QStringLiteral("results.helperNeeded") : QStringLiteral("uninstall.adminPrompt")));
        layout->addWidget(lock);
    }
    QLabel* size =
        secondaryLabel(entry.sizeBytes > 0 && entry.sizeKnown ? sizeText(entry.sizeBytes) : emDash, TS::caption, line);
    size->setObjectName(QStringLiteral("size"));
    size->setMinimumWidth(62);
    size->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    layout->addWidget(size);
    QToolButton* reveal = symbolButton(QStringLiteral("magnifyingglass"), 11, secondary, line);
    reveal->setObjectName(QStringLiteral("reveal"));
    reveal->setToolTip(text(QStringLiteral("results.revealInFinder")));
    connect(reveal, &QToolButton::clicked, this, [this, path = entry.path] { revealInFinder(path); });
    layout->addWidget(reveal);
    return line;
}

QWidget* UninstallerView::buildLoadingRow(const FootprintRow& row)
{
    auto* loading = new QWidget;
    identify(loading, QStringLiteral("uninstall.loadingItems.") + row.entry.path);
    auto* layout = new QHBoxLayout(loading);
    layout->setContentsMargins(row.depth * 16 + 4 + (row.depth + 1) * 16 + 20, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(spinner(loading, 30, 5));
    layout->addWidget(secondaryLabel(text(QStringLiteral("uninstall.loadingItems")), TS::caption2, loading));
    layout->addStretch(1);
    return loading;
}

void UninstallerView::rebuildFootprint()
{
    const auto& footprint = store_->state().footprint;
    clearLayout(footprintTopLayout_);
    if (!footprint) {
        footprintBody_->hide();
        footprintList_->setItems({}, {});
        return;
    }
    footprintBody_->show();
    footprintTopLayout_->addWidget(buildFootprintHeader(*footprint));
    addFootprintBanners(*footprint);

    if (!footprint->isComplete) {
        footprintBody_->setCurrentIndex(0);
        footprintList_->setItems({}, {});
        return;
    }
    if (footprint->entries.isEmpty()) {
        footprintBody_->setCurrentIndex(1);
        footprintList_->setItems({}, {});
        return;
    }
    footprintBody_->setCurrentIndex(2);
    showFootprintList(*footprint);
}

// What keeps part of the footprint from being read or removed: folders not granted, items only the helper removes.
void UninstallerView::addFootprintBanners(const AppFootprint& footprint)
{
    if (!footprint.restrictedKinds.isEmpty())
        footprintTopLayout_->addWidget(
            buildBanner(QStringLiteral("lock.shield"),
                        text(QStringLiteral("uninstall.restricted"), {qint64(footprint.restrictedKinds.size())}),
                        // With access to the home there is nothing to grant: folders only root may read stay unread.
                        store_->state().fdaGranted ? QString() : QStringLiteral("results.openSettings"),
                        QStringLiteral("uninstall.restrictedBanner"), [this] { openFDAGuide(); }));
    if (store_->state().footprintNeedsHelper()) {
        const auto admin = std::count_if(footprint.entries.begin(), footprint.entries.end(),
                                         [](const FootprintEntry& e) { return e.needsAdmin; });
        footprintTopLayout_->addWidget(buildBanner(
            QStringLiteral("lock"), text(QStringLiteral("uninstall.helperHint"), {qint64(admin)}),
            QStringLiteral("uninstall.enableHelper"), QStringLiteral("uninstall.helperBanner"),
            [this] { enableHelperAndGuide(); }));
    }
}

void UninstallerView::showFootprintList(const AppFootprint& footprint)
{
    // The flat list: per section its header, its lines (with a loading row under a loading folder), then
    // the note. Built fresh each time so it follows expansion, loading and selection.
    enum class Kind { header, line, loading, note };
    struct Item {
        Kind kind;
        KindGroup group;
        FootprintRow row;
    };
    auto items = std::make_shared<QList<Item>>();
    QList<LazyColumn::Item> geometry;
    const QList<KindGroup> groups = kindGroups(footprint);
    for (const KindGroup& group : groups) {
        items->append(Item{Kind::header, group, {}});
        geometry.append({sectionHeaderHeight, 10});
        QList<FootprintRow> rows;
        for (const FootprintEntry& entry : group.entries)
            appendRows(entry, 0, rows);
        for (const FootprintRow& row : rows) {
            items->append(Item{Kind::line, {}, row});
            geometry.append({lineHeight, 4});
            if (store_->state().expandedPaths.contains(row.entry.path) &&
                store_->state().loadingPaths.contains(row.entry.path)) {
                items->append(Item{Kind::loading, {}, row});
                geometry.append({loadingRowHeight, 2});
            }
        }
    }
    // The note speaks of shared folders: only where the list holds one.
    const bool anyShared = std::any_of(footprint.entries.begin(), footprint.entries.end(), [](const FootprintEntry& e) {
        return e.shared || e.kind == FootprintKind::groupContainers;
    });
    const QString note = text(QStringLiteral("uninstall.sharedNote"));
    const QFont noteFont = Theme::font(TS::caption2);
    if (anyShared) {
        const int noteWidth = std::max(100, footprintList_->viewport()->width() - 40);
        const int noteHeight =
            QFontMetrics(noteFont).boundingRect(QRect(0, 0, noteWidth, 10000), Qt::TextWordWrap, note).height() + 4;
        items->append(Item{Kind::note, {}, {}});
        geometry.append({noteHeight, 12});
    }

    footprintList_->setItems(
        geometry,
        [this, items, note, noteFont](int index) -> QWidget* {
            const Item& item = (*items)[index];
            switch (item.kind) {
            case Kind::header: return buildSectionHeader(item.group);
            case Kind::line: return buildLine(item.row);
            case Kind::loading: return buildLoadingRow(item.row);
            case Kind::note: {
                auto* label = new QLabel(note);
                identify(label, QStringLiteral("uninstall.sharedNote"));
                label->setTextFormat(Qt::PlainText);
                label->setFont(noteFont);
                label->setWordWrap(true);
                label->setAlignment(Qt::AlignLeading | Qt::AlignBottom);
                setTextColour(label, secondaryColour(this));
                return label;
            }
            }
            return nullptr;
        },
        QMargins(20, 2, 20, 12));
}

// Result

}  // namespace tarnwick

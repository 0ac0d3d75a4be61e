#pragma once
#include "UninstallerUiFixture.h"
#include "uninstaller/UninstallTestSupport.h"

#include "core/ui/ElidedLabel.h"
#include "core/ui/LazyColumn.h"
#include "platform/data/Format.h"
#include "scan/SizeAccountant.h"
#include "uninstaller/ui/AppIcon.h"

#include <QBuffer>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

// What the uninstaller window's tests share: looking up what the window shows and opening a footprint.
namespace tarnwick::uninstallerviewtest {

using namespace tarnwick::test;
using Phase = UninstallStore::Phase;

inline QString t(const char* key)
{
    return UninstallerView::text(QString::fromLatin1(key));
}
inline QString size(qint64 bytes)
{
    return SizeAccountant::format(bytes).text();
}
inline QString fmt(const char* key, const QVariantList& args)
{
    return UninstallerView::text(QString::fromLatin1(key), args);
}

inline QString labelText(const QWidget* root, const QString& name)
{
    // A null root is allowed, so the result of another lookup can be passed in unchecked.
    if (!root)
        return QStringLiteral("<none>");
    if (auto* label = root->findChild<QLabel*>(name))
        return label->text();
    if (auto* label = root->findChild<ElidedLabel*>(name))
        return label->text();
    return QStringLiteral("<none>");
}

// The path is part of the object name and must match exactly: "/a/b" looks for
// "uninstall.line./a/b".
inline QWidget* line(const QWidget& view, const QString& path)
{
    return view.findChild<QWidget*>("uninstall.line." + path);
}

inline QString checkboxSymbol(const QWidget& view, const QString& path)
{
    QWidget* l = line(view, path);
    // Searching inside the line matters because "checkbox" is not tied to a path; a search from
    // the view could return another line's box.
    auto* box = l ? l->findChild<QToolButton*>("checkbox") : nullptr;
    return box ? box->property("symbol").toString() : QStringLiteral("<none>");
}

inline QMessageBox* visibleBox(const QWidget& view, const QString& name)
{
    auto* box = view.findChild<QMessageBox*>(name);
    // A box that exists but is hidden counts as absent.
    return box && box->isVisible() ? box : nullptr;
}

// A footprint of the given entries, delivered at once.
inline UninstallStore::FootprintScanner fixedFootprint(QList<FootprintEntry> entries, bool complete = true,
                                                       QList<FootprintKind> restricted = {})
{
    // Capturing by value gives the scanner its own lists, so it can run repeatedly and after the
    // caller's lists are gone.
    return [=](const Record& app) {
        AppFootprint f;
        f.app = app;
        f.entries = entries;
        f.isComplete = complete;
        f.restrictedKinds = restricted;
        return QtFuture::makeReadyFuture(f);
    };
}

inline FootprintEntry entry(const QString& path, FootprintKind kind, qint64 bytes, bool known = true,
                            bool admin = false, bool dir = false)
{
    FootprintEntry e;
    e.path = path;
    e.displayPath = path;
    e.kind = kind;
    e.sizeBytes = bytes;
    e.sizeKnown = known;
    e.needsAdmin = admin;
    e.isDirectory = dir;
    // Derived from the kind, so a test needing another combination must set it on the returned
    // entry.
    e.shared = kind == FootprintKind::groupContainers;
    return e;
}

// Shows the window, waits for its list and opens its first app.
inline bool openFirstApp(UninstallerView& view)
{
    view.show();
    // Idle alone is not enough: with an empty list, value(0) below would select a
    // default-constructed record.
    if (!waitUntil([&] { return view.store().isIdle() && !view.store().state().apps.isEmpty(); }))
        return false;
    view.store().selectApp(view.store().state().apps.value(0));
    // Stored before settle(), so the result tells whether the phase was reached during the wait.
    const bool opened = waitUntil([&] { return view.store().state().phase == Phase::footprint; });
    settle();
    return opened;
}

// Opens the window with one fixture app and the footprint `entries` for it, and opens that app.
struct FootprintWindow {
    // Declared before the view so that it is destroyed after it; the view's close callback writes
    // to f.closed.
    UninstallerUiFixture f;
    std::unique_ptr<UninstallerView> view;
    QString appPath;

    explicit FootprintWindow(const QList<FootprintEntry>& entries, bool complete = true,
                             std::shared_ptr<UninstallCleaner> cleaner = {})
    {
        appPath = f.addApp("Editor", "com.example.editor");
        f.cleaner = std::move(cleaner);
        auto options = f.options();
        // The app's path is known only after addApp(), so callers write "<app>" for the bundle.
        // Only path is replaced: entry("<app>", ...) keeps "<app>" as its displayPath.
        QList<FootprintEntry> withBundle = entries;
        for (FootprintEntry& e : withBundle)
            if (e.path == QLatin1String("<app>"))
                e.path = appPath;
        options.store.footprintScanner = fixedFootprint(withBundle, complete);
        // The callback holds this, so the object must stay where it was built.
        view = std::make_unique<UninstallerView>([this] { ++f.closed; }, options);
        view->show();
        waitUntil([&] { return view->store().isIdle() && !view->store().state().apps.isEmpty(); });
        settle();
        view->store().selectApp(view->store().state().apps.value(0));
        waitUntil([&] { return view->store().state().phase == Phase::footprint; });
        settle();
    }
    UninstallStore& store() const { return view->store(); }
};

}  // namespace tarnwick::uninstallerviewtest

// Saves pictures of the main window in each phase of the cleanup, in English and Chinese, light and dark,
// and one right-to-left picture, into the folder given as its argument, to be looked at.
#include "app/AppScreens.h"
#include "app/AppShell.h"
#include "core/ui/Theme.h"
#include "support/GuiFixture.h"
#include "support/CheckIndicator.h"
#include "support/Screenshots.h"

#include <QApplication>
#include <QIcon>
#include <QTest>

#include <cstdio>

using namespace tarnwick;

// Builds a fresh fixture and shell for each language and appearance, walks the store through the
// asked phases by hand and writes one picture per phase, 2 × 2 × 5 and a single Arabic one, 21 in
// all. A window that is not exposed in time, a picture that cannot be written and the result of
// the contrast check add up in one total, so a bad picture does not stop the rest. The exit code
// is 0 for a total of zero, 1 otherwise and 2 when no folder was given.
int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/tarnwick.svg")));
    if (argc < 2) {
        std::fputs("usage: main_window_screenshots <folder>\n", stderr);
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(folder);
    int failures = 0;

    const auto shoot = [&](const QString& language, bool dark, const QList<CleanupStore::Phase>& phases) {
        test::GuiFixture f(language);
        f.appearance->setValue(dark ? QStringLiteral("dark") : QStringLiteral("light"));
        AppShell::Configuration configuration;
        configuration.context = f.contextConfiguration();
        configuration.runStartup = false;
        configuration.makeScreens = &standardScreens;
        // Reports no desktop scheme, so the appearance value set above decides between light and
        // dark.
        configuration.systemScheme = [] { return std::nullopt; };
        AppShell shell(std::move(configuration));
        ContentView* window = shell.showMain();
        if (!QTest::qWaitForWindowExposed(window))
            ++failures;
        for (const CleanupStore::Phase phase : phases) {
            f.cleanupState.update([&](CleanupState& next) { next.phase = phase; });
            // Keeps events running so that the window can change screens and repaint before it is
            // grabbed.
            QTest::qWait(150);
            const QString name = test::screenshotName(ContentView::phaseName(phase), language, dark);
            if (!test::writeScreenshot(test::grabbedWindow(*window), folder, name))
                ++failures;
            failures += test::reportControlsBelowContrast(*window, name);
        }
        window->close();
        // No app.exec() runs here, so queued deletions are delivered by hand while the shell and
        // the fixture still exist.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    };
    const QList<CleanupStore::Phase> all{CleanupStore::Phase::home, CleanupStore::Phase::scanning,
                                         CleanupStore::Phase::results, CleanupStore::Phase::cleaning,
                                         CleanupStore::Phase::done};
    for (const QString& language : {QStringLiteral("en"), QStringLiteral("zh-Hans")})
        for (const bool dark : {false, true})
            shoot(language, dark, all);
    shoot(QStringLiteral("ar-SA"), false, {CleanupStore::Phase::home});
    return failures == 0 ? 0 : 1;
}

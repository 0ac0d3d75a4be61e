// Shows both permission guides in their guide and granted states, in English and Chinese, and saves a
// picture of each, to be looked at.
#include "support/CheckIndicator.h"
#include "support/Screenshots.h"
#include "GuideUiFixture.h"

#include "cleanup/ui/FDAGuideView.h"
#include "cleanup/ui/HelperGuideView.h"
#include "core/ui/Theme.h"

#include <QApplication>
#include <QDir>
#include <QPainter>
#include <QTest>

#include <cstdio>

using namespace tarnwick;
using namespace std::chrono_literals;
using test::GuideUiFixture;

namespace {

// Set once by main before the first picture.
QString outputFolder;
// Adds up over all the pictures, so one failure doesn't stop the rest; main turns it into the exit
// code.
int failures = 0;

void save(QWidget& sheet, const QString& name)
{
    sheet.show();
    // Runs the event loop for a moment, so that pending layout and paint events are handled before
    // the picture is taken.
    QTest::qWait(80);
    const QImage image = test::renderedWidget(sheet);
    if (!test::writeScreenshot(image, outputFolder, name))
        ++failures;
    failures += test::reportControlsBelowContrast(sheet, name);
}

// One body serves both guides, whose options differ: the access guide takes a probe and a
// launcher, the other a service manager. The if constexpr drops the branch that names fields the
// other Options type lacks.
template <class Guide, class Options>
void shoot(const QString& name, const QString& language, ColorScheme scheme, bool granted)
{
    Theme::apply(scheme);
    GuideUiFixture f(language);
    f.services->current = granted ? HelperServiceStatus::enabled : HelperServiceStatus::requiresApproval;
    Options options;
    options.languages = f.languages.get();
    // Polls every 10 ms so the granted state comes quickly, then holds it for 60 s, far longer
    // than the picture takes.
    options.timing = {10ms, 60s};
    if constexpr (std::is_same_v<Guide, FDAGuideView>) {
        options.probe = [granted] { return granted; };
        options.launcher = &f.launcher;
    } else {
        options.services = f.services;
    }
    Guide guide([] {}, options);
    // The granted state is reached only by polling a shown guide, so it is shown and waited for
    // here. After a timeout the picture is still saved, in whatever state the guide is in.
    if (granted) {
        guide.show();
        if (!QTest::qWaitFor([&] { return guide.granted(); }, 20000)) {
            std::fprintf(stderr, "%s: the guide never saw the permission granted\n", qPrintable(name));
            ++failures;
        }
    }
    save(guide, name);
}

}  // namespace

int main(int argc, char** argv)
{
    // Has to come before QApplication, which chooses its platform plugin when constructed. A value
    // set by the caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: guide_screenshots <output folder>\n");
        return 2;
    }
    outputFolder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(outputFolder);
    const auto light = ColorScheme::light;
    shoot<FDAGuideView, FDAGuideView::Options>("01-fda-en", "en", light, false);
    shoot<FDAGuideView, FDAGuideView::Options>("02-fda-zh", "zh-Hans", light, false);
    shoot<FDAGuideView, FDAGuideView::Options>("03-fda-granted-en", "en", light, true);
    shoot<FDAGuideView, FDAGuideView::Options>("04-fda-granted-zh", "zh-Hans", light, true);
    shoot<HelperGuideView, HelperGuideView::Options>("05-helper-en", "en", light, false);
    shoot<HelperGuideView, HelperGuideView::Options>("06-helper-zh", "zh-Hans", light, false);
    shoot<HelperGuideView, HelperGuideView::Options>("07-helper-granted-en", "en", light, true);
    shoot<HelperGuideView, HelperGuideView::Options>("08-helper-granted-zh", "zh-Hans", light, true);
    shoot<HelperGuideView, HelperGuideView::Options>("09-helper-dark-en", "en", ColorScheme::dark, false);
    shoot<FDAGuideView, FDAGuideView::Options>("10-fda-dark-zh", "zh-Hans", ColorScheme::dark, false);
    // The count is reduced to 0 or 1, since an exit status keeps only its low 8 bits and 256
    // failures would read as success.
    return failures ? 1 : 0;
}

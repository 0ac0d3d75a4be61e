// Opens the history window on fixture histories and saves a picture of each state, to be looked at.
#include "support/CheckIndicator.h"
#include "support/Screenshots.h"
#include "HistoryUiFixture.h"

#include "core/ui/Theme.h"
#include "history/ui/HistoryView.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <cstdio>
#include <functional>

using namespace tarnwick;
using test::HistoryUiFixture;

namespace {

// Set once by main before the first picture and read by save.
QString outputFolder;
// Sums pictures that could not be written and controls reported for low contrast. A failure does
// not stop the run; main turns the total into the exit code.
int failures = 0;

// Takes fractions, so 0.02 days is 1728 seconds, or about 29 minutes. The clock is read on each
// call, so dates in the pictures move with the day of the run.
QDateTime daysAgo(double days)
{
    return QDateTime::currentDateTimeUtc().addSecs(qint64(-days * 86400));
}

// Builds a full history: three shared scans, a fourth that decides the comparison, an incomplete
// scan and three cleanup events. The fourth is compared with the scan of three days ago, whose
// items add up to 1.59 GB.
void fillRich(HistoryUiFixture& f, bool increase, bool equal = false)
{
    f.record(HistoryUiFixture::sample(daysAgo(9),
                                      {{"sys", "System caches", 2'400'000'000},
                                       {"browser", "Browser caches", 820'000'000},
                                       {"logs", "Logs", 95'000'000}},
                                      "X", 61'000'000'000));
    f.record(HistoryUiFixture::sample(daysAgo(6),
                                      {{"sys", "System caches", 2'900'000'000},
                                       {"browser", "Browser caches", 610'000'000},
                                       {"logs", "Logs", 120'000'000}},
                                      "X", 58'500'000'000));
    f.record(HistoryUiFixture::sample(daysAgo(3),
                                      {{"sys", "System caches", 1'100'000'000},
                                       {"browser", "Browser caches", 450'000'000},
                                       {"logs", "Logs", 40'000'000}},
                                      "X", 64'200'000'000));
    // Tested first, so increase has no effect when equal is set. The items repeat those of three
    // days ago and only the disk reading differs.
    if (equal) {
        f.record(HistoryUiFixture::sample(daysAgo(1),
                                          {{"sys", "System caches", 1'100'000'000},
                                           {"browser", "Browser caches", 450'000'000},
                                           {"logs", "Logs", 40'000'000}},
                                          "X", 63'900'000'000));
    } else if (increase) {
        // Adds up to 6.598 GB, about 5 GB more than before. Logs shrink slightly and the
        // long-named item is absent from the earlier scans, so the rows show a rise, a fall and a
        // new item together.
        f.record(HistoryUiFixture::sample(
            daysAgo(1),
            {{"sys", "System caches", 1'900'000'000},
             {"browser", "Browser caches", 1'260'000'000},
             {"xcode", "Xcode derived data and very long item names that wrap onto two lines", 3'400'000'000},
             {"logs", "Logs", 38'000'000}},
            "X", 59'800'000'000));
    } else {
        // Adds up to 0.941 GB, a fall of 649 MB, while logs still grow by 1 MB so that the rows do
        // not all point the same way.
        f.record(HistoryUiFixture::sample(daysAgo(1),
                                          {{"sys", "System caches", 600'000'000},
                                           {"browser", "Browser caches", 300'000'000},
                                           {"logs", "Logs", 41'000'000}},
                                          "X", 66'000'000'000));
    }
    // The newest scan is flagged incomplete, so it must not replace the fourth scan in the
    // comparison, though its disk reading still adds a free-space point.
    f.record(
        HistoryUiFixture::sample(daysAgo(0.02), {{"sys", "System caches", 700'000'000, true}}, "X", 66'100'000'000));
    // The pair splits the event's total: 1'500'000'000 and 150'000'000 make 1'650'000'000. The
    // events are recorded out of date order, and the last one has no pair.
    f.record(HistoryUiFixture::event(daysAgo(2), CleanupTrigger::bulk, 1'650'000'000, 0,
                                     std::pair<qint64, qint64>{1'500'000'000, 150'000'000}));
    f.record(HistoryUiFixture::event(daysAgo(0.5), CleanupTrigger::emptyTrash, 310'000'000, 3,
                                     std::pair<qint64, qint64>{0, 310'000'000}));
    f.record(HistoryUiFixture::event(daysAgo(5), CleanupTrigger::single, 42'000'000, 0));
}

// Fits the act parameter of shoot. The scroll range is known only after layout, so the view has to
// be shown and given time first, as shoot does. Without the scroll area it does nothing.
void scrollOverviewToEnd(HistoryView& v)
{
    if (auto* area = v.findChild<QScrollArea*>("history.overview.scroll")) {
        area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
    }
}

// Draws the window into an image, writes it, then checks the contrast of its controls, adding any
// failures to the shared count.
void save(QWidget* window, const QString& name)
{
    // Handles pending layout and paint events so the picture shows the current state.
    QApplication::processEvents();
    QImage image(window->size(), QImage::Format_ARGB32);
    // A new QImage holds undefined pixels, so the background is filled before anything is drawn
    // over it.
    image.fill(window->palette().color(QPalette::Window));
    {
        // The inner block ends the painter before the image is written.
        QPainter p(&image);
        window->render(&p);
        // A window-modal confirmation is a window of its own; draw it over the middle like the desktop would.
        if (auto* box = window->findChild<QMessageBox*>(); box && box->isVisible()) {
            // Black at an alpha of 60 out of 255 dims the window behind the confirmation.
            p.fillRect(image.rect(), QColor(0, 0, 0, 60));
            // Centred across the width but a fixed 80 pixels from the top.
            const QPoint at((window->width() - box->width()) / 2, 80);
            box->render(&p, at);
        }
    }
    if (!test::writeScreenshot(image, outputFolder, name))
        ++failures;
    failures += test::reportControlsBelowContrast(*window, name);
    // The confirmation is a separate window, so it gets its own check, reported under its own
    // name.
    if (auto* box = window->findChild<QMessageBox*>(); box && box->isVisible())
        failures += test::reportControlsBelowContrast(*box, name + QStringLiteral(" confirmation"));
}

// Makes one picture from a fresh fixture and view, so no history carries over from the one before.
// The order is fixed: theme, stored data, view, action, save. fileContent goes to the fixture at
// construction, before fill can record anything.
void shoot(const QString& name, const QString& language, ColorScheme scheme,
           const std::function<void(HistoryUiFixture&)>& fill, const std::function<void(HistoryView&)>& act = {},
           const QByteArray& fileContent = {})
{
    Theme::apply(scheme);
    HistoryUiFixture f(language, fileContent);
    if (fill)
        fill(f);
    // Declared after the fixture, so it is destroyed first and never outlives the store and
    // languages it was given.
    HistoryView view(*f.store, *f.languages);
    // The view is built directly and not through HistoryView::open, so the default size is set
    // here.
    view.resize(HistoryView::defaultWidth, HistoryView::defaultHeight);
    view.show();
    // Lets the shown window lay itself out, so that act finds its widgets in place and the scroll
    // ranges known.
    QTest::qWait(30);
    if (act)
        act(view);
    QTest::qWait(250);  // past the tab and button animations
    save(&view, name);
}

// Clicks a button by object name and gives the window time to react. If no button has that name,
// nothing is clicked and the picture shows the state as it was.
void click(HistoryView& view, const QString& identifier)
{
    if (auto* b = view.findChild<QAbstractButton*>(identifier))
        b->click();
    QTest::qWait(30);
}

}  // namespace

int main(int argc, char** argv)
{
    // Has to come before QApplication, which picks its platform plugin when constructed. A
    // platform already set in the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: history_screenshots <output folder>\n");
        return 2;
    }
    outputFolder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(outputFolder);
    const auto light = ColorScheme::light;

    shoot("01-empty", "en", light, {});
    shoot("02-baseline", "en", light, [](auto& f) {
        f.record(HistoryUiFixture::sample(daysAgo(0.1), {{"sys", "System caches", 1'234'000'000}}));
    });
    // The two scans have different signatures, "Y" and then the default, so they cannot be
    // compared and the later one starts a new baseline.
    shoot("03-new-baseline", "en", light, [](auto& f) {
        f.record(HistoryUiFixture::sample(daysAgo(2), {{"sys", "System caches", 1'000'000'000}}, "Y"));
        f.record(HistoryUiFixture::sample(daysAgo(0.1), {{"sys", "System caches", 1'234'000'000}}));
    });
    shoot("04-comparison-up", "en", light, [](auto& f) { fillRich(f, true); });
    shoot("05-comparison-down", "en", light, [](auto& f) { fillRich(f, false); });
    shoot("06-comparison-equal", "en", light, [](auto& f) { fillRich(f, false, true); });
    shoot(
        "07-free-space", "en", light, [](auto& f) { fillRich(f, true); },
        [](HistoryView& v) { click(v, "history.metric.option.freeSpace"); });
    shoot(
        "08-overview-scrolled", "en", light, [](auto& f) { fillRich(f, true); }, scrollOverviewToEnd);
    shoot(
        "09-scan-records", "en", light, [](auto& f) { fillRich(f, true); },
        [](HistoryView& v) { click(v, "history.tab.scans"); });
    shoot(
        "10-cleanup-records", "en", light, [](auto& f) { fillRich(f, true); },
        [](HistoryView& v) { click(v, "history.tab.cleanups"); });
    shoot("11-records-empty", "en", light, {}, [](HistoryView& v) { click(v, "history.tab.cleanups"); });
    // The text is not valid JSON, so the window opens on a history that cannot be read. With no
    // fill and no action, the picture shows that state alone.
    shoot("12-unreadable", "en", light, {}, {}, "{ not json");
    // The reset click has to return while the confirmation is still open, because save looks for
    // the visible box and draws it.
    shoot(
        "13-reset-confirmation", "en", light, {}, [](HistoryView& v) { click(v, "history.reset"); }, "{ not json");
    // Writes are broken only after the full history is recorded, so just the last event fails and
    // the window still has data to show beside the failure.
    shoot("14-write-failed", "en", light, [](auto& f) {
        fillRich(f, true);
        f.breakWrites();
        f.record(HistoryUiFixture::event(daysAgo(0), CleanupTrigger::bulk, 1, 0));
    });
    shoot("15-zh-comparison", "zh-Hans", light, [](auto& f) { fillRich(f, true); });
    shoot(
        "16-zh-records", "zh-Hans", light, [](auto& f) { fillRich(f, true); },
        [](HistoryView& v) { click(v, "history.tab.cleanups"); });
    shoot(
        "17-zh-unreadable-confirmation", "zh-Hans", light, {}, [](HistoryView& v) { click(v, "history.reset"); },
        "{ not json");
    shoot("18-dark-comparison", "en", ColorScheme::dark, [](auto& f) { fillRich(f, false); });
    shoot(
        "19-dark-records", "zh-Hans", ColorScheme::dark, [](auto& f) { fillRich(f, true); },
        [](HistoryView& v) { click(v, "history.tab.scans"); });
    // The scans are 0.2 days, or 4.8 hours, apart, which calls for date marks finer than a day.
    shoot("20-same-day-chart", "en", light, [](auto& f) {
        f.record(HistoryUiFixture::sample(daysAgo(0.3), {{"sys", "System caches", 1'400'000'000}}));
        f.record(HistoryUiFixture::sample(daysAgo(0.1), {{"sys", "System caches", 1'900'000'000}}));
    });
    // Names too long for two lines: words, one unbroken identifier, combining marks, Chinese.
    const auto longNames = [](auto& f) {
        // A first scan with tiny sizes gives the second something to be compared with, so each
        // long name appears in a change row.
        f.record(HistoryUiFixture::sample(daysAgo(2), {{"a", "A", 1}, {"b", "B", 1}, {"c", "C", 1}}));
        f.record(HistoryUiFixture::sample(
            daysAgo(0.1),
            {{"a",
              "Application support leftovers of programs that were removed long ago and still keep their caches, logs, "
              "saved states, crash reports and updates around, more than two lines can hold",
              3'000'000'000},
             {"b",
              "com.example.some.very.long.bundle.identifier.that.has.no.spaces.at.all.and.keeps.going.and.going."
              "further.still.and.still.more.segments.beyond.two.lines.of.text.in.this.column",
              2'000'000'000},
             {"c",
              QString::fromUtf8("Ca\u0301ches de l\u2019e\u0301diteur de vide\u0301o et des pre\u0301fe\u0301rences, "
                                "encore et encore, tre\u0300s longtemps, avec des accents combine\u0301s partout, "
                                "e\u0301ternellement re\u0301pe\u0301te\u0301s"),
              1'000'000'000}}));
    };
    // Scrolled to the end so that the change rows with the long names come into the picture.
    shoot("21-long-names", "en", light, longNames, scrollOverviewToEnd);
    shoot(
        "22-zh-long-names", "zh-Hans", light,
        [](auto& f) {
            f.record(HistoryUiFixture::sample(daysAgo(2), {{"a", "A", 1}}));
            f.record(HistoryUiFixture::sample(
                daysAgo(0.1),
                {{"a",
                  QString::fromUtf8(
                      "应用程序支持文件夹中早已删除的程序留下的缓存、日志和保存状态，还有更多更多更多更多更多的内容一直"
                      "延续下去直到超过两行为止的很长的名字，以及再多一些的文字让它确实放不下"),
                  3'000'000'000}}));
        },
        scrollOverviewToEnd);
    // The scans lie about 172 and 86 seconds back, so the whole date axis covers about a minute
    // and a half.
    shoot("23-minutes-chart", "en", light, [](auto& f) {
        f.record(HistoryUiFixture::sample(daysAgo(0.002), {{"sys", "System caches", 1'400'000'000}}));
        f.record(HistoryUiFixture::sample(daysAgo(0.001), {{"sys", "System caches", 1'900'000'000}}));
    });
    // The opposite extreme: nearly 170 days between two scans.
    shoot("24-months-chart", "en", light, [](auto& f) {
        f.record(HistoryUiFixture::sample(daysAgo(170), {{"sys", "System caches", 1'400'000'000}}));
        f.record(HistoryUiFixture::sample(daysAgo(0.1), {{"sys", "System caches", 1'900'000'000}}));
    });
    // Any failure gives exit code 1, but only after all the pictures have been tried. Code 2 is
    // kept for a missing folder argument.
    return failures ? 1 : 0;
}

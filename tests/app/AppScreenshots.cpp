// Saves pictures of the legal sheets, the welcome sheet and the about window, to be looked at.
#include "support/CheckIndicator.h"
#include "support/Screenshots.h"
#include "AppUiFixture.h"

#include "app/AboutView.h"
#include "app/WelcomeView.h"
#include "core/ui/Theme.h"
#include "platform/system/SecretStore.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QPainter>
#include <QScrollBar>
#include <QTextEdit>
#include <QVBoxLayout>

#include <cstdio>

using namespace tarnwick;
using test::AppUiFixture;

namespace {

// Set once in `main` before the first picture is taken.
QString outputFolder;
// Sums unwritten pictures, contrast reports and a missing sheet; any of them makes the program
// exit with 1.
int failures = 0;

// A sheet is a window of its own; draw each over the middle of the one below it, as the desktop would.
void save(const QList<QWidget*>& stack, const QString& name)
{
    QApplication::processEvents();
    QWidget* base = stack.first();
    QImage image(base->size(), QImage::Format_ARGB32);
    image.fill(base->palette().color(QPalette::Window));
    {
        // The inner block ends the painter before the image is written.
        QPainter p(&image);
        base->render(&p);
        // The origin adds up from sheet to sheet. On a 720 wide base a 520 wide sheet starts at x
        // = (720 - 520) / 2 = 100, y = 24; a 400 wide sheet on top of that starts at x = 100 + 60
        // = 160, y = 48.
        QPoint origin(0, 0);
        QSize below = base->size();
        for (qsizetype i = 1; i < stack.size(); ++i) {
            QWidget* sheet = stack[i];
            // Dims everything drawn so far, so with two sheets the base is darkened twice.
            p.fillRect(image.rect(), QColor(0, 0, 0, 50));
            origin += QPoint((below.width() - sheet->width()) / 2, 24);
            sheet->render(&p, origin);
            p.setPen(Theme::secondary(sheet->palette()));
            // A one-pixel outline extends one pixel past the rectangle's width and height; the
            // adjustment keeps it inside the sheet.
            p.drawRect(QRect(origin, sheet->size()).adjusted(0, 0, -1, -1));
            below = sheet->size();
        }
    }
    if (!test::writeScreenshot(image, outputFolder, name))
        ++failures;
    for (QWidget* window : stack)
        failures += test::reportControlsBelowContrast(*window, name);
}

void prepareMainWindow(AppUiFixture& f)
{
    auto* layout = new QVBoxLayout(&f.mainWindow);
    auto* label = new QLabel(QStringLiteral("Main window"), &f.mainWindow);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
    f.mainWindow.resize(720, 640);
    f.mainWindow.show();
}

void shootSet(const QString& language, ColorScheme scheme)
{
    // Applied before the fixture and its widgets exist, so they are built in the scheme being
    // pictured.
    Theme::apply(scheme);
    const QString prefix = language + (scheme == ColorScheme::dark ? "-dark-" : "-light-");
    AppUiFixture f(language);
    prepareMainWindow(f);

    for (LegalDocument document : {LegalDocument::privacy, LegalDocument::terms}) {
        LegalDocumentView sheet(document, *f.languages, &f.mainWindow);
        sheet.show();
        QTest::qWait(30);
        save({&f.mainWindow, &sheet}, prefix + rawValue(document) + "-top");
        auto* bar = sheet.findChild<QTextEdit*>("legal.body")->verticalScrollBar();
        // The bar's range depends on the laid-out text, so it is read after the sheet has been
        // shown and given time.
        bar->setValue(bar->maximum() / 2);
        save({&f.mainWindow, &sheet}, prefix + rawValue(document) + "-scrolled");
        bar->setValue(bar->maximum());
        save({&f.mainWindow, &sheet}, prefix + rawValue(document) + "-end");
    }

    MemoryDefaults defaults;
    MemorySecretStore secrets;
    WelcomeView welcome({}, *f.languages, &f.mainWindow, {&defaults, &secrets, {}, kDefaultLegalRoot});
    welcome.show();
    QTest::qWait(30);
    save({&f.mainWindow, &welcome}, prefix + "welcome-unticked");
    welcome.findChild<QCheckBox*>("welcome.telemetry")->setChecked(true);
    save({&f.mainWindow, &welcome}, prefix + "welcome-ticked");
    welcome.findChild<QAbstractButton*>("welcome.terms")->click();
    QTest::qWait(30);
    // The click should have opened the terms over the welcome sheet, giving a stack of three. If
    // no sheet is there, the run counts a failure and goes on with the other pictures.
    if (LegalDocumentView* sheet = welcome.legalSheet().sheet())
        save({&f.mainWindow, &welcome, sheet}, prefix + "welcome-terms");
    else
        ++failures;

    AboutWindowSlot slot(*f.languages);
    QWidget* about = slot.open();
    QTest::qWait(30);
    save({about}, prefix + "about");
}

}  // namespace

int main(int argc, char** argv)
{
    // The platform plugin is chosen when QApplication is constructed, so this has to come first. A
    // value already set by the caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/tarnwick.svg")));
    if (argc < 2) {
        std::fprintf(stderr, "usage: app_screenshots <output folder>\n");
        return 2;
    }
    outputFolder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(outputFolder);
    // Two languages in two schemes make four sets of up to ten pictures each.
    for (const QString language : {"en", "zh-Hans"})
        for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark})
            shootSet(language, scheme);
    return failures ? 1 : 0;
}

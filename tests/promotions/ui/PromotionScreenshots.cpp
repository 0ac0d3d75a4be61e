// Shows promotion cards on fixture configurations and saves a picture of each, to be looked at.
#include "support/CheckIndicator.h"
#include "support/Screenshots.h"
#include "PromotionUiFixture.h"

#include "core/ui/Theme.h"
#include "promotions/ui/PromotionCardView.h"

#include <QApplication>
#include <QDir>
#include <QPainter>
#include <QTest>
#include <QVBoxLayout>

#include <cstdio>

using namespace tarnwick;
using test::PromotionUiFixture;

namespace {

QString outputFolder;
int failures = 0;

void shoot(const QString& name, const QString& language, ColorScheme scheme, int width, const QJsonArray& items)
{
    Theme::apply(scheme);
    PromotionUiFixture f(language, items);
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->addWidget(new PromotionCardView(*f.store, *f.languages, QStringLiteral("home"), &window));
    layout->addStretch(1);
    window.resize(width, 80);
    window.show();
    QTest::qWait(50);
    window.resize(width, window.sizeHint().height());
    QTest::qWait(50);

    const QImage image = test::renderedWidget(window);
    if (!test::writeScreenshot(image, outputFolder, name))
        ++failures;
    failures += test::reportControlsBelowContrast(window, name);
}

}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: promotion_screenshots <output folder>\n");
        return 2;
    }
    outputFolder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(outputFolder);

    QFile baselineFile(QStringLiteral(":/baseline-promotions.json"));
    baselineFile.open(QIODevice::ReadOnly);
    const QJsonArray baseline = QJsonDocument::fromJson(baselineFile.readAll()).object().value("items").toArray();

    QJsonObject plain = PromotionUiFixture::item("summer", "Summer offer", "夏季优惠");
    plain["icon"] = "gift";
    QJsonObject imaged = PromotionUiFixture::item(
        "long", "A much longer promotion title that has to wrap onto a second line",
        "一个很长的推广标题，需要换到第二行才能完整显示出来",
        "And a description long enough to need more than two lines, so the last visible line is cut short with an "
        "ellipsis instead of growing the card without end.",
        "以及一段足够长的描述，超过两行时最后一行会以省略号结尾，而不是让卡片无限变高。这里再多写一些文字，确保超过两行"
        "。");
    imaged["image"] = "test-card.svg";
    const QJsonArray mixed{plain, imaged};

    const auto light = ColorScheme::light;
    shoot("01-en-baseline", "en", light, 640, baseline);
    shoot("02-zh-baseline", "zh-Hans", light, 640, baseline);
    shoot("03-en-no-description", "en", light, 640, {plain});
    shoot("04-zh-no-description", "zh-Hans", light, 640, {plain});
    shoot("05-en-long-narrow", "en", light, 460, mixed);
    shoot("06-zh-long-narrow", "zh-Hans", light, 460, mixed);
    shoot("07-en-dark", "en", ColorScheme::dark, 640, baseline);
    shoot("08-zh-dark", "zh-Hans", ColorScheme::dark, 640, mixed);
    return failures ? 1 : 0;
}

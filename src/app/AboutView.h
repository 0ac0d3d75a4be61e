#pragma once
#include "app/LegalDocumentView.h"

#include <QPointer>
#include <optional>
#include <QUrl>
#include <QWidget>

#include <memory>

class QLabel;

namespace tarnwick {

class LanguageStore;
class Launcher;
class LinkButton;

// Where the about view takes its facts and sends its links.
struct AboutSettings {
    QString version{};               // empty: this build's version
    std::optional<QString> build{};  // none: this build's number
    QString buildStampPath = QStringLiteral(":/build-stamp.txt");
    QString webHost{};             // empty: the compiled-in web host
    Launcher* launcher = nullptr;  // null: the desktop
    QString legalRoot = kDefaultLegalRoot;
};

// The application's name, version and build stamp, and its links: website, legal texts, support mail.
class AboutView : public QWidget {
    Q_OBJECT
public:
    using Settings = AboutSettings;

    explicit AboutView(LanguageStore& languages, QWidget* parent = nullptr, Settings settings = {});

    // "about.versionBuild" with version and build, or "about.version" with the version when there is
    // no build number.
    static QString versionText(const QString& version, const QString& build, const LanguageStore& languages);
    // The stamp file's text trimmed; empty when it is missing, blank or not UTF-8.
    static QString buildStamp(const QString& path);
    // The web host, "/", the site language of the interface language, "/cleanup".
    static QUrl websiteURL(const QString& webHost, const QString& effectiveLanguage);

    const LegalSheetPresenter& legalSheet() const { return *legal_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void rebuild();
    void restyle();
    Launcher& launcher() const;

    LanguageStore& languages_;
    Settings settings_;
    std::unique_ptr<LegalSheetPresenter> legal_;
    QLabel* icon_;
    QLabel* name_;
    QLabel* version_;
    QLabel* stamp_;
    QLabel* free_;
    LinkButton* website_;
    LinkButton* privacy_;
    LinkButton* terms_;
    LinkButton* help_;
};

// The about window's slot: one window, centred, raised again when it is asked for while open.
class AboutWindowSlot {
public:
    static constexpr int margin = 24;
    static constexpr int width = 360;

    explicit AboutWindowSlot(LanguageStore& languages, AboutView::Settings settings = {});
    ~AboutWindowSlot();
    AboutWindowSlot(const AboutWindowSlot&) = delete;
    AboutWindowSlot& operator=(const AboutWindowSlot&) = delete;

    QWidget* open();
    QWidget* window() const { return window_; }

private:
    LanguageStore& languages_;
    AboutView::Settings settings_;
    QPointer<QWidget> window_;
};

}  // namespace tarnwick

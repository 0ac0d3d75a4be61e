#pragma once
#include "core/LanguageStore.h"
#include "platform/home/Defaults.h"
#include "platform/system/PlatformInfo.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <memory>

namespace tarnwick::test {

// A language store on the shipped tables with its choice in memory, and a stand-in main window.
class AppUiFixture {
public:
    explicit AppUiFixture(const QString& language = QStringLiteral("en"))
    {
        setLanguage(language);
        LanguageStore::Configuration config;
        config.defaults = &languageDefaults;
        config.platform = &platform;
        languages = std::make_unique<LanguageStore>(config);
        mainWindow.setObjectName(QStringLiteral("main"));
        mainWindow.resize(720, 560);
    }

    // A choice the picker offers goes through the store; any other code is the system's preference.
    void setLanguage(const QString& language)
    {
        if (LanguageStore::pickerLanguages().contains(language)) {
            platform.languages = {QStringLiteral("en-US")};
            if (languages)
                languages->setSelectedLanguage(language);
            else
                languageDefaults.set(LanguageStore::appLanguageKey, language);
        } else {
            platform.languages = {language};
            if (languages)
                languages->setSelectedLanguage(LanguageStore::system);
            else
                languageDefaults.set(LanguageStore::appLanguageKey, LanguageStore::system);
        }
    }

    // A folder of legal texts made by the test: name -> bytes.
    QString legalRoot(const std::vector<std::pair<QString, QByteArray>>& files)
    {
        const QString root = folder.path() + QStringLiteral("/legal") + QString::number(++roots);
        QDir().mkpath(root);
        for (const auto& [name, bytes] : files) {
            QFile file(root + u'/' + name);
            if (file.open(QIODevice::WriteOnly))
                file.write(bytes);
        }
        return root;
    }

    // The visible widget of that name in any visible window (a sheet is a window of its own).
    template <typename T>
    T* find(const QString& name) const
    {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (!top->isVisible())
                continue;
            if (top->objectName() == name)
                if (auto* hit = qobject_cast<T*>(top))
                    return hit;
            for (T* hit : top->findChildren<T*>(name))
                if (hit->isVisible())
                    return hit;
        }
        return nullptr;
    }

    MemoryDefaults languageDefaults;
    FakePlatformInfo platform;
    std::unique_ptr<LanguageStore> languages;
    QWidget mainWindow;
    QTemporaryDir folder;
    int roots = 0;
};

}  // namespace tarnwick::test

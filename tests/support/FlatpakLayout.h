#pragma once
#include <QByteArray>
#include <QString>

namespace tarnwick::test {

// A Flatpak app deployed in an installation folder the way the flatpak tool lays it out, made by hand (no
// tool, no repository) so each part can be broken. "%ID" in the texts stands for the app id.
struct FlatpakDeployment {
    QString installation;
    QString id;
    QByteArray metadata = "[Application]\nname=%ID\nruntime=org.example.Platform/x86_64/1\ncommand=run-me\n";
    QByteArray metainfo = "<?xml version=\"1.0\"?><component><releases><release version=\"2.4\"/>"
                          "<release version=\"2.3\"/></releases></component>";
    QByteArray desktop =
        "[Desktop Entry]\nType=Application\nName=Boxed\nName[zh_CN]=盒子\nIcon=%ID\nExec=flatpak run %ID\n";
    QString current = QStringLiteral("x86_64/stable");

    // Writes it; the app's folder, <installation>/app/<id>.
    QString create() const;
};

}  // namespace tarnwick::test

#pragma once
#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <map>
#include <optional>

namespace tarnwick::test {

// Points HOME and the XDG folders into a fresh temporary folder for the object's life and restores
// the previous environment afterwards.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    QString root() const { return dir_.path(); }  // parent of home, free for other fixtures
    QString home() const { return home_; }
    QString path(const QString& relative) const { return home_ + u'/' + relative; }  // below home
    // Creates a file (and its folders) below home with the given content.
    QString writeFile(const QString& relative, const QByteArray& content = "x");
    QString makeDir(const QString& relative);

private:
    QTemporaryDir dir_;
    QString home_;
    std::map<QByteArray, std::optional<QByteArray>> saved_;
    void setEnv(const char* name, const QString& value);
};

}  // namespace tarnwick::test

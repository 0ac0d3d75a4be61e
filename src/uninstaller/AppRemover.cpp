/*
 * Uninstalls an app through whatever installed it: a Flatpak by running the flatpak tool as a
 * child process, a package by calls to the package manager client. prepare looks for reasons the
 * removal would fail and tries a package removal as a simulation; remove does the real work and
 * does not call prepare itself. Records of other kinds succeed in both with nothing done. Failures
 * from either route end as the same Error type, so callers need not know which tool was used.
 */
#include "uninstaller/AppRemover.h"

#include "platform/system/ChildProcess.h"
#include "apps/FlatpakInstallations.h"
#include "uninstaller/SystemPackages.h"

#include <QFileInfo>
#include <QStringDecoder>

#include <algorithm>
#include <cstring>

namespace tarnwick {
namespace {

using Error = AppRemover::Error;
using AppInventory::AppKind;

// Only neededByOthers carries dependents over. The failed kind leaves the switch for the last
// return, which also covers a value without a case.
Error fromPackages(const SystemPackages::Error& error)
{
    switch (error.kind) {
    case SystemPackages::Error::Kind::unavailable: return {Error::Kind::noPackageManager, error.detail, {}};
    case SystemPackages::Error::Kind::neededByOthers:
        return {Error::Kind::packageNeeded, error.detail, error.dependents};
    case SystemPackages::Error::Kind::essential: return {Error::Kind::packageEssential, error.detail, {}};
    case SystemPackages::Error::Kind::failed: break;
    }
    return {Error::Kind::packageFailed, error.detail, {}};
}

// The last lines the tool wrote, for the message.
QString tail(const QByteArray& output)
{
    QStringDecoder decoder(QStringConverter::Utf8);
    // Three lines a, b, c start at 3 - 2 = 1 and give "b c"; a single line would start at -1, so
    // max holds it at 0. The cut to 400 drops the end of an overlong text.
    const QStringList lines = QString(decoder.decode(output)).split(u'\n', Qt::SkipEmptyParts);
    return lines.mid(std::max<qsizetype>(0, lines.size() - 2)).join(u' ').trimmed().left(400);
}

}  // namespace

SystemAppRemover::SystemAppRemover() : SystemAppRemover(Options{}) {}
SystemAppRemover::SystemAppRemover(Options options) : options_(std::move(options)) {}

const SystemPackages& SystemAppRemover::packages() const
{
    // The pointer is not owned: whoever sets it must keep the object alive as long as this
    // remover.
    return options_.packages ? *options_.packages : PackageKitClient::system();
}

QString SystemAppRemover::tool() const
{
    return options_.flatpakTool.isEmpty() ? Flatpak::toolPath : options_.flatpakTool;
}

QStringList SystemAppRemover::flatpakArguments(const AppInventory::AppRecord& app)
{
    // Anything but exactly "system", an empty value included, is treated as a per-user
    // installation.
    const QString installation = app.source.flatpakInstallation == QLatin1String("system") ? QStringLiteral("--system")
                                                                                           : QStringLiteral("--user");
    return {QStringLiteral("uninstall"), QStringLiteral("--noninteractive"), installation, app.source.flatpakRef};
}

std::expected<void, Error> SystemAppRemover::prepare(const AppInventory::AppRecord& app) const
{
    if (app.source.kind == AppKind::flatpak) {
        if (!QFileInfo(tool()).isExecutable())
            return std::unexpected(Error{Error::Kind::flatpakFailed, tool() + QStringLiteral(" is missing"), {}});
        return {};
    }
    if (app.source.kind != AppKind::package)
        return {};
    // Asked first so that the answer can name them; a removal without dependents would fail anyway.
    const auto dependents = packages().requiredBy(app.source.packageId);
    if (!dependents)
        return std::unexpected(fromPackages(dependents.error()));
    if (!dependents->isEmpty())
        return std::unexpected(Error{Error::Kind::packageNeeded, {}, *dependents});
    // The true asks for a simulation, where remove passes false. It is needed even without
    // dependents, because the package manager can still refuse, for instance an essential package.
    if (auto simulated = packages().remove(app.source.packageId, true); !simulated)
        return std::unexpected(fromPackages(simulated.error()));
    return {};
}

QStringList SystemAppRemover::dependents(const AppInventory::AppRecord& app) const
{
    if (app.source.kind != AppKind::package)
        return {};
    // An error becomes an empty list here, so "nobody needs it" and "could not ask" look alike;
    // prepare reports the difference.
    return packages().requiredBy(app.source.packageId).value_or(QStringList());
}

std::expected<void, Error> SystemAppRemover::remove(const AppInventory::AppRecord& app) const
{
    if (app.source.kind == AppKind::package) {
        if (auto removed = packages().remove(app.source.packageId, false); !removed)
            return std::unexpected(fromPackages(removed.error()));
        return {};
    }
    if (app.source.kind != AppKind::flatpak)
        return {};
    ChildProcess::Options options;
    options.environment = Flatpak::toolEnvironment();
    options.timeout = options_.flatpakTimeout;
    // Error messages join the normal output, which is where tail looks for the text to show.
    options.stderrMode = ChildProcess::Stderr::IntoOutput;
    const auto run = ChildProcess::run(tool(), flatpakArguments(app), options);
    if (!run)
        return std::unexpected(
            Error{Error::Kind::flatpakFailed, QString::fromLocal8Bit(std::strerror(run.error())), {}});
    // Tested before the exit status, so that a run that hit the time limit is reported as that and
    // not as a failure of the tool.
    if (run->timedOut)
        return std::unexpected(Error{Error::Kind::flatpakFailed, QStringLiteral("no answer in time"), {}});
    if (run->exitStatus != 0)
        return std::unexpected(Error{Error::Kind::flatpakFailed, tail(run->output), {}});
    return {};
}

}  // namespace tarnwick

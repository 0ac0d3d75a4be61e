#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <optional>
#include <semaphore>

#include "BuildConfig.h"
#include "platform/system/Workers.h"
#include "rules/RuleStore.h"
#include "scan/DryRunReport.h"

namespace {

// The path after the first "--dry-run-report"; none when that argument is absent or last.
std::optional<QString> dryRunReportPath(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "--dry-run-report") == 0)
            return i + 1 < argc ? std::optional(QString::fromLocal8Bit(argv[i + 1])) : std::nullopt;
    }
    return std::nullopt;
}

bool hasDisplay()
{
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
           !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
}

// The windowed program's module, where the build and the installation put it beside this executable.
QByteArray windowedModulePath()
{
    const QString executable = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    return QFile::encodeName(QFileInfo(executable).absolutePath() + QStringLiteral("/" TARNWICK_WINDOWED_MODULE));
}

constexpr char kUsage[] = "usage: Tarnwick                       open the main window\n"
                          "       Tarnwick --dry-run-report PATH  scan the home folder without a window and write\n"
                          "                                       what the built-in rules would clean to PATH (JSON)\n"
                          "       Tarnwick --help | --version\n";

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && qstrcmp(argv[1], "--help") == 0) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc == 2 && qstrcmp(argv[1], "--version") == 0) {
        std::printf("Tarnwick %s (%s)\n", TARNWICK_VERSION, TARNWICK_BUILD_NUMBER);
        return 0;
    }
    if (const std::optional<QString> reportPath = dryRunReportPath(argc, argv)) {
        // Windowless: no display is needed, and nothing but the report file is written.
        QCoreApplication application(argc, argv);
        const tarnwick::CleanupRuleSet rules = tarnwick::RuleStore::loadBaseline();
        std::binary_semaphore done(0);
        tarnwick::Workers::run([&rules, &reportPath, &done] { tarnwick::runDryRunReport(rules, *reportPath, done); });
        done.acquire();
        // Nothing is left to save: ending here spares the wait for idle worker threads and the
        // teardown of what the scan built, which would otherwise add to every run.
        std::fflush(stdout);
        std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
        return 0;  // the leak check runs at a normal exit only
#else
        std::_Exit(0);
#endif
    }
    if (!hasDisplay()) {
        std::fputs("Tarnwick: no display to open a window on (DISPLAY and WAYLAND_DISPLAY are unset); "
                   "use --dry-run-report <path> for a report without windows.\n",
                   stderr);
        return 1;
    }
    void* module = ::dlopen(windowedModulePath().constData(), RTLD_NOW | RTLD_LOCAL);
    auto* windowedMain =
        module ? reinterpret_cast<int (*)(int, char**)>(::dlsym(module, "tarnwickWindowedMain")) : nullptr;
    if (!windowedMain) {
        std::fprintf(stderr, "Tarnwick: the windows cannot be loaded: %s\n", ::dlerror());
        return 1;
    }
    return windowedMain(argc, argv);  // the module stays loaded until the process ends
}

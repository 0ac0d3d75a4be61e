#include <QCoreApplication>
#include <QStringList>

#include <cstdio>
#include <optional>
#include <semaphore>
#include <thread>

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

}  // namespace

int main(int argc, char** argv)
{
    if (const std::optional<QString> reportPath = dryRunReportPath(argc, argv)) {
        // Windowless: no display is needed, and nothing but the report file is written.
        QCoreApplication application(argc, argv);
        const tarnwick::CleanupRuleSet rules = tarnwick::RuleStore::loadBaseline();
        std::binary_semaphore done(0);
        std::thread([&rules, &reportPath, &done] { tarnwick::runDryRunReport(rules, *reportPath, done); }).detach();
        done.acquire();
        return 0;
    }
    std::fputs("Tarnwick: the application window is not part of this build yet; "
               "run it with --dry-run-report <path> to write a scan report.\n",
               stderr);
    return 2;
}

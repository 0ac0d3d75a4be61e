// A launcher entry as the platform reads it: parsed, its Exec split into arguments and its program told, every
// argument quoted as the login entry writes one and read back, and the file on disk judged as an autostart
// entry and as the login entry.
#include "FuzzSupport.h"
#include "app/LaunchAtLogin.h"
#include "apps/DesktopEntry.h"
#include "apps/FlatpakInstallations.h"
#include "apps/LoginItems.h"

#include <cstdlib>

using namespace tarnwick;

namespace {

// A desktop entry's value cannot hold these, so the login entry never writes them.
bool isWritable(const QString& argument)
{
    return std::none_of(argument.begin(), argument.end(), [](QChar c) { return c.unicode() < 0x20; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray text = fuzz::bytes(data, size);
    if (const auto entry = DesktopEntries::parse(text)) {
        (void)entry->isVisibleApplication();
        const auto arguments = entry->arguments();
        if (arguments) {
            const QString program = DesktopEntries::commandProgram(*arguments);
            if (!program.isEmpty() && !arguments->contains(program))
                std::abort();
            (void)LoginItems::flatpakAppOfCommand(*arguments);
            for (const QString& argument : *arguments) {
                if (!isWritable(argument))
                    continue;
                // What the login entry writes, a launcher reads back unchanged.
                const auto back = LaunchAtLogin::parseExec(LaunchAtLogin::quoteExecArgument(argument));
                if (!back || *back != QStringList{argument})
                    std::abort();
            }
        }
        (void)LaunchAtLogin::parseExec(entry->exec);
    }

    const QString folder = fuzz::scratchFolder();
    fuzz::writeFile(folder + QStringLiteral("/Tarnwick.desktop"), text);
    static const FakeFlatpakInstallations flatpaks;
    (void)LoginItems::isBrokenAutostartEntry(folder + QStringLiteral("/Tarnwick.desktop"), {folder}, flatpaks);
    (void)LaunchAtLogin(folder, QStringLiteral("/usr/bin/tarnwick")).status();
    return 0;
}

// The signed manifest of the rules host and the metadata kept beside the installed rule set.
#include "FuzzSupport.h"
#include "rules/RuleStore.h"
#include "rules/RulesManifest.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input = tarnwick::fuzz::bytes(data, size);
    if (const auto manifest = tarnwick::RulesManifest::decode(input)) {
        // A name the decoder accepted is used as a path segment; it must pass the same test again.
        if (!tarnwick::RulesManifest::isPlainFileName(manifest->files.rules.name))
            std::abort();
    }
    if (const auto metadata = tarnwick::RuleStore::DownloadedRuleMetadata::decode(input)) {
        const auto again = tarnwick::RuleStore::DownloadedRuleMetadata::decode(metadata->encoded());
        if (!again || *again != *metadata)
            std::abort();
    }
    return 0;
}

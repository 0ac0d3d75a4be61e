// The relocation ledger on disk: decoded, and loaded by the ledger (which sets a bad file aside).
#include "FuzzSupport.h"
#include "relocation/RelocationLedger.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace tarnwick;
    const QByteArray input = fuzz::bytes(data, size);
    if (const auto contents = RelocationLedger::decodeContents(input)) {
        // What decodes must encode to something that decodes to the same records and journal, whole.
        const auto again = RelocationLedger::decodeContents(RelocationLedger::encodeContents(*contents));
        if (!again || again->repaired || again->records != contents->records || again->journal != contents->journal)
            std::abort();
    }
    fuzz::clearScratch();
    const QString path = fuzz::scratchFolder() + u'/' + RelocationLedger::fileName;
    fuzz::writeFile(path, input);
    (void)RelocationLedger(path).load();
    return 0;
}

// A promotions document and its signature as downloaded or cached: the first line is the signature
// file, the rest the document.
#include "FuzzSupport.h"
#include "core/Integrity.h"
#include "promotions/PromotionConfig.h"
#include "promotions/PromotionStore.h"

#include <QStringDecoder>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace tarnwick;
    const auto [signature, document] = fuzz::splitAt(fuzz::bytes(data, size), '\n');
    if (signature.size() > PromotionStore::maxSignatureSize || document.size() > PromotionStore::maxDocumentSize)
        return -1;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = QString(decoder(signature)).trimmed();
    if (!decoder.hasError())
        (void)verifyEd25519Signature(document, text);
    if (const auto config = PromotionConfig::decode(document)) {
        for (const PromotionItem& item : config->items) {
            (void)item.localizedTitle(QStringLiteral("zh-Hans-CN"));
            (void)item.localizedDesc(QStringLiteral("en"));
            (void)PromotionStore::campaignURL(item.url, QStringLiteral("home"));
        }
    }
    return 0;
}

#pragma once
#include <QString>
#include <QVariantList>

namespace tarnwick {

// Fills a printf-style localised text: %@ %s %d %ld %lld (and their positional forms %1$@ ...) take the
// arguments in turn or by position; %% gives %. Anything else, and a token without an argument, stays as
// written. Table texts are never handed to printf.
QString formatLocalized(const QString& format, const QVariantList& args);

}  // namespace tarnwick

/*
 * Aborts a healthy reply, and finishes an already failed one by hand.
 */
#include "platform/net/NetworkReply.h"

#include <QNetworkReply>

namespace tarnwick {

void endReply(QNetworkReply* reply)
{
    if (!reply || reply->isFinished() || reply->signalsBlocked())
        return;
    if (reply->error() == QNetworkReply::NoError) {
        reply->abort();
        return;
    }
    // Signals are blocked only afterwards, or receivers would miss this one; a repeated call then
    // returns early.
    emit reply->finished();
    reply->blockSignals(true);
}

}  // namespace tarnwick

#pragma once

class QNetworkReply;

namespace tarnwick {

// Ends a download at once, with one finished signal, however far it got. abort() on a reply that has
// already failed (an error status whose page is still arriving) makes Qt report the failure a second time
// and warn about it; such a reply is finished as failed here and then stays silent until it is deleted,
// which also drops its connection.
void endReply(QNetworkReply* reply);

}  // namespace tarnwick

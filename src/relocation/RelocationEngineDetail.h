#pragma once
#include <QByteArray>
#include <QString>

#include <expected>
#include <optional>

#include "relocation/RelocationEngine.h"

// What the engine's files (errors, paths, the copy, the migration) share; not for use outside the engine.
namespace tarnwick::relocation_detail {

QString directText(const QString& key);
std::unexpected<RelocationError> failure(RelocationError::Kind kind, QString text = {});
std::unexpected<RelocationError> fileFailure(RelocationError::Kind kind, int error);

QString standardized(const QString& path);
QString lastComponent(const QString& path);
QString parentOf(const QString& path);
QString withSlash(const QString& path);
std::optional<QString> resolved(const QString& path);
std::optional<QByteArray> readLinkAt(int dirFd, const char* name, const QString& path = {});
std::optional<QByteArray> readLink(const QString& path);
const RelocationRule* catalogueApp(const QString& appID);
bool isCandidate(const RelocationRule& rule, const QString& source, const QString& home);

}  // namespace tarnwick::relocation_detail

#pragma once
#include <QString>

namespace tarnwick {

// The system locations the privileged helper may move items out of. Pure functions of the path text:
// nothing is read from the disk and no link is followed, so callers test the resolved form themselves.
bool isHelperPathAllowed(const QString& path);

// Absolute, no trailing "/", no NUL, and no empty, "." or ".." component.
bool isNormalizedAbsolutePath(const QString& path);

// A runtime folder inside a simulator volume.
bool isSimulatorVolumeRuntimePath(const QString& path);

// A ".lproj" folder directly in an application bundle's Resources, at any depth below /Applications.
bool isAppLocalizationPath(const QString& path);

}  // namespace tarnwick

#pragma once

class QDBusMessage;

namespace tarnwick::MotionPreference {

// Whether the desktop asks for less motion: the settings portal's "enable-animations" of
// "org.gnome.desktop.interface" is false. Asked once per process with a short time-out; no portal or no
// answer means animations stay on.
bool reduceMotion();

// The portal's answer to that question: only a boolean false asks for less motion; an error, an empty or
// a differently typed answer leaves animations on.
bool reduceMotionFrom(const QDBusMessage& reply);

}  // namespace tarnwick::MotionPreference

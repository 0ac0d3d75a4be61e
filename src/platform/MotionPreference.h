#pragma once

namespace tarnwick::MotionPreference {

// Whether the desktop asks for less motion: the settings portal's "enable-animations" of
// "org.gnome.desktop.interface" is false. Asked once per process with a short time-out; no portal or no
// answer means animations stay on.
bool reduceMotion();

}  // namespace tarnwick::MotionPreference

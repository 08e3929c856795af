// input/desktop_start.h -- opening the desktop at start, with the one line that says when
// synthetic input is off.
#pragma once

// Called by main once, after the configuration and before any reader runs. Opens the system's
// desktop; without one it says "synthetic input is off" and why, once, and the server serves on.
// Buttons and keys still held at exit are released by an exit-time cleanup it registers; call
// release_held_input() on any exit path that skips exit-time cleanups.
void desktop_start();
void release_held_input();

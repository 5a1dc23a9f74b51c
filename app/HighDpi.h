// How the wizard is drawn on screens scaled above 100 %. Call before the
// QApplication is made.
#pragma once

// Sizes in device-independent pixels on every screen: at 150 % the window
// is laid out as at 100 % and drawn 1.5 times as large (not rounded to
// 2), its artwork from the drawings made at twice their size (the @2x
// files). On Windows the platform plugin makes the program per-monitor DPI
// aware.
void enableHighDpiScaling();

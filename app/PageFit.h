// Pages that show all they hold. QWizard fixes its window's size when it
// shows a page and lays pages out without height-for-width, so a
// word-wrapped label gets the height of a wider one and a widget that grows
// later is squeezed.
#pragma once

#include <QWidget>

class QLabel;

// Turns word wrap on and keeps the label as tall as its text needs at its
// present width (a MagicLabel also when its text changes), making the window
// taller when its page lacks room.
void showWrappedTextWhole(QLabel *label);

// Makes the window of page wider and taller by what the page lacks of its
// minimum size (nothing when it has room). Returns the pixels of height
// added.
int growWindowToFit(QWidget *page);

// Makes the window of page taller, towards the height at which page gets
// its preferred height (all of a picture, every pattern position), and wider
// only as far as page needs, as far as the work area of the window's screen
// allows, and moves the window so that it stays inside that area. Never
// makes it smaller, and adds atMost pixels of height at the most. Returns
// the pixels of height added.
int growWindowTowards(QWidget *page, int atMost = QWIDGETSIZE_MAX);

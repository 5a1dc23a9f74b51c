// Pages that show all they hold. QWizard fixes its window's size when it
// shows a page and lays pages out without height-for-width, so a
// word-wrapped label gets the height of a wider one and a widget that grows
// later is squeezed.
#pragma once

class QLabel;
class QWidget;

// Turns word wrap on and keeps the label at least as tall as its text needs
// at its present width, making the window taller when its page lacks room.
void showWrappedTextWhole(QLabel *label);

// Makes the window of page wider and taller by what the page lacks of its
// minimum size (nothing when it has room). Returns the pixels of height
// added.
int growWindowToFit(QWidget *page);

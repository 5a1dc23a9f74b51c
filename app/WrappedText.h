// Word-wrapped labels shown whole. QWizard lays its pages out without
// height-for-width, so a word-wrapped label gets the height of a wider one
// and its last lines are cut off.
#pragma once

class QLabel;

// Turns word wrap on and keeps the label at least as tall as its text needs
// at its present width; when the window has already taken its size, it is
// made taller by what the page still lacks.
void showWrappedTextWhole(QLabel *label);

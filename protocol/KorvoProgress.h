// Progress callback for long device operations.
#pragma once

// update() receives the share of the current operation that is done, 0.0 to
// 100.0, and returns true to go on or false to ask the operation to stop.
// Operations take a KorvoProgress* that may be null: then nothing is reported.
// Objects are never deleted through this interface.
class KorvoProgress {
public:
    virtual bool update(double percent) = 0;

protected:
    ~KorvoProgress() = default;
};

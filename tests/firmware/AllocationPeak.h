// How much memory the code under test holds at most: this test program's
// operator new and delete count the bytes of every block they hand out, and
// an AllocationPeak tells the most held at once while it exists, above what
// was held when it was made (one at a time: each new one starts the count
// afresh). Blocks from malloc() itself are not counted.
#pragma once

#include <cstddef>

class AllocationPeak {
public:
    AllocationPeak();
    ~AllocationPeak();

    AllocationPeak(const AllocationPeak &) = delete;
    AllocationPeak &operator=(const AllocationPeak &) = delete;

    // The most bytes held at once since construction, beyond those held then.
    size_t bytes() const;

private:
    size_t before_;
};

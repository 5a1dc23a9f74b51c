// Descriptor transports served by one select() loop: poll() waits until one
// of them has input and calls its handleInput.
#pragma once

#include <cstdint>
#include <list>

class SIoUnix;

class SIoSet {
public:
    // select() watches at most this many descriptors in one pass.
    static constexpr int maxDescriptors = 64;

    SIoSet();
    // Removes every entry, deleting the owned transports.
    ~SIoSet();

    SIoSet(const SIoSet &) = delete;
    SIoSet &operator=(const SIoSet &) = delete;

    // Appends io; an owned one is deleted when it leaves the set. A null or
    // an io already in the set is not added again.
    void add(SIoUnix *io, bool owned);
    // Takes io out of the set (deleting it if owned); nothing happens when it
    // is not there.
    void remove(SIoUnix *io);
    // One pass: reopens closed transports, waits up to ms milliseconds (0:
    // without a time-out) until one is readable and calls handleInput of each
    // readable one, in list order. One that returns -1 leaves the set when
    // owned (deleted) and is closed otherwise. With more than maxDescriptors
    // descriptors, the next pass starts with the first one left out. Returns
    // the select() result: -1 error, 0 time-out, else the ready count.
    int poll(int ms);

    // The number of entries.
    int size() const;

private:
    struct Entry {
        SIoUnix *io;
        bool owned;
        uint64_t serial; // tells a new entry from an old one at a reused address
    };

    std::list<Entry> entries_;
    uint64_t nextSerial_ = 1;
    uint64_t resumeAt_ = 0; // serial of the entry the next pass starts with, 0 for the first
};

/*
 * Keeps a list of transports and serves them from one select() call per pass. poll() picks the
 * descriptors to watch, waits, notes the serials of the entries that are ready, and then calls
 * their handlers. Handlers get the set itself and may change the list meanwhile, so entries are
 * tracked across those calls by serial, not by pointer or iterator.
 */
#include "SIoSet.h"

#include "SIoUnix.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include <sys/select.h>

SIoSet::SIoSet() = default;

SIoSet::~SIoSet()
{
    // Each entry leaves the list before its transport is deleted, so the list never holds a
    // pointer to a deleted one.
    while (!entries_.empty()) {
        const Entry entry = entries_.front();
        entries_.pop_front();
        if (entry.owned)
            delete entry.io;
    }
}

void SIoSet::add(SIoUnix *io, bool owned)
{
    if (io == nullptr)
        return;
    const bool present =
        std::any_of(entries_.begin(), entries_.end(), [io](const Entry &e) { return e.io == io; });
    if (!present)
        entries_.push_back(Entry{io, owned, nextSerial_++});
}

void SIoSet::remove(SIoUnix *io)
{
    auto it = std::find_if(entries_.begin(), entries_.end(), [io](const Entry &e) { return e.io == io; });
    if (it == entries_.end())
        return;
    // The copy is needed because erase() destroys the entry that it points to.
    const Entry entry = *it;
    entries_.erase(it);
    if (entry.owned)
        delete entry.io;
}

int SIoSet::size() const
{
    return static_cast<int>(entries_.size());
}

int SIoSet::poll(int ms)
{
    // The pass starts where the last one ran out of room, so that every
    // descriptor gets its turn however many there are.
    auto first = std::find_if(entries_.begin(), entries_.end(),
                              [this](const Entry &e) { return e.serial == resumeAt_; });
    // With resumeAt_ at 0, or its entry removed since, no serial matches and the pass starts at
    // the front; serials begin at 1.
    if (first == entries_.end())
        first = entries_.begin();
    std::vector<const Entry *> order;
    for (auto it = first; it != entries_.end(); ++it)
        order.push_back(&*it);
    for (auto it = entries_.begin(); it != first; ++it)
        order.push_back(&*it);

    struct Watched {
        uint64_t serial;
        int fd;
    };
    std::vector<Watched> watched;
    fd_set readSet;
    FD_ZERO(&readSet);
    int count = 0;
    int highest = -1;
    resumeAt_ = 0;
    for (const Entry *entry : order) {
        // A transport closed after an earlier pass gets its chance to come back here; if it stays
        // closed, it is skipped below.
        if (entry->io->descriptor() == -1)
            entry->io->reopen();
        const int fd = entry->io->descriptor();
        // select() cannot watch a descriptor from FD_SETSIZE up.
        if (fd < 0 || fd >= FD_SETSIZE)
            continue;
        // Entries sharing a descriptor use up one place between them, and each is still recorded
        // as watched.
        if (!FD_ISSET(fd, &readSet)) {
            if (count == maxDescriptors) {
                // Only the first entry left out is remembered. With 70 separate descriptors,
                // serials 1 to 70, this pass watches 1 to 64 and the next one 65 to 70, then 1 to
                // 58.
                if (resumeAt_ == 0)
                    resumeAt_ = entry->serial;
                continue;
            }
            FD_SET(fd, &readSet);
            ++count;
            highest = std::max(highest, fd);
        }
        watched.push_back(Watched{entry->serial, fd});
    }

    const long long us = static_cast<long long>(ms) * 1000;
    timeval timeout;
    timeout.tv_sec = static_cast<time_t>(us / 1000000);
    timeout.tv_usec = static_cast<suseconds_t>(us % 1000000);
    int result;
    do {
        // A null time-out waits without limit. If nothing could be watched, highest + 1 is 0 and
        // select() merely waits.
        result = select(highest + 1, &readSet, nullptr, nullptr, ms == 0 ? nullptr : &timeout);
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
        std::perror("select");
        return -1;
    }
    if (result == 0)
        return 0;

    // Handlers may add and remove entries: each one is looked up again by
    // its serial before it is called, and only the ones watched in this pass
    // are called.
    std::vector<uint64_t> ready;
    // Going through entries_ rather than watched keeps the calls in list order even when the pass
    // began in the middle.
    for (const Entry &entry : entries_) {
        for (const Watched &w : watched) {
            if (w.serial == entry.serial && FD_ISSET(w.fd, &readSet)) {
                ready.push_back(entry.serial);
                break;
            }
        }
    }
    for (uint64_t serial : ready) {
        auto it = std::find_if(entries_.begin(), entries_.end(),
                               [serial](const Entry &e) { return e.serial == serial; });
        if (it == entries_.end())
            continue;
        SIoUnix *io = it->io;
        const int fd = io->descriptor();
        auto w = std::find_if(watched.begin(), watched.end(), [serial](const Watched &x) { return x.serial == serial; });
        if (fd != w->fd)
            continue; // closed or reopened by another handler meanwhile
        if (io->handleInput(this) != -1)
            continue;
        // The handler may have removed, and so deleted, its own transport; io must not be touched
        // until the serial is found again.
        it = std::find_if(entries_.begin(), entries_.end(), [serial](const Entry &e) { return e.serial == serial; });
        if (it == entries_.end())
            continue;
        if (it->owned) {
            entries_.erase(it);
            delete io;
        } else {
            // The entry stays in the list with descriptor -1, so the next pass tries to reopen it.
            io->close();
        }
    }
    // This counts ready descriptors as select() saw them, not handlers called: two entries on one
    // descriptor add 1.
    return result;
}

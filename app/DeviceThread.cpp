#include "DeviceThread.h"

#include <QThread>

DeviceThread::DeviceThread(QObject *parent)
    : QObject(parent)
{
}

DeviceThread::~DeviceThread()
{
    wait();
}

bool DeviceThread::start(std::function<void()> work, std::function<void()> done)
{
    if (busy_)
        return false;
    busy_ = true;
    if (lines_) {
        work = [work = std::move(work), lines = lines_] {
            const DiagnosticScope scope(lines);
            work();
        };
    }
    thread_ = QThread::create(std::move(work));
    // finished() comes from the worker; the connection queues it to this
    // object's thread.
    connect(thread_, &QThread::finished, this, [this, done = std::move(done)] {
        if (!thread_)
            return; // wait() has taken it over
        thread_->wait();
        delete thread_;
        thread_ = nullptr;
        done();
        busy_ = false;
        emit idle();
    });
    thread_->start();
    return true;
}

void DeviceThread::wait()
{
    if (!thread_)
        return;
    thread_->disconnect(this);
    thread_->wait();
    delete thread_;
    thread_ = nullptr;
    busy_ = false;
}

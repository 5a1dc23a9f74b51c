#include "PortListWatch.h"

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include "PortList.h"

#ifdef _WIN32
#include <windows.h>
#endif

PortListWatch::PortListWatch(QWidget *window, QObject *parent)
    : QObject(parent)
    , quiet_(new QTimer(this))
{
    quiet_->setSingleShot(true);
    quiet_->setInterval(portChangeQuietMs());
    connect(quiet_, &QTimer::timeout, this, &PortListWatch::portsChanged);
#ifdef _WIN32
    window_ = window;
    notification_ = nullptr;
    refused_ = false;
    // The window may have no native handle yet; nothing is registered then, and the WinIdChange
    // event brings the registration later.
    registerWindow();
    window->installEventFilter(this);
    QCoreApplication::instance()->installNativeEventFilter(this);
#else
    Q_UNUSED(window);
    // The watch reports on its own thread, after its own quiet wait.
    watch_ = std::make_unique<PortListChanges>(
        [this] { QMetaObject::invokeMethod(this, &PortListWatch::portsChanged, Qt::QueuedConnection); });
#endif
}

PortListWatch::~PortListWatch()
{
#ifdef _WIN32
    if (QCoreApplication *app = QCoreApplication::instance())
        app->removeNativeEventFilter(this);
    unregisterPortListChanges(notification_);
#else
    // No report comes once the watch is gone; one already queued goes with
    // this object.
    watch_.reset();
#endif
}

#ifdef _WIN32
void PortListWatch::registerWindow()
{
    unregisterPortListChanges(notification_);
    notification_ = nullptr;
    // internalWinId() reads the handle without creating one, which winId() would do. A zero handle
    // leaves notification_ null and refused_ as it was.
    if (const WId id = window_->internalWinId()) {
        notification_ = registerPortListChanges(reinterpret_cast<void *>(id));
        refused_ = notification_ == nullptr;
    }
}
#endif

bool PortListWatch::eventFilter(QObject *watched, QEvent *event)
{
#ifdef _WIN32
    if (watched == window_ && event->type() == QEvent::WinIdChange)
        registerWindow();
#endif
    return QObject::eventFilter(watched, event);
}

bool PortListWatch::watching() const
{
#ifdef _WIN32
    // Until the window has its native window, nothing was refused.
    return !refused_;
#else
    return watch_->watching();
#endif
}

bool PortListWatch::relisting() const
{
#ifdef _WIN32
    // The wizard's own window gets the messages: nothing to fall back from.
    return false;
#else
    return watch_ && watch_->relisting();
#endif
}

QString PortListWatch::why() const
{
#ifdef _WIN32
    return refused_ ? QStringLiteral("RegisterDeviceNotification failed")
                    : QStringLiteral("WM_DEVICECHANGE for the COM-port interface class");
#else
    return watch_->why();
#endif
}

bool PortListWatch::nativeEventFilter(const QByteArray &eventType, void *message, long *result)
{
    Q_UNUSED(result);
#ifdef _WIN32
    if (eventType == "windows_generic_MSG") {
        const MSG *msg = static_cast<const MSG *>(message);
        // Starting a running timer begins its interval again, so notices that follow each other
        // faster than the interval give one portsChanged, a full interval after the last.
        if (isPortListMessage(msg->message, msg->wParam, msg->lParam))
            quiet_->start();
    }
#else
    Q_UNUSED(eventType);
    Q_UNUSED(message);
#endif
    return false;
}

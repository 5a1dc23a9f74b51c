// Tells the wizard, on its GUI thread, when serial ports may have come or
// gone: on Windows from the WM_DEVICECHANGE messages its window gets for the
// COM-port interface class (a native event filter), elsewhere from a
// PortListChanges. A burst of changes is told once, after a short quiet.
#pragma once

#include <memory>

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QString>

class PortListChanges;
class QTimer;
class QWidget;

class PortListWatch : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT

public:
    // window: the top-level widget whose native window is registered for the
    // notifications (Windows: once it has one, and again when it changes).
    explicit PortListWatch(QWidget *window, QObject *parent = nullptr);
    ~PortListWatch() override;

    // Whether changes are heard; why() says what is watched, or why nothing is.
    bool watching() const;
    QString why() const;
    // Whether the watch has fallen back to listing the ports again every few
    // seconds (its events were lost or could not be waited for): why() says
    // why. portsChanged then comes every few seconds.
    bool relisting() const;

    // Windows: a port's WM_DEVICECHANGE restarts the quiet wait; the message
    // goes on to its window. Elsewhere nothing comes here.
    bool nativeEventFilter(const QByteArray &eventType, void *message, long *result) override;

protected:
    // Windows: follows the window's native window (QEvent::WinIdChange).
    bool eventFilter(QObject *watched, QEvent *event) override;

signals:
    void portsChanged();

private:
    QTimer *quiet_;
#ifdef _WIN32
    void registerWindow();
    QWidget *window_;
    void *notification_;
    bool refused_;
#else
    std::unique_ptr<PortListChanges> watch_;
#endif
};

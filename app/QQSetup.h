// A wizard whose side widget lists the step check boxes of its pages.
#pragma once

#include <QPixmap>
#include <QString>
#include <QVBoxLayout>
#include <QWizard>

class QsPage;

class QQSetup : public QWizard {
    Q_OBJECT

public:
    QQSetup(const QString &title, const QPixmap &banner, const QPixmap &watermark, const QPixmap &logo,
            QWidget *parent);
    ~QQSetup() override;

    // Adds page under id and lists its step box at position id of the side
    // list (at the end when the list is shorter).
    virtual void addSetupPage(QsPage *page, int id);
    virtual void createPages() = 0;

    QVBoxLayout *sideLayout;
};

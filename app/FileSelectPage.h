// Page 2: the user chooses the file to upload; its name suffix decides what
// page 3 becomes.
#pragma once

#include <QString>

#include "QsPage.h"

class Korvo;
class QLabel;

class FileSelectPage : public QsPage {
    Q_OBJECT

public:
    FileSelectPage(Korvo *wizard, const char *title, const char *stepText = nullptr, QWidget *parent = nullptr);

    bool validatePage() override;

    QString fileName;
    QLabel *previewLabel;
    Korvo *setupWizard;
};

// 0 = not a valid file, 1 = firmware file, 2 = picture file.
int classifyFile(const QString &fileName);

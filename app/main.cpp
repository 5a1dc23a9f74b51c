#include <QApplication>

#include "Korvo.h"
#include "Translation.h"

int main(int argc, char **argv)
{
    Q_INIT_RESOURCE(artwork);

    QApplication app(argc, argv);
    installToolkitTranslation(app);

    Korvo wizard;
    wizard.createPages();
    wizard.show();
    return app.exec();
}

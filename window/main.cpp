// The program's entry: the window, and a module named on the command line
// opened as if it had been dropped.
#include <QTimer>

#include "window/Unit1.h"

int main(int argc, char** argv) {
    tApplication app(argc, argv);
    TForm1 form;
    form.show();
    const QStringList args = QCoreApplication::arguments();
    if (args.size() > 1) {
        QTimer::singleShot(0, &form, [&form, path = args.at(1)] {
            try {
                form.JvDragDrop1Drop({path}, QPoint());
            } catch (const std::exception& e) {
                form.ReportError(QString::fromLocal8Bit(e.what()));
            }
        });
    }
    return app.exec();
}

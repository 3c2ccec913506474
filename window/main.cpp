// The program's entry: the window, and a module named on the command line
// opened as if it had been dropped. "--select N" then selects row N once the
// pass has ended (scripts/screenshot.sh uses it).
#include <QTimer>

#include "window/Unit1.h"

int main(int argc, char** argv) {
    tApplication app(argc, argv);
    TForm1 form;
    form.show();
    QStringList args = QCoreApplication::arguments().mid(1);
    int select = -1;
    if (const int at = args.indexOf("--select"); at >= 0 && at + 1 < args.size()) {
        select = args.at(at + 1).toInt();
        args.remove(at, 2);
    }
    if (!args.isEmpty()) {
        QTimer::singleShot(0, &form, [&form, path = args.first(), select] {
            try {
                form.JvDragDrop1Drop({path}, QPoint());
                if (select >= 0 && select < form.SampleListBox->count()) form.SampleListBox->setCurrentRow(select);
            } catch (const std::exception& e) {
                form.ReportError(QString::fromLocal8Bit(e.what()));
            }
        });
    }
    return app.exec();
}

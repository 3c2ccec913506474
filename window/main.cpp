// The program's entry: the options (--help, --version, --select N,
// --play-song), the window, and a module named on the command line opened as
// if it had been dropped. "--select N" then selects row N once its pass has
// ended (scripts/screenshot.sh uses it); "--play-song" plays the song as
// soon as it is open, during its pass (scripts/playback-gaps.sh uses it).
#include <QCommandLineParser>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#include "window/Unit1.h"

namespace {

bool Set(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

// Whether Qt has a screen to open the window on: an X or Wayland display,
// or a platform named outright (QT_QPA_PLATFORM, -platform).
bool HasDisplay(int argc, char** argv) {
    if (Set("DISPLAY") || Set("WAYLAND_DISPLAY") || Set("QT_QPA_PLATFORM")) return true;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "-platform" || std::string(argv[i]) == "--platform") return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication::setApplicationName("tarvex");
    QCoreApplication::setApplicationVersion(TARVEX_VERSION);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Tarvex makes FastTracker 2 modules smaller by storing their samples as Ogg Vorbis.\n"
        "It opens FILE (XM or OXM) when one is given; tarvex-cli does the same without a window.");
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption select("select", "Select row N of the sample list once the pass over FILE has ended.", "N");
    parser.addOption(select);
    const QCommandLineOption playSong("play-song", "Play the song as soon as FILE is open, while its pass runs.");
    parser.addOption(playSong);
    parser.addPositionalArgument("FILE", "The module to open, as if dropped on the window.", "[FILE]");
    // Qt's own options for the window, passed on to it.
    for (const char* qtOption : {"platform", "display", "style", "geometry"}) {
        QCommandLineOption passed(qtOption, "", "VALUE");
        passed.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(passed);
    }
    {
        // The options are read before any window exists, so that --help
        // and --version work without a display.
        QCoreApplication options(argc, argv);
        parser.process(options);
        if (parser.positionalArguments().size() > 1) {
            std::fprintf(stderr, "tarvex: one module at a time (tarvex-cli compresses many)\n");
            return 2;
        }
    }
    if (!HasDisplay(argc, argv)) {
        std::fprintf(stderr,
                     "tarvex: there is no display to open the window on (DISPLAY and WAYLAND_DISPLAY are not set).\n"
                     "tarvex-cli compresses modules without one: tarvex-cli --help\n");
        return 1;
    }
    tApplication app(argc, argv);
    TForm1 form;
    form.show();
    const QStringList files = parser.positionalArguments();
    const int row = parser.isSet(select) ? parser.value(select).toInt() : -1;
    const bool play = parser.isSet(playSong);
    if (!files.isEmpty()) {
        QTimer::singleShot(0, &form, [&form, path = files.first(), row, play] {
            form.JvDragDrop1Drop({path}, QPoint());
            // Once the open has run (the drop queues it): the song, during the pass.
            if (play) {
                auto* open = new QTimer(&form);
                QObject::connect(open, &QTimer::timeout, &form, [&form, open] {
                    if (!form.Module) return;
                    open->deleteLater();
                    form.PlaySongButtonClick();
                });
                open->start(20);
            }
            if (row < 0) return;
            // Once the open has run and its pass has ended.
            auto* wait = new QTimer(&form);
            QObject::connect(wait, &QTimer::timeout, &form, [&form, wait, row] {
                if (form.Busy()) return;
                wait->deleteLater();
                if (row < form.SampleListBox->count()) form.SampleListBox->setCurrentRow(row);
            });
            wait->start(50);
        });
    }
    return app.exec();
}

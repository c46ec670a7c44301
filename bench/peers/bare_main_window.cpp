// The peer of bench_program_start: a QMainWindow and nothing else, shown at the size the
// program's first window takes, its event loop run until it is told to end (SIGTERM).
#include <QApplication>
#include <QMainWindow>

#include <csignal>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    std::signal(SIGTERM, [](int) { std::_Exit(0); });
    QMainWindow window;
    window.resize(argc > 2 ? std::atoi(argv[1]) : 800, argc > 2 ? std::atoi(argv[2]) : 600);
    window.show();
    return app.exec();
}

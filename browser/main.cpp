// Entry point of the program.
#include <QApplication>
#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("voxtrail"));
    // The mail windows are not built yet; say so plainly instead of opening an empty window.
    std::fputs("Voxtrail is built, but it has no windows yet, so it does not start.\n", stdout);
    return 0;
}

// The anchor of the start-up benchmark: a bare Qt program that shows an empty 1600 x 900 main
// window and writes the same two start-up trace lines as the program, on a clock started first
// thing in main. It runs until it is told to stop (SIGTERM).

#include <QApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QMainWindow>

namespace {

void logStage(const QElapsedTimer& clock, const char* stage)
{
    qInfo().noquote().nospace() << "ORVANE_PERFORMANCE {\"stage\":\"" << stage
                                << "\",\"total_ms\":" << clock.elapsed() << '}';
}

} // namespace

int main(int argc, char** argv)
{
    QElapsedTimer clock;
    clock.start();
    QApplication application(argc, argv);
    logStage(clock, "application_ready");
    QMainWindow window;
    window.resize(1600, 900);
    window.show();
    logStage(clock, "main_window_visible");
    return QApplication::exec();
}

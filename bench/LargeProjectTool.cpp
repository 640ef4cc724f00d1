// Makes, saves and opens large projects by hand and reports time and memory:
//   orvane_large_project make LAMPS FILE [FRAMES [noise | VIDEO.rgb]]   (.vdx or .json by suffix;
//                       the effect's colours random, or sampled from a raw rgb24 video 1,000 wide)
//   orvane_large_project open FILE
//   orvane_large_project resave FILE OUT
//   orvane_large_project move FILE OUT      (the first line's lamps moved, then saved)
//   orvane_large_project delete FILE OUT    (the first line's lamps deleted, then saved)
//   orvane_large_project delete-prepared FILE OUT  (the same, saved once the window's preparation
//                       of the save, which the deletion starts, has finished; both timed)
#include "LargeProjects.h"

#include "model/HugePageRestart.h"
#include "model/LampCopy.h"
#include "storage/ProjectFile.h"
#include "storage/ProjectJsonText.h"
#include "storage/VdxRepository.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

using namespace orvane;

namespace {

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

// Processor time of the whole process, every thread, in seconds: on a busy machine the wall
// time says more about the others than about the work.
double processorSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double processorAtStart = 0.0;

void report(const char* what, const QElapsedTimer& clock)
{
    const double processor = processorSeconds();
    std::printf("%s: %.2f s, processor %.2f s, RSS %.0f MiB, peak %.0f MiB\n", what,
                static_cast<double>(clock.elapsed()) / 1000.0, processor - processorAtStart,
                mib(bench::residentBytes()), mib(bench::peakResidentBytes()));
    processorAtStart = processor;
    std::fflush(stdout);
}

bool save(const QString& path, const ProjectDocument& document)
{
    QElapsedTimer clock;
    clock.start();
    processorAtStart = processorSeconds();
    const ProjectSaveResult saved = saveProjectFile(path, document, {});
    if (!saved.ok) {
        std::printf("save failed: %s\n", qUtf8Printable(saved.error));
        return false;
    }
    report("save", clock);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    restartWithHugePages(argv); // as the program runs
    QCoreApplication app(argc, argv);
    if (argc < 3)
        return 2;
    const std::string command = argv[1];
    try {
        if (command == "make" && argc >= 4) {
            bench::LargeProjectOptions options;
            options.lamps = std::stoull(argv[2]);
            options.frames = argc >= 5 ? std::stoi(argv[4]) : 300;
            if (argc >= 6 && std::string(argv[5]) == "noise")
                options.noise = true;
            else if (argc >= 6)
                options.sampledVideo = argv[5];
            QElapsedTimer clock;
            clock.start();
            const ProjectDocument document = bench::makeLargeProject(options);
            report("make", clock);
            return save(QString::fromLocal8Bit(argv[3]), document) ? 0 : 1;
        }
        if (command == "open" || command == "resave" || command == "move" || command == "delete"
            || command == "delete-prepared") {
            QElapsedTimer clock;
            clock.start();
            ProjectLoadResult loaded = loadProjectFile(QString::fromLocal8Bit(argv[2]));
            if (!loaded.document) {
                std::printf("open failed: %s\n", qUtf8Printable(loaded.error));
                return 1;
            }
            report("open", clock);
            malloc_trim(0);
            report("open+trim", clock);
            std::printf("lamps %llu\n", static_cast<unsigned long long>(loaded.document->pointCount()));
            if (command != "open" && argc >= 4) {
                ProjectDocument& document = *loaded.document;
                std::vector<std::uint64_t> line;
                for (const LightPoint& lamp : document.graphs->front().points)
                    line.push_back(lamp.id);
                clock.restart();
                if (command == "move")
                    copyLamps(line, document, false, 10.0, 0.0, 0.0, false);
                else if (command == "delete" || command == "delete-prepared")
                    deleteLamps(line, document);
                report(command.c_str(), clock);
                if (command == "delete-prepared") {
                    SaveBlockPreparation preparation(VdxRepository{});
                    clock.restart();
                    processorAtStart = processorSeconds();
                    preparation.prepare(document);
                    preparation.waitUntilIdle(std::chrono::hours(1));
                    report("preparation", clock);
                    return save(QString::fromLocal8Bit(argv[3]), document) ? 0 : 1; // while its blocks are kept
                }
                return save(QString::fromLocal8Bit(argv[3]), document) ? 0 : 1;
            }
            return 0;
        }
    } catch (const std::exception& error) {
        std::printf("failed: %s\n", error.what());
        return 1;
    }
    return 2;
}

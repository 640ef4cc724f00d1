// Plays one sounding layer through the program's own sound preview, says "sounding" once it is
// heard and quits the given milliseconds later, then ends as the program ends. Arguments: the
// sound file, the milliseconds.
#include "../AnimationTestMaterial.h"
#include "animation/AnimationAudioController.h"
#include "sound/AudioSystem.h"
#include "model/PoolShutdown.h"

#include <QApplication>
#include <QFileInfo>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv)
{
    using namespace orvane;
    int code = 0;
    {
        QApplication application(argc, argv);
        const QStringList arguments = QCoreApplication::arguments();
        if (arguments.size() != 3)
            return 2;
        const QString path = arguments[1];
        const int quitMs = arguments[2].toInt();

        ProjectDocument document = test::wideCanvasDocument();
        AnimationAuthoring& authoring = document.editableAnimationAuthoring();
        AnimationMediaAsset asset = test::mediaAsset("tone", AnimationLayerKind::Audio, path, 48, 32, 30'000'000);
        asset.hasAudio = true;
        asset.sourceBytes = QFileInfo(path).size();
        asset.sourceModifiedMs = QFileInfo(path).lastModified().toMSecsSinceEpoch();
        authoring.assets = {asset};
        AnimationLayer layer = test::mediaLayer("voice", AnimationLayerKind::Audio, "tone");
        layer.durationUs = 30'000'000;
        layer.audioEnabled = true;
        authoring.compositions = {test::compositionOf("c", {layer}, 30'000'000)};

        AnimationAudioController controller;
        std::int64_t playheadUs = 0;
        bool told = false;
        QTimer frames;
        QObject::connect(&frames, &QTimer::timeout, [&] {
            controller.sync(document, "c", playheadUs, true);
            // As the editor's picture does: it waits while the sound is still being read, or a
            // decoder slow to start on a busy machine is sought ahead of again and again.
            if (!controller.loadingSound())
                playheadUs += 40'000;
            if (AnimationAudioPlayer* player = controller.playerOf("voice"); player && !told) {
                QObject::connect(player, &AnimationAudioPlayer::audible, [&application, quitMs] {
                    std::printf("sounding\n");
                    std::fflush(stdout);
                    QTimer::singleShot(quitMs, &application, &QCoreApplication::quit);
                });
                told = true;
            }
        });
        frames.start(40);
        code = QApplication::exec();
        stopGlobalPoolWork();
    }
    return leaveProcess(code);
}

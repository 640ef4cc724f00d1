#include "animation/AnimationAudioController.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    // As at start-up: the media back end that finishes decoding and survives a missing sound device.
    orvane::preferFfmpegMediaBackend();
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

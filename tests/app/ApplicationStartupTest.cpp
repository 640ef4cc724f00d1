/*
 * Checks the helpers that start the application: the performance trace line, the smoke test
 * switch, the fatal error guard, the look, and quitting with cloud presence. The trace tests read
 * what the helpers log by swapping Qt's message handler for a while. The look tests apply the real
 * style to the running QApplication and read back its sheet, palettes and rendered pixels. The
 * presence test runs the event loop itself and ends by resetting process-wide quit settings,
 * because the tests share one application object.
 */
#include "app/ApplicationStartup.h"
#include "cloud/CloudClient.h"
#include "cloud/CloudPresenceController.h"
#include "cloud/CloudRequest.h"
#include "model/PerformanceTrace.h"
#include "support/FakePrompter.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <QElapsedTimer>
#include <QIcon>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <numeric>
#include <stdexcept>

namespace orvane {
namespace {

// Collects the messages written through Qt's message handler while alive.
class CapturedMessages {
public:
    CapturedMessages()
    {
        // Set before the handler goes in, because handle() uses the pointer without a check and a
        // message may arrive as soon as it is installed.
        active_ = this;
        former_ = qInstallMessageHandler(&CapturedMessages::handle);
    }
    ~CapturedMessages()
    {
        // The reverse order of the constructor: the handler goes first, so no message can meet a
        // null active_.
        qInstallMessageHandler(former_);
        active_ = nullptr;
    }

    std::vector<std::pair<QtMsgType, QString>> lines;

private:
    // Messages are kept and not passed on to the former handler, so they do not reach the usual
    // log output while capturing.
    static void handle(QtMsgType type, const QMessageLogContext&, const QString& message)
    {
        active_->lines.emplace_back(type, message);
    }

    // Qt's handler is a plain function without a user pointer, so the object is reached through
    // this static. Two recorders must therefore not be alive at the same time.
    static inline CapturedMessages* active_ = nullptr;
    QtMessageHandler former_ = nullptr;
};

TEST(PerformanceTrace, WritesOneCompactInformationLine)
{
    QElapsedTimer clock;
    clock.start();
    CapturedMessages captured;
    logPerformanceStage(clock, QStringLiteral("application_ready"));
    // A quote and a backslash both need escaping in JSON, so a line pasted together without
    // escaping would fail to parse below.
    logPerformanceStage(clock, QStringLiteral("引号\"与\\反斜杠"));

    ASSERT_EQ(captured.lines.size(), 2u);
    // Anchored at both ends: no spaces inside the braces, the stage before the time, and the time
    // as whole digits.
    const QRegularExpression form(QStringLiteral(R"(^ORVANE_PERFORMANCE \{"stage":"application_ready","total_ms":\d+\}$)"));
    EXPECT_EQ(captured.lines[0].first, QtInfoMsg);
    EXPECT_TRUE(form.match(captured.lines[0].second).hasMatch()) << captured.lines[0].second.toStdString();

    // Any stage name stays valid JSON.
    const QString second = captured.lines[1].second;
    ASSERT_TRUE(second.startsWith(QStringLiteral("ORVANE_PERFORMANCE {")));
    // The tag has 18 characters and a space follows, so position 19 is the opening brace.
    const QJsonObject record = QJsonDocument::fromJson(second.mid(19).toUtf8()).object();
    EXPECT_EQ(record.value(QStringLiteral("stage")).toString(), QStringLiteral("引号\"与\\反斜杠"));
    EXPECT_TRUE(record.value(QStringLiteral("total_ms")).isDouble());
}

TEST(ApplicationStartup, SmokeTestArgumentMustMatchExactly)
{
    // Only an argument equal to the switch as a whole counts, at any position. A different case,
    // an added value, a leading space or a missing dash makes it another argument.
    const std::vector<std::pair<QStringList, bool>> cases = {
        {{"orvane", "--smoke-test"}, true},
        {{"orvane", "project.vdx", "--smoke-test", "x"}, true},
        {{"--smoke-test"}, true}, // the program path is scanned too
        {{"orvane"}, false},
        {{"orvane", "--Smoke-Test"}, false},
        {{"orvane", "--smoke-test=1"}, false},
        {{"orvane", " --smoke-test"}, false},
        {{"orvane", "x--smoke-test"}, false},
        {{"orvane", "-smoke-test"}, false},
    };
    for (const auto& [arguments, expected] : cases) {
        SCOPED_TRACE(arguments.join(u' ').toStdString());
        EXPECT_EQ(hasSmokeTestArgument(arguments), expected);
    }
}

TEST(ApplicationStartup, FatalErrorGuardShowsTheFailureAndExitsWithOne)
{
    {
        test::FakePrompter prompter;
        // A normal return value passes through unchanged and shows nothing. Each block has its own
        // prompter, so messages cannot carry over from one case to the next.
        EXPECT_EQ(runWithFatalErrorGuard([] { return 7; }, prompter), 7);
        EXPECT_TRUE(prompter.messages.empty());
    }
    {
        test::FakePrompter prompter;
        EXPECT_EQ(runWithFatalErrorGuard([]() -> int { throw std::runtime_error("主窗口无法建立"); }, prompter), 1);
        EXPECT_EQ(prompter.shown(), QStringList{QStringLiteral("Orvane fatal error: 主窗口无法建立")});
    }
    {
        test::FakePrompter prompter;
        // A thrown int has no what() text, so the guard falls back to a fixed message and still
        // returns 1.
        EXPECT_EQ(runWithFatalErrorGuard([]() -> int { throw 42; }, prompter), 1);
        EXPECT_EQ(prompter.shown(), QStringList{QStringLiteral("Orvane fatal error: Unknown fatal error.")});
    }
}

TEST(ApplicationStartup, LookComesFromCompiledInResources)
{
    // The look needs a widget application; the cast gives null when the running instance is only a
    // QCoreApplication or there is none.
    auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
    ASSERT_NE(application, nullptr);
    applyApplicationLook(*application);

    EXPECT_FALSE(QApplication::windowIcon().isNull());
    const QString sheet = application->styleSheet();
    EXPECT_TRUE(sheet.startsWith(QStringLiteral("QMainWindow, QDockWidget, QMenuBar, QToolBar, QStatusBar {")));
    EXPECT_TRUE(sheet.contains(QStringLiteral("QDockWidget::title { background: #202630;")));
    EXPECT_TRUE(sheet.contains(QStringLiteral("QMenu::item:selected { background: #136b98; }\n")));
}

double lightness(const QImage& image)
{
    // Mean of the brightest hundredth of the pixels: the text, not the background.
    std::vector<int> values;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            values.push_back(qGray(image.pixel(x, y)));
    // Sorting through reverse iterators puts the brightest values first.
    std::sort(values.rbegin(), values.rend());
    // A 100 x 30 image has 3000 pixels, so the top 30 are averaged; below 200 pixels it is just
    // the brightest one. The image must not be empty, as at least one value is read.
    const std::size_t top = std::max<std::size_t>(1, values.size() / 100);
    return std::accumulate(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(top), 0.0) / double(top);
}

TEST(ApplicationStartup, TextIsReadableAndDisabledButtonsLookDisabled)
{
    auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
    ASSERT_NE(application, nullptr);
    applyApplicationLook(*application);

    // Widgets the sheet does not name take the dark palette: light text on a dark ground.
    QWidget window;
    window.setObjectName(QStringLiteral("Host"));
    auto* layout = new QVBoxLayout(&window);
    auto* label = new QLabel(QStringLiteral("灯点 0"));
    auto* list = new QListWidget;
    auto* enabled = new QPushButton(QStringLiteral("删除效果"));
    // Same text as the enabled button, so a difference in brightness comes from the state and not
    // from the glyphs.
    auto* disabled = new QPushButton(QStringLiteral("删除效果"));
    disabled->setEnabled(false);
    // The casts give the list one element type. The layout makes the widgets children of the
    // window, which then deletes them.
    for (QWidget* widget : {static_cast<QWidget*>(label), static_cast<QWidget*>(list), static_cast<QWidget*>(enabled),
                            static_cast<QWidget*>(disabled)})
        layout->addWidget(widget);
    window.resize(300, 400);
    window.ensurePolished();
    EXPECT_GT(qGray(label->palette().color(QPalette::WindowText).rgb()), 160);
    EXPECT_LT(qGray(list->palette().color(QPalette::Base).rgb()), 60);
    const double enabledText = lightness(enabled->grab().toImage());
    const double disabledText = lightness(disabled->grab().toImage());
    EXPECT_GT(enabledText, 180.0);
    // The margin is relative: enabled text at 200 needs disabled text below 150.
    EXPECT_LT(disabledText, enabledText - 50.0) << "a disabled button must look disabled";
}

TEST(ApplicationStartup, WithPresenceTheLastWindowQuitsOnlyAfterTheClosedReport)
{
    QWidget plain;
    // A window without a presence controller is refused, and Qt's normal quit on the last window
    // stays on.
    EXPECT_FALSE(wirePresenceQuit(*qApp, plain));
    EXPECT_TRUE(QGuiApplication::quitOnLastWindowClosed());

    QTemporaryDir data;
    QWidget window;
    // Nothing listens there: the closed report fails at once and ends the wait.
    auto client = std::make_shared<CloudClient>(QStringLiteral("http://127.0.0.1:1"), nullptr);
    // Created on the window before the wiring, which is given only the window. The identity file
    // goes to the temporary folder and not to the user's data.
    auto* presence = new CloudPresenceController(client, &window, data.filePath(QStringLiteral("identity.json")));
    ASSERT_TRUE(wirePresenceQuit(*qApp, window));
    EXPECT_FALSE(QGuiApplication::quitOnLastWindowClosed());
    int exits = 0;
    bool closingBeforeExit = false;
    QObject::connect(presence, &CloudPresenceController::exitReady, presence, [&] {
        ++exits;
        // Read inside the signal, because the state has to hold at the moment the exit is
        // announced.
        closingBeforeExit = presence->isClosing();
    });

    window.show();
    // The zero timer fires only once exec() runs, so the close and the wait for its report happen
    // inside the event loop.
    QTimer::singleShot(0, &window, &QWidget::close);
    QTimer safety;
    safety.setSingleShot(true);
    // If exitReady never comes, this ends the loop after 20 s with code 2, so the test fails
    // instead of hanging.
    QObject::connect(&safety, &QTimer::timeout, qApp, [] { QCoreApplication::exit(2); });
    safety.start(20'000);
    EXPECT_EQ(QApplication::exec(), 0); // quit by exitReady, not by the safety timer
    safety.stop();
    EXPECT_EQ(exits, 1);
    EXPECT_TRUE(closingBeforeExit);

    // These settings outlive the test's objects and would change how later tests in this process
    // behave.
    QGuiApplication::setQuitOnLastWindowClosed(true);
    setCloudShuttingDown(false);
}

} // namespace
} // namespace orvane

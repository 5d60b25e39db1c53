#include "app/startup.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <tuple>
#include <utility>

#include <unistd.h>

#include <fmt/format.h>

#include <QApplication>
#include <QEvent>
#include <QCommandLineParser>
#include <QLibraryInfo>
#include <QLocale>
#include <QSocketNotifier>
#include <QTimer>
#include <QTranslator>
#include <QScreen>
#include <QSysInfo>
#include <QWindow>

#include "app/pelk_app.h"
#include "app/shell.h"
#include "app/single_instance.h"
#include "app/task.h"
#include "app/window_place.h"
#include "core/log.h"
#include "core/loopback_socket.h"
#ifdef Q_OS_MACOS
#include "core/macos.h"
#endif
#include "core/platform.h"
#include "core/product.h"
#include "core/settings.h"
#include "core/text.h"
#include "icon/app_icon.h"
#include "ui/blocks.h"
#include "ui/theme.h"

namespace pelk_desktop::app {

namespace {

using namespace std::chrono_literals;

// How long background work that was told to stop may take to end before the app exits anyway.
constexpr auto DRAIN_WAIT = 1s;
// How long what waits for the first frame waits for a frame the system keeps from being
// painted (a window opened on a hidden workspace).
constexpr auto FIRST_FRAME_WAIT = 1s;

// Runs `then` once the window's first frame is painted: queued behind the paint, as the frame
// is handed to the window system.
class AfterFirstFrame : public QObject {
public:
    explicit AfterFirstFrame(std::function<void()> then) : then_(std::move(then)) {
        qApp->installEventFilter(this);
        QTimer::singleShot(FIRST_FRAME_WAIT, this, [this] { run(); });
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && watched->isWidgetType()) {
            qApp->removeEventFilter(this);
            QTimer::singleShot(0, this, [this] { run(); });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void run() {
        if (!then_) return;
        qApp->removeEventFilter(this);
        std::exchange(then_, {})();
    }

    std::function<void()> then_;
};

// A logout (SIGHUP, SIGTERM), Ctrl+C (SIGINT) or `kill` ends the app as closing its window
// does. The handler only writes a byte into a pipe; the event loop reads it and ends.
class QuitOnSignals {
public:
    QuitOnSignals() {
        auto pipe = loopback::open_pipe();
        if (!pipe) return;
        std::tie(read_end_, write_end_) = std::move(*pipe);
        write_fd_ = write_end_.get();
        notifier_.emplace(read_end_.get(), QSocketNotifier::Read);
        QObject::connect(&*notifier_, &QSocketNotifier::activated, [this] {
            char drained[16];
            while (::read(read_end_.get(), drained, sizeof drained) > 0) {
            }
            log::get(log::Target::App).info("收到结束信号，正在退出");
            QCoreApplication::exit(0);
        });
        set_handler(&QuitOnSignals::handle);
    }
    // The handler stays for the whole exit, so a late signal still lands in the open pipe;
    // only as the pipe closes does the default come back.
    ~QuitOnSignals() {
        if (write_end_) set_handler(SIG_DFL);
    }
    QuitOnSignals(const QuitOnSignals&) = delete;
    QuitOnSignals& operator=(const QuitOnSignals&) = delete;

private:
    static void set_handler(void (*handler)(int)) {
        struct sigaction action {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (const int signal : QUIT_SIGNALS) ::sigaction(signal, &action, nullptr);
    }

    static void handle(int) {
        const char byte = 0;
        (void)!::write(write_fd_, &byte, 1);
    }

    static constexpr int QUIT_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};
    static inline volatile std::sig_atomic_t write_fd_ = -1;
    Descriptor read_end_;
    Descriptor write_end_;
    // Declared after the pipe, so it is gone before the pipe closes.
    std::optional<QSocketNotifier> notifier_;
};

// What `--help` says, the folders left to fill in; the toolkit's own options (-platform,
// -style, …) are left to it.
constexpr const char* HELP_TEXT = R"(用法：pelk-desktop [选项]
PELK Desktop：用浏览器登录，为本机的每个 ComfyUI 一键装好 PELK 插件，查看余额和新版本。

选项：
  -h, --help     显示这段说明并退出
  -v, --version  显示版本号并退出

文件：设置在 {}，
日志在 {}。
环境变量：PELK_LOG 日志级别（如 warn 或 info,pelk_desktop::http=debug），
PELK_LOG_STYLE 控制台颜色（auto、always、never）。
)";

// The options the toolkit takes for itself (-platform, -style, the X11 ones), and the process
// serial number older macOS hands an app opened from Finder.
bool is_toolkits_own(const QString& option) {
    static const QStringList TOOLKIT = {"platform",
                                        "platformpluginpath",
                                        "platformtheme",
                                        "plugin",
                                        "qmljsdebugger",
                                        "qwindowgeometry",
                                        "qwindowicon",
                                        "qwindowtitle",
                                        "reverse",
                                        "session",
                                        "style",
                                        "stylesheet",
                                        "widgetcount",
                                        "display",
                                        "geometry",
                                        "name",
                                        "title",
                                        "visual",
                                        "ncols",
                                        "cmap",
                                        "im",
                                        "inputstyle",
                                        "nograb",
                                        "dograb",
                                        "sync"};
    return TOOLKIT.contains(option) || option.startsWith(QStringLiteral("psn_"));
}

// Answers --help and --version before anything else starts: no window, no request, no
// instance check; an option nobody takes gets one line and the usage, and status 2. Nothing
// when the app should start.
std::optional<int> answer_command_line(int argc, char** argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    QCommandLineParser parser;
    // "-platform" is one option, as the toolkit reads it, not seven letters.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QString());
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")}, QString());
    parser.addOption(help);
    parser.addOption(version);
    parser.parse(arguments);
    for (const QString& option : parser.unknownOptionNames()) {
        if (is_toolkits_own(option)) continue;
        std::fprintf(stderr, "pelk-desktop：不认识的选项 %s\n\n%s", option.toLocal8Bit().constData(),
                     help_text().c_str());
        return 2;
    }
    if (parser.isSet(help)) {
        std::fputs(help_text().c_str(), stdout);
        return 0;
    }
    if (parser.isSet(version)) {
        std::printf("%.*s %.*s\n", static_cast<int>(PRODUCT_NAME.size()), PRODUCT_NAME.data(),
                    static_cast<int>(VERSION.size()), VERSION.data());
        return 0;
    }
    return std::nullopt;
}

// The toolkit ends the process with an abort when it finds no display to open a window on;
// this says so in one line and exits with status 1 instead. What the toolkit says while it
// starts goes to the log at debug level.
void exit_when_no_display(QtMsgType type, const QMessageLogContext&, const QString& message) {
    log::get(log::Target::App).debug("Qt: {}", message.toStdString());
    if (type != QtFatalMsg) return;
    // The terminal gets the one sentence; the toolkit's reason goes to the log file.
    log::stop_console();
    log::get(log::Target::App).error("没有可用的图形界面，程序退出: {}", message.toStdString());
    std::fputs("pelk-desktop：没有可用的图形界面（显示器），请在桌面会话里启动。\n", stderr);
    log::flush();
    std::_Exit(1);
}

#ifdef Q_OS_MACOS
// The content reaches under a transparent title bar; the window's own title strip carries the
// drag there. These are Qt's flags, so Qt keeps them through full screen and every change of
// flags; the rest is NativeTitleBar's.
void style_title_bar(QWidget& window) {
    window.setWindowFlag(Qt::ExpandedClientAreaHint);
    window.setWindowFlag(Qt::NoTitleBarBackgroundHint);
    // No margin is kept free under the title bar: the strip there is the content's own.
    window.setAttribute(Qt::WA_ContentsMarginsRespectsSafeArea, false);
}

// What Qt has no flag for (the title's text hidden, the window buttons' place), set on the
// native window, which winId() creates, before the window is first shown, and kept for as long
// as the window lives: a child of the window stops watching before the native window goes.
class NativeTitleBar : public QObject {
public:
    explicit NativeTitleBar(QWidget& window) : QObject(&window), title_bar_(reinterpret_cast<void*>(window.winId())) {}

private:
    macos::TitleBar title_bar_;
};
#endif

std::string told(const std::filesystem::path& folder) {
    return folder.empty() ? std::string("（无）") : text::to_valid_utf8(folder.native());
}

// What a report needs to place a log: which build, on what system and toolkit, and where this
// run keeps its files.
void log_start() {
    log::get(log::Target::App)
        .info("{} {} 启动：{}（{} {}），Qt {}；数据目录 {}，运行目录 {}，日志目录 {}", PRODUCT_NAME, VERSION,
              QSysInfo::prettyProductName().toStdString(), QSysInfo::kernelType().toStdString(),
              QSysInfo::kernelVersion().toStdString(), qVersion(), told(settings::data_dir()),
              told(settings::runtime_dir()), told(platform::logs_dir()));
}

void write_log_files() {
    const auto folder = platform::logs_dir();
    if (folder.empty()) return;
    if (auto opened = log::write_to_files(folder); !opened) {
        log::get(log::Target::App).warn("日志只写到控制台: {}", opened.error().chain());
    }
}

}  // namespace

std::string help_text(const platform::Values& system) {
    return fmt::format(HELP_TEXT, platform::settings_folder_as_told(settings::DATA_FOLDER, system),
                       platform::logs_dir_as_told(system));
}

Window open_window(const QScreen* screen) {
    auto widget = std::make_unique<QWidget>();
    widget->setObjectName(QStringLiteral("window"));
    widget->setWindowTitle(QString());
#ifdef Q_OS_MACOS
    style_title_bar(*widget);
#endif
    if (const QScreen* opens_on = screen ? screen : QGuiApplication::primaryScreen()) place_window(*widget, *opens_on);
    PelkApp* app = PelkApp::create(widget.get());
    new Shell(app, widget.get());
    return {std::move(widget), app};
}

void translate_the_toolkit(QCoreApplication& toolkit) {
    static QTranslator translator;
    toolkit.removeTranslator(&translator);
    if (translator.load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        toolkit.installTranslator(&translator);
    }
}

int run(int argc, char** argv, const std::function<void(QWidget&)>& on_shown) {
    if (const auto answered = answer_command_line(argc, argv)) return *answered;
    log::init_from_env();
    write_log_files();
    const QtMessageHandler previous = qInstallMessageHandler(exit_when_no_display);
    QApplication toolkit(argc, argv);
    qInstallMessageHandler(previous);
    log_start();
    translate_the_toolkit(toolkit);
    static QuitOnSignals quit_on_signals;
    InstanceGuard guard;
    const Launch launch = guard.claim();
    if (launch == Launch::Second) return 0;
    if (launch == Launch::First) settings::remove_leftover_temporaries();
    QGuiApplication::setDesktopFileName(ui::qstring(APP_ID));
    // Where the system draws a title bar (macOS hides the title), it names the product.
    QGuiApplication::setApplicationDisplayName(ui::qstring(PRODUCT_NAME));
    theme::apply(toolkit);

    Window window = open_window();
    QWidget* widget = window.widget.get();
    QObject::connect(&guard, &InstanceGuard::raise_requested, widget, [widget] { bring_to_front(*widget); });
    bring_back_on_activation(*widget);
    hold_background_work();
    // Neither the start-up's scan and requests nor the window icon (seven sizes drawn from
    // SVG, which the window system takes over after the window is up) is needed for the frame.
    AfterFirstFrame after_first_frame([] {
        release_background_work();
        QGuiApplication::setWindowIcon(icon::window_icon());
    });
#ifdef Q_OS_MACOS
    new NativeTitleBar(*window.widget);
#endif
    window.app->start();
    window.widget->show();
    if (!window.widget->windowHandle() || !window.widget->windowHandle()->handle()) {
        log::get(log::Target::App).critical("窗口创建失败: 系统没有给出可用的窗口");
        return 1;
    }
    window.widget->raise();
    window.widget->activateWindow();
    if (on_shown) on_shown(*window.widget);
    const int status = toolkit.exec();
    window.app->abandon_background_work();
    if (auto kept = remember_place(*window.widget); !kept) log::get(log::Target::App).warn("{}", kept.error().chain());
    const bool drained = background_pool().waitForDone(static_cast<int>(DRAIN_WAIT.count() * 1000));
    window.widget.reset();
    guard.release();
    if (!drained) {
        // The pool would wait for its threads at exit; what they leave half-written is
        // temporary files, removed at the next start.
        log::get(log::Target::App).warn("后台工作 1 秒内没有结束，不再等它，直接退出");
        log::flush();
        std::_Exit(status);
    }
    return status;
}

}  // namespace pelk_desktop::app

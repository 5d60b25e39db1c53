// In-process measurements behind the bench scripts. Each mode prints one line of figures
// ("label value value ...") that its script turns into a table.
//
//   pelk-bench cpu idle|sign-in-wait SETTLE_S SECONDS   the started app, under the current HOME
//   pelk-bench render INSTALLS RUNS                      first render and re-renders, ComfyUI page
//   pelk-bench discovery RUNS                            discovery in a full sample home, then with
//                                                        2,000 and 16,000 Desktop installations
//   pelk-bench install RUNS                              fresh install, upgrade, uninstall

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QTimer>

#include "app/pelk_app.h"
#include "app/startup.h"
#include "core/comfy.h"
#include "core/fs.h"
#include "core/platform.h"
#include "core/settings.h"

namespace stdfs = std::filesystem;
namespace app = pelk_desktop::app;
namespace comfy = pelk_desktop::comfy;
namespace fs = pelk_desktop::fs;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// "median min max" of the samples, in milliseconds.
void print_spread(const char* label, std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    std::printf("%s %.3f %.3f %.3f\n", label, samples[samples.size() / 2], samples.front(), samples.back());
}

// CPU time of the calling thread, in milliseconds: unlike the wall time, it does not grow
// while other processes hold the machine's cores.
double thread_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

double cpu_seconds(const rusage& usage) {
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A scratch folder used as HOME while it lives.
class ScratchHome {
public:
    ScratchHome() {
        std::string pattern = (stdfs::temp_directory_path() / "pelk-bench-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
        setenv("HOME", path_.c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
    }
    ~ScratchHome() { stdfs::remove_all(path_); }
    ScratchHome(const ScratchHome&) = delete;
    ScratchHome& operator=(const ScratchHome&) = delete;

    const stdfs::path& path() const { return path_; }

private:
    stdfs::path path_;
};

void write(const stdfs::path& file, std::string_view bytes) {
    stdfs::create_directories(file.parent_path());
    if (!fs::write_file(file, bytes, 0644)) {
        std::fprintf(stderr, "could not write %s\n", file.c_str());
        std::exit(1);
    }
}

// A ComfyUI folder, with the carried plugin installed and configured when `with_plugin`.
void make_comfyui(const stdfs::path& root, bool with_plugin) {
    stdfs::create_directories(root / comfy::CUSTOM_NODES);
    write(root / "main.py", "# ComfyUI\n");
    if (!with_plugin) return;
    if (!comfy::install(root) || !comfy::write_config(root, "pk_live_0123456789abcdef", "https://pelk.ai")) {
        std::fprintf(stderr, "could not install the plugin into %s\n", root.c_str());
        std::exit(1);
    }
}

stdfs::path plugin_dir(const stdfs::path& root) { return root / comfy::CUSTOM_NODES / comfy::PLUGIN_DIR; }

// CPU time and context switches of the whole process over `seconds` of the running app,
// after `settle_s` for its start-up work (first scan, balance, update check) to end.
int measure_cpu(int argc, char** argv, const std::string& state, int settle_s, int seconds) {
    rusage before{};
    auto started = Clock::now();
    const auto begin = [&] {
        getrusage(RUSAGE_SELF, &before);
        started = Clock::now();
        QTimer::singleShot(seconds * 1000, [&] {
            rusage after{};
            getrusage(RUSAGE_SELF, &after);
            std::printf("cpu %.3f %.3f %ld %ld\n", cpu_seconds(after) - cpu_seconds(before), ms_since(started) / 1000,
                        after.ru_nvcsw - before.ru_nvcsw, after.ru_nivcsw - before.ru_nivcsw);
            std::fflush(stdout);
            QApplication::quit();
        });
    };
    return app::run(argc, argv, [&](QWidget& window) {
        auto* pelk = window.findChild<app::PelkApp*>();
        if (state == "sign-in-wait") {
            // The browser is left out: the listener waits exactly as it does for a person.
            pelk->open_url = [](const QUrl&) { return true; };
            pelk->start_login();
        }
        QTimer::singleShot(settle_s * 1000, begin);
    });
}

// `count` installations in every state the page draws: without plugin, current and
// configured, older version, linked, configured for another key; some with long paths.
std::vector<comfy::Install> sample_installs(int count) {
    const stdfs::path home = fs::home_dir();
    const comfy::PluginConfig mine{"pk_live_0123", "https://pelk.ai"};
    const comfy::PluginConfig other{"pk_live_9999", "https://pelk.ai"};
    std::vector<comfy::Install> installs;
    for (int i = 0; i < count; ++i) {
        const std::string name = "workspace-" + std::to_string(i);
        stdfs::path path = i % 3 == 0 ? home / "Projects/stable-diffusion/client-work-2026" / name / "ComfyUI"
                                      : home / name / "ComfyUI";
        std::optional<comfy::Plugin> plugin;
        switch (i % 5) {
            case 1:
                plugin = comfy::Plugin{.version = "0.1.0", .config = mine};
                break;
            case 2:
                plugin = comfy::Plugin{.version = "0.0.9", .config = mine};
                break;
            case 3:
                plugin = comfy::Plugin{.version = "0.1.0", .symlink = true};
                break;
            case 4:
                plugin = comfy::Plugin{.version = "0.1.0", .config = other};
                break;
            default:
                break;
        }
        const comfy::Source source = i == 0       ? comfy::Source{comfy::Source::Kind::Desktop, "ComfyUI"}
                                     : i % 7 == 0 ? comfy::Source{comfy::Source::Kind::Manual, {}}
                                                  : comfy::Source{};
        installs.push_back({std::move(path), std::move(plugin), source});
    }
    return installs;
}

// Two figures with the window shown: the first render of the signed-in window (rail and a
// page of `count` cards where the sign-in page was), and a re-render after one card's state
// changed (its buttons start or stop loading). Each is the description built and applied to
// the live tree, then the layout and the paint it asks for; both halves are also reported.
int measure_render(int argc, char** argv, int count, int runs) {
    ScratchHome home;
    return app::run(argc, argv, [&](QWidget& window) {
        auto* pelk = window.findChild<app::PelkApp*>();
        const app::Session session{"pk_live_0123456789abcdef", {"xiaoman@example.com", "林小满", "pk_live_0123"}};
        pelk->session = session;
        pelk->balance = 1280;
        pelk->page = app::Page::Comfy;
        QTimer::singleShot(0, [&window, pelk, session, count, runs] {
            // The startup scan of the empty home has nothing to add; wait it out first.
            while (pelk->scanning) QApplication::processEvents(QEventLoop::WaitForMoreEvents);
            pelk->installs = sample_installs(count);
            const auto settle = [&window] {
                QCoreApplication::sendPostedEvents();
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                window.repaint();
            };
            // The render, then the posted layout requests, deletions and the pending paint.
            const auto timed = [&](std::vector<double>& total, std::vector<double>& apply, std::vector<double>& paint,
                                   std::vector<double>& cpu, bool keep) {
                const double cpu_started = thread_cpu_ms();
                const auto started = Clock::now();
                pelk->render_now();
                const double applied = ms_since(started);
                settle();
                if (!keep) return;
                const double all = ms_since(started);
                total.push_back(all);
                apply.push_back(applied);
                paint.push_back(all - applied);
                cpu.push_back(thread_cpu_ms() - cpu_started);
            };
            std::vector<double> first, first_apply, first_paint, first_cpu, again, again_apply, again_paint, again_cpu;
            const std::filesystem::path busy = pelk->installs[count / 2].path;
            for (int run = -3; run < runs; ++run) {  // three warm-up rounds
                pelk->session.reset();
                pelk->render_now();
                settle();
                pelk->session = session;
                timed(first, first_apply, first_paint, first_cpu, run >= 0);
                for (int change = 0; change < 2; ++change) {
                    pelk->busy_root = pelk->busy_root ? std::nullopt : std::optional(busy);
                    timed(again, again_apply, again_paint, again_cpu, run >= 0);
                }
            }
            std::printf("widgets %lld\n", static_cast<long long>(window.findChildren<QWidget*>().size()));
            print_spread("first", first);
            print_spread("first-apply", first_apply);
            print_spread("first-layout-paint", first_paint);
            print_spread("first-cpu", first_cpu);
            print_spread("render", again);
            print_spread("apply", again_apply);
            print_spread("layout-paint", again_paint);
            print_spread("render-cpu", again_cpu);
            std::fflush(stdout);
            QApplication::quit();
        });
    });
}

// Every candidate the home can hold: two ComfyUI Desktop installations, each fixed home
// folder, sixteen ComfyUI-Installs entries (and more behind them that are never looked at),
// two hand-added folders; half of them with the plugin installed and configured.
int measure_discovery(int runs) {
    ScratchHome home;
    const stdfs::path& h = home.path();
    int made = 0;
    const auto comfyui = [&made](const stdfs::path& root) { make_comfyui(root, made++ % 2 == 0); };
    comfyui(h / "Desktop Installs/A/ComfyUI");
    comfyui(h / "Desktop Installs/B");
    write(pelk_desktop::platform::settings_root() / "Comfy Desktop/installations.json",
          "[{\"name\": \"A\", \"installPath\": \"" + (h / "Desktop Installs/A").string() +
              "\"}, {\"name\": \"B\", \"installPath\": \"" + (h / "Desktop Installs/B").string() + "\"}]");
    for (const char* folder :
         {"ComfyUI", "Documents/ComfyUI/ComfyUI", "Downloads/ComfyUI", "comfy/ComfyUI", "Applications/ComfyUI"}) {
        comfyui(h / folder);
    }
    for (int i = 0; i < 40; ++i) comfyui(h / "ComfyUI-Installs" / ("install-" + std::to_string(i)) / "ComfyUI");
    const std::vector<stdfs::path> manual{h / "work/one/ComfyUI", h / "work/two/ComfyUI"};
    for (const auto& root : manual) comfyui(root);

    const auto time_discovery = [&](const char* label) {
        std::size_t found = 0;
        std::vector<double> samples;
        for (int run = -1; run < runs; ++run) {
            const auto started = Clock::now();
            found = comfy::discover(manual).size();
            if (run >= 0) samples.push_back(ms_since(started));
        }
        std::printf("found-%s %zu\n", label, found);
        print_spread(label, samples);
    };
    time_discovery("discover");
    // A FIFO where one plugin keeps its config.json, and /dev/zero as another's pyproject.toml:
    // neither may be waited on or read.
    const stdfs::path fifo = plugin_dir(h / "Desktop Installs/A/ComfyUI") / comfy::CONFIG_FILE;
    const stdfs::path endless = plugin_dir(h / "ComfyUI") / comfy::PYPROJECT_FILE;
    stdfs::remove(fifo);
    stdfs::remove(endless);
    if (::mkfifo(fifo.c_str(), 0644) != 0 || ::symlink("/dev/zero", endless.c_str()) != 0) {
        std::fprintf(stderr, "could not put the special files in place\n");
        return 1;
    }
    time_discovery("discover-special");

    // A ComfyUI Desktop list of many installations, each a ComfyUI of its own: the time
    // should grow with their number, not with its square.
    const stdfs::path list = pelk_desktop::platform::settings_root() / "Comfy Desktop/installations.json";
    for (const int count : {2'000, 16'000}) {
        std::string text = "[";
        for (int i = 0; i < count; ++i) {
            const stdfs::path root = h / "many" / std::to_string(i);
            if (!stdfs::exists(root)) make_comfyui(root, false);
            text += (i == 0 ? "" : ",") + ("{\"name\": \"N\", \"installPath\": \"" + root.string() + "\"}");
        }
        write(list, text + "]");
        std::size_t found = 0;
        std::vector<double> samples;
        for (int run = -1; run < std::min(runs, 5); ++run) {
            const auto started = Clock::now();
            found = comfy::discover(manual).size();
            if (run >= 0) samples.push_back(ms_since(started));
        }
        const std::string label = "discover-many-" + std::to_string(count);
        std::printf("found-%s %zu\n", label.c_str(), found);
        print_spread(label.c_str(), samples);
    }
    return 0;
}

// Fresh installs into a ComfyUI without the plugin, upgrades over an older configured
// version, and uninstalls; the set-up between runs is not timed.
int measure_install(int runs) {
    ScratchHome home;
    const stdfs::path root = home.path() / "ComfyUI";
    make_comfyui(root, false);
    const auto timed = [](const std::function<bool()>& action) {
        const auto started = Clock::now();
        if (!action()) {
            std::fprintf(stderr, "the timed action failed\n");
            std::exit(1);
        }
        return ms_since(started);
    };
    std::vector<double> fresh, upgrade, uninstall;
    for (int run = -1; run < runs; ++run) {
        stdfs::remove_all(plugin_dir(root));
        const double installed = timed([&] { return comfy::install(root).has_value(); });
        comfy::write_config(root, "pk_live_0123456789abcdef", "https://pelk.ai");
        write(plugin_dir(root) / comfy::PYPROJECT_FILE, "[project]\nname = \"comfyui-pelk\"\nversion = \"0.0.9\"\n");
        const double upgraded = timed([&] { return comfy::install(root).has_value(); });
        const double removed = timed([&] { return comfy::uninstall(root).has_value(); });
        if (run < 0) continue;
        fresh.push_back(installed);
        upgrade.push_back(upgraded);
        uninstall.push_back(removed);
    }
    print_spread("install", fresh);
    print_spread("upgrade", upgrade);
    print_spread("uninstall", uninstall);
    return 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: pelk-bench cpu idle|sign-in-wait SETTLE_S SECONDS | render INSTALLS RUNS | "
                 "discovery RUNS | install RUNS\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "cpu" && (args[1] == "idle" || args[1] == "sign-in-wait")) {
        return measure_cpu(1, argv, args[1], std::stoi(args[2]), std::stoi(args[3]));
    }
    if (args.size() == 3 && args[0] == "render") return measure_render(1, argv, std::stoi(args[1]), std::stoi(args[2]));
    if (args.size() == 2 && args[0] == "discovery") return measure_discovery(std::stoi(args[1]));
    if (args.size() == 2 && args[0] == "install") return measure_install(std::stoi(args[1]));
    return usage();
}

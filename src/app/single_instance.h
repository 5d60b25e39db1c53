#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>

#include "core/fs.h"

class QSocketNotifier;
class QWidget;

namespace pelk_desktop::app {

// What a launch found when it claimed the data folder.
enum class Launch {
    // It holds the folder; later launches reach it through raise_requested.
    First,
    // Another instance runs and was asked to come to the front. This launch opens no window.
    Second,
    // No guard: the lock cannot be written, or its holder does not answer. The app runs.
    Unguarded,
};

// Where a data folder's instance lock and socket live: in the data folder itself, so every
// launch with that folder meets there whatever its environment, launches under different
// homes never meet, and no other user can reach or squat them (the folder is the user's own,
// 0700).
struct InstanceFiles {
    std::filesystem::path lock;
    std::filesystem::path socket;
};
InstanceFiles instance_files(const std::filesystem::path& data_dir);

// One running instance per data folder. The first launch holds a lock that the system
// releases whenever it ends, and listens on a local socket beside it; a later launch asks it
// to come to the front instead of opening a window that would race it for the same files.
// Both files are removed when the guard goes.
class InstanceGuard : public QObject {
    Q_OBJECT

public:
    InstanceGuard();
    ~InstanceGuard() override;
    InstanceGuard(const InstanceGuard&) = delete;
    InstanceGuard& operator=(const InstanceGuard&) = delete;

    // Claims the current home's data folder, creating it. Call once, after the application
    // object exists.
    Launch claim();
    // Stops listening and removes the socket and the lock; the destructor does it too.
    void release();

signals:
    // A later launch asked for the window.
    void raise_requested();

private:
    struct Peer;

    Launch hand_over(const std::filesystem::path& socket);
    Result<void> listen(const std::filesystem::path& socket);
    void accept_connections();
    void read_request(Peer& peer);

    std::optional<fs::FileLock> lock_;
    std::filesystem::path socket_path_;
    Descriptor server_;
    std::unique_ptr<QSocketNotifier> server_notifier_;
    std::vector<std::unique_ptr<Peer>> peers_;
};

// Shows the window, restores it when minimized (keeping it maximized if it was), raises
// it and gives it the focus.
void bring_to_front(QWidget& window);

// From now on, brings the window to the front whenever the application is made active while
// the window is hidden or minimized: on macOS a click on the Dock icon does that, and Qt
// passes it on as nothing more. A window already in view is left to the system, so its own
// activation, or the raise a later launch asks for, never starts a second one.
void bring_back_on_activation(QWidget& window);

}  // namespace pelk_desktop::app

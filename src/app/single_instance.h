#pragma once

#include <filesystem>
#include <optional>

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

class QLocalSocket;
class QWidget;

namespace pelk_desktop::app {

// What a launch found when it claimed the data folder.
enum class Launch {
    // It holds the folder; later launches reach it through raise_requested.
    First,
    // Another instance runs and was asked to come to the front (or could not be reached,
    // which is logged). This launch opens no window.
    Second,
    // The folder or its lock file cannot be written; it runs without the guard.
    Unguarded,
};

// One running instance per data folder. The first launch holds "instance.lock" in the data
// folder and listens on a local socket named after the folder; a later launch asks it to
// come to the front instead of opening a window that would race it for the same files.
class InstanceGuard : public QObject {
    Q_OBJECT

public:
    InstanceGuard();

    // Claims the data folder of the current home, creating it. Call once, after the
    // application object exists.
    Launch claim();

signals:
    // A later launch asked for the window.
    void raise_requested();

private:
    Launch hand_over(const QString& name);
    void accept_connections();
    void read_requests(QLocalSocket& peer);

    std::optional<QLockFile> lock_;
    // Declared after the lock, so the socket is gone before the lock is released.
    QLocalServer server_;
};

// The local socket's name for a data folder: "pelk-desktop-" and a short hash of the
// folder's absolute path, so instances under different homes never meet.
QString socket_name(const std::filesystem::path& data_dir);

// Shows the window, restores it when minimized (keeping it maximized if it was), raises
// it and gives it the focus.
void bring_to_front(QWidget& window);

}  // namespace pelk_desktop::app

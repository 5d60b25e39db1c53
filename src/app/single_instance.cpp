#include "app/single_instance.h"

#include <cerrno>
#include <chrono>

#include <signal.h>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QSysInfo>
#include <QThread>
#include <QWidget>

#include "core/log.h"
#include "core/settings.h"

namespace pelk_desktop::app {

namespace {

using namespace std::chrono_literals;

constexpr const char* LOCK_FILE = "instance.lock";
constexpr char RAISE_REQUEST[] = "raise";
// A request is one short line; a peer sending more without a line break is not one of us.
constexpr qint64 MAX_REQUEST_BYTES = 64;
// How long a later launch tries to reach the first before it gives up and exits.
constexpr auto HANDOVER_WAIT = 1s;
constexpr auto CONNECT_RETRY_PAUSE = 20ms;

enum class Holder { Us, Other };

spdlog::logger& logger() { return log::get(log::Target::App); }

QString qpath(const std::filesystem::path& path) { return QFile::decodeName(path.c_str()); }

bool process_exists(qint64 pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

// Whether the lock file names a process that still runs. A file without readable details is
// taken for one left by a crash; one written on another machine (a shared home) cannot be
// checked from here and is taken for a live one.
bool holder_is_alive(const QLockFile& lock) {
    qint64 pid = 0;
    QString host;
    if (!lock.getLockInfo(&pid, &host, nullptr)) return false;
    if (!host.isEmpty() && host != QSysInfo::machineHostName()) return true;
    return process_exists(pid);
}

Error lock_error(const QLockFile& lock) {
    const char* reason = lock.error() == QLockFile::PermissionError ? "没有写入权限" : "写入失败";
    return Error(reason).context("无法写入锁文件 {}", lock.fileName().toStdString());
}

// Takes the lock, or finds it held by a live process. tryLock already removes a lock whose
// process is gone; what is left to us is a file whose details were never written, or one Qt
// could not remove. removeStaleLockFile fails while a live process holds the file, so a
// launch starting at this very moment keeps it.
Result<Holder> take_lock(QLockFile& lock) {
    if (lock.tryLock()) return Holder::Us;
    if (lock.error() != QLockFile::LockFailedError) return fail(lock_error(lock));
    if (holder_is_alive(lock)) return Holder::Other;
    if (lock.removeStaleLockFile() && lock.tryLock()) return Holder::Us;
    if (holder_is_alive(lock)) return Holder::Other;
    return fail(Error("无法移除遗留的锁文件 " + lock.fileName().toStdString()));
}

Result<void> listen(QLocalServer& server, const QString& name) {
    // We hold the lock, so a socket by this name was left by a run that crashed.
    QLocalServer::removeServer(name);
    server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server.listen(name)) {
        return fail(Error(server.errorString().toStdString()).context("无法监听本地套接字 {}", name.toStdString()));
    }
    return {};
}

bool connect_within(QLocalSocket& socket, const QString& name, const QDeadlineTimer& deadline) {
    for (;;) {
        socket.connectToServer(name);
        if (socket.waitForConnected(static_cast<int>(deadline.remainingTime()))) return true;
        // The first instance holds the lock a moment before it listens.
        if (deadline.remainingTime() < CONNECT_RETRY_PAUSE.count()) return false;
        QThread::msleep(static_cast<unsigned long>(CONNECT_RETRY_PAUSE.count()));
    }
}

Result<void> ask_to_raise(const QString& name) {
    const QDeadlineTimer deadline(HANDOVER_WAIT);
    QLocalSocket socket;
    if (!connect_within(socket, name, deadline)) return fail(Error(socket.errorString().toStdString()));
    socket.write(QByteArray(RAISE_REQUEST) + '\n');
    if (!socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime()))) {
        return fail(Error(socket.errorString().toStdString()));
    }
    socket.disconnectFromServer();
    return {};
}

}  // namespace

InstanceGuard::InstanceGuard() {
    connect(&server_, &QLocalServer::newConnection, this, &InstanceGuard::accept_connections);
}

Launch InstanceGuard::claim() {
    auto dir = settings::ensure_data_dir();
    if (!dir) {
        logger().warn("无法创建数据文件夹 {}，不做单实例保护继续启动: {}", settings::data_dir().string(),
                      dir.error().chain());
        return Launch::Unguarded;
    }
    lock_.emplace(qpath(*dir / LOCK_FILE));
    // The lock is held for the whole run, so its age says nothing; only a dead holder makes it stale.
    lock_->setStaleLockTime(0ms);
    auto holder = take_lock(*lock_);
    if (!holder) {
        logger().warn("不做单实例保护继续启动: {}", holder.error().chain());
        return Launch::Unguarded;
    }
    const QString name = socket_name(*dir);
    if (*holder == Holder::Other) return hand_over(name);
    if (auto listening = listen(server_, name); !listening) {
        logger().warn("以后的启动将无法唤起本窗口: {}", listening.error().chain());
    }
    return Launch::First;
}

Launch InstanceGuard::hand_over(const QString& name) {
    if (auto asked = ask_to_raise(name); !asked) {
        logger().warn("已有实例在运行，但联系不上它，本次启动不再打开窗口: {}", asked.error().chain());
    } else {
        logger().info("已有实例在运行，已请它显示窗口");
    }
    return Launch::Second;
}

void InstanceGuard::accept_connections() {
    while (QLocalSocket* peer = server_.nextPendingConnection()) {
        connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
        connect(peer, &QLocalSocket::readyRead, this, [this, peer] { read_requests(*peer); });
        read_requests(*peer);
    }
}

void InstanceGuard::read_requests(QLocalSocket& peer) {
    while (peer.canReadLine()) {
        if (peer.readLine(MAX_REQUEST_BYTES).trimmed() != RAISE_REQUEST) continue;
        logger().info("另一次启动请求显示窗口");
        emit raise_requested();
    }
    if (peer.bytesAvailable() > MAX_REQUEST_BYTES) peer.abort();
}

QString socket_name(const std::filesystem::path& data_dir) {
    const QFileInfo folder(qpath(data_dir));
    QString path = folder.canonicalFilePath();
    if (path.isEmpty()) path = folder.absoluteFilePath();
    const QByteArray hash = QCryptographicHash::hash(QFile::encodeName(path), QCryptographicHash::Sha256);
    return QStringLiteral("pelk-desktop-") + QString::fromLatin1(hash.toHex().left(16));
}

void bring_to_front(QWidget& window) {
    if (window.isMinimized()) window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
    window.show();
    window.raise();
    window.activateWindow();
}

}  // namespace pelk_desktop::app

#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>

namespace pelk_desktop::app {

// The threads the app's own background work runs on. Not Qt's shared pool: the painter
// splits large fills over that one and waits for them, so a sign-in that waits minutes for
// the browser there could hold up the window's painting.
inline QThreadPool& background_pool() {
    static QThreadPool pool;
    return pool;
}

// Runs `work` on the background pool and hands its result to `done` on the UI thread.
// `work` gets nothing but what it captured (copies); `done` runs only while `owner` still
// exists and is otherwise dropped silently. Nothing can abort a spawned task.
template <typename Owner, typename Work, typename Done>
void spawn(Owner* owner, Work work, Done done) {
    using Output = std::invoke_result_t<Work&>;
    QPointer<Owner> guard(owner);
    background_pool().start([guard, work = std::move(work), done = std::move(done)]() mutable {
        auto output = std::make_shared<Output>(work());
        // The guard is only read on the UI thread, where the owner lives and dies.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [guard, done = std::move(done), output]() mutable {
                if (guard) done(*guard, std::move(*output));
            },
            Qt::QueuedConnection);
    });
}

}  // namespace pelk_desktop::app

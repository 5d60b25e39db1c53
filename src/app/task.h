#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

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

namespace detail {
struct HeldWork {
    bool holding = false;
    std::vector<std::function<void()>> queued;
};
inline HeldWork& held_work() {
    static HeldWork held;
    return held;
}
}  // namespace detail

// Work spawned between hold_background_work() and release_background_work() waits and then
// starts in the order it was spawned. The start-up holds it until the window's first frame is
// painted: the start-up's scan and requests (whose first one opens libcurl and its
// dependencies) would otherwise share the cores and the dynamic loader with that frame.
// UI thread only, like spawn().
inline void hold_background_work() { detail::held_work().holding = true; }
inline void release_background_work() {
    auto& held = detail::held_work();
    held.holding = false;
    for (auto& work : std::exchange(held.queued, {})) background_pool().start(std::move(work));
}

// Runs `work` on the background pool and hands its result to `done` on the UI thread.
// `work` gets nothing but what it captured (copies); `done` runs only while `owner` still
// exists and is otherwise dropped silently. Nothing can abort a spawned task.
template <typename Owner, typename Work, typename Done>
void spawn(Owner* owner, Work work, Done done) {
    using Output = std::invoke_result_t<Work&>;
    QPointer<Owner> guard(owner);
    std::function<void()> task = [guard, work = std::move(work), done = std::move(done)]() mutable {
        auto output = std::make_shared<Output>(work());
        // The guard is only read on the UI thread, where the owner lives and dies.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [guard, done = std::move(done), output]() mutable {
                if (guard) done(*guard, std::move(*output));
            },
            Qt::QueuedConnection);
    };
    if (detail::held_work().holding) {
        detail::held_work().queued.push_back(std::move(task));
    } else {
        background_pool().start(std::move(task));
    }
}

}  // namespace pelk_desktop::app

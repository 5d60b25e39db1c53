/*
 * Checks that app::spawn runs work on a background thread, then hands its result and its owner to
 * a callback on the UI thread, and that the callback stays away once the owner is deleted. The
 * tests run on the UI thread themselves, so they wait with qWaitFor, which keeps the event loop
 * turning; a plain blocking wait would hold up the callback.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <QCoreApplication>
#include <QTest>
#include <QThread>

#include "app/task.h"

namespace app = pelk_desktop::app;

namespace {

TEST(Spawn, WorkRunsInTheBackgroundAndTheResultArrivesOnTheUiThread) {
    QObject owner;
    QThread* work_thread = nullptr;
    QThread* done_thread = nullptr;
    QObject* done_owner = nullptr;
    int result = 0;
    int calls = 0;
    app::spawn(
        &owner,
        [&work_thread] {
            work_thread = QThread::currentThread();
            return 42;
        },
        [&](QObject& o, int value) {
            done_thread = QThread::currentThread();
            done_owner = &o;
            result = value;
            ++calls;
        });
    ASSERT_TRUE(QTest::qWaitFor([&] { return calls > 0; }, 5000));
    // Emptying the pool and then the event queue gives a surplus call the chance to arrive before
    // the count is checked.
    app::background_pool().waitForDone();
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(result, 42);
    EXPECT_EQ(done_owner, &owner);
    EXPECT_EQ(done_thread, qApp->thread());
    EXPECT_NE(work_thread, nullptr);
    EXPECT_NE(work_thread, qApp->thread());
}

// The result is handed over, not copied: move-only results get through.
TEST(Spawn, MoveOnlyResult) {
    QObject owner;
    std::unique_ptr<std::string> received;
    app::spawn(
        &owner, [] { return std::make_unique<std::string>("扫描完成"); },
        [&received](QObject&, std::unique_ptr<std::string> value) { received = std::move(value); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return received != nullptr; }, 5000));
    EXPECT_EQ(*received, "扫描完成");
}

TEST(Spawn, NothingArrivesOnceTheOwnerIsGone) {
    std::atomic_bool worked = false;
    bool done_ran = false;
    auto* owner = new QObject;
    app::spawn(
        owner,
        [&worked] {
            // The pause makes it likely that the owner is deleted while the work is still running,
            // so the result comes up with nobody to receive it.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            worked = true;
            return 1;
        },
        [&done_ran](QObject&, int) { done_ran = true; });
    delete owner;

    // A task whose owner lives, spawned later, shows that the queue was worked through.
    QObject witness;
    bool witness_ran = false;
    app::spawn(
        &witness, [] { return 2; }, [&witness_ran](QObject&, int) { witness_ran = true; });
    app::background_pool().waitForDone();
    ASSERT_TRUE(QTest::qWaitFor([&] { return witness_ran; }, 5000));
    QCoreApplication::processEvents();

    // The work itself still runs to its end; only the delivery is dropped.
    EXPECT_TRUE(worked);
    EXPECT_FALSE(done_ran);
}

}  // namespace

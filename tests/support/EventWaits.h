#pragma once
// Waits of GUI tests for what happened, never for a time: until the events posted so far have
// been delivered, until a mnemonic's animated click has been released.
#include <QAbstractButton>
#include <QApplication>
#include <QObject>
#include <QTest>

#include <gtest/gtest.h>

namespace testenv {

// The bound of a wait for something that must come: long, since it only costs time when the
// test fails, and a loaded machine may be slow.
inline constexpr int kWaitMs = 30000;

// Runs the event loop until a marker posted now has been delivered: everything posted to this
// thread before it (in its queue's order) has been delivered too. "X did not happen" is checked
// after this, once the event that would have done X has provably run. Events that those events
// post in turn come after the marker: Rounds markers, one posted once the last was delivered,
// cover that many such steps.
inline void ProcessPostedUntilMarker(int Rounds = 1)
{
    for (int round = 0; round < Rounds; ++round) {
        bool delivered = false;
        QObject marker;
        QMetaObject::invokeMethod(&marker, [&delivered] { delivered = true; }, Qt::QueuedConnection);
        if (!QTest::qWaitFor([&delivered] { return delivered; }, kWaitMs)) {
            ADD_FAILURE() << "an event posted to this thread was not delivered";
            return;
        }
    }
}

// Whether a button of any window is held down, as an animated click holds it until its timer
// releases it.
inline bool AnyButtonDown()
{
    for (QWidget *w : QApplication::allWidgets())
        if (auto *button = qobject_cast<QAbstractButton *>(w); button && button->isDown())
            return true;
    return false;
}

// A mnemonic clicks its button with an animated click: the button is released, and clicked, by
// a timer. Runs the event loop until no button is held down any more, so that the click and what
// it does have happened.
inline bool WaitForAnimatedClicks(int TimeoutMs = kWaitMs)
{
    return QTest::qWaitFor([] { return !AnyButtonDown(); }, TimeoutMs);
}

} // namespace testenv

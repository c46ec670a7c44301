#pragma once
// Test environment shared by every test program: private HOME and XDG folders, the offscreen
// Qt platform, and the path of the fixture folder.
#include <QString>

#include <functional>

namespace testenv {

// The private folder that stands in for the user's HOME for the whole test run.
QString homeDir();

// tests/data/<relative>.
QString dataPath(const QString &relative);

// Sets HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR to fresh
// private folders, and QT_QPA_PLATFORM to offscreen. Called by the test main before Qt starts.
void prepare();

// Removes the folders made by prepare().
void cleanup();

// Registers Step to run once in main, after GoogleTest and the application object are set up and
// before the tests run (for checks that only some test programs link). Returns true, so that a
// namespace-scope constant can register.
bool atStart(std::function<void()> Step);
// Runs the registered steps.
void runStartSteps();

} // namespace testenv

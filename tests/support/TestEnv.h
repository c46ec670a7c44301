#pragma once
// Test environment shared by every test program: private HOME and XDG folders, the offscreen
// Qt platform, and the path of the fixture folder.
#include <QString>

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

} // namespace testenv

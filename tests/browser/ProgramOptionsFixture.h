#pragma once
// The browser's tests on a real Maildir with the program's options made as the start makes them,
// kept in a temporary folder, and (when asked) favourites of their own.
#include "applib/GlobVars.h"
#include "browser/GOptions.h"
#include "mailviews/MailViewsFixture.h"
#include "platform/Registry.h"
#include "store/OEItems.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

class TProgramOptionsTest : public TMailViewsTest {
protected:
    // Call under ASSERT_NO_FATAL_FAILURE: it asserts that the options were made.
    void CreateProgramOptions(bool WithFavorites)
    {
        OptionsDir = std::make_unique<QTemporaryDir>();
        TRegistryFile::CurrentUser().WriteString(kProgramKey, QStringLiteral("OptionsPath"), OptionsDir->path() + u'/');
        ASSERT_NE(qobject_cast<TOptions *>(CreateOptions(&TOptions::staticMetaObject)), nullptr);
        if (WithFavorites) {
            Favorites = std::make_unique<TOEFavorites>();
            ProgramOptions()->SetFavorites(Favorites.get());
        }
    }
    // The options point at the favourites, so they go first (with the other global objects).
    void FreeProgramOptions()
    {
        FreeGlobalObjects();
        Favorites.reset();
    }

    std::unique_ptr<QTemporaryDir> OptionsDir;
    std::unique_ptr<TOEFavorites> Favorites;
};

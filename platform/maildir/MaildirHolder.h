#pragma once
// Who holds a store that another process has open (from the store's lock file).
#include "platform/mailstore.h"

#include <QString>

namespace maildir {

TStoreHolder storeHolder(const QString &Root);

} // namespace maildir

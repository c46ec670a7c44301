#pragma once
// For the guard's life, a folder of more than Files files counts as a large one: the store's
// indexer reads it in batches instead of the caller reading it where it is asked for. A test's
// folder of a few thousand files then takes the road a folder of many thousands takes.
#include "platform/maildir/MaildirEngine.h"

namespace testenv {

class TInlineIndexLimit
{
public:
    explicit TInlineIndexLimit(int Files) : m_old(maildir::g_inlineIndexFiles.exchange(Files)) {}
    ~TInlineIndexLimit() { maildir::g_inlineIndexFiles = m_old; }
    TInlineIndexLimit(const TInlineIndexLimit &) = delete;
    TInlineIndexLimit &operator=(const TInlineIndexLimit &) = delete;

private:
    int m_old;
};

} // namespace testenv
